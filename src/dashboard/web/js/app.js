// The dashboard's shell: picks the page from the address's #fragment and renders it into <main>.
import { h, clear, icon } from './ui.js';
import { get, del } from './api.js';
import { renderAgents } from './agents.js';
import { renderPricing } from './pricing.js';
import { renderHistory } from './history.js';

const pages = { agents: renderAgents, pricing: renderPricing, history: renderHistory };
const main = document.getElementById('main');
let renderSeq = 0;

function currentRoute() {
  const r = location.hash.replace(/^#/, '').split('?')[0];
  return pages[r] ? r : 'agents';
}

export async function render() {
  const route = currentRoute();
  const seq = ++renderSeq;
  for (const a of document.querySelectorAll('.nav a')) {
    a.classList.toggle('active', a.dataset.route === route);
    if (a.dataset.route === route) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  }
  document.title = `${route[0].toUpperCase()}${route.slice(1)} · Tollvane`;
  const page = h('div', { class: 'page', dataset: { page: route } });
  try {
    await pages[route](page, { rerender: render });
  } catch (e) {
    clear(page);
    page.append(h('div', { class: 'banner danger page-error', role: 'alert' }, icon('warn'),
      h('div', {}, h('b', {}, 'This page could not be loaded. '), e.message || String(e),
        h('div', { class: 'actions' }, h('button', { class: 'btn btn-sm', onclick: render, type: 'button' }, 'Try again')))));
  }
  if (seq !== renderSeq) return;  // a newer navigation won
  clear(main);
  main.append(page);
}

const when = (iso) => new Date(iso).toLocaleString();

// The store was found damaged and was set aside: say what the restored store lacks, until the
// person dismisses it.
function showStoreNotice(n) {
  const box = document.getElementById('store-notice');
  clear(box);
  if (!n) return;
  const lacks = n.backup
    ? `It was restored from the backup of ${when(n.backup_taken_at)}: spend recorded from then until ` +
      `${when(n.damaged_at)} is missing from budgets and history, so agents may spend that much again.`
    : 'No sound backup was found, so Tollvane started an empty store: agents, keys and caps must be set up again.';
  box.append(h('div', { class: 'banner danger', id: 'restore-banner', role: 'alert' }, icon('warn'),
    h('div', {}, h('b', {}, 'The store was damaged and has been set aside. '), lacks,
      ` The damaged file was kept as ${n.parked}.`,
      h('div', { class: 'actions' }, h('button', {
        class: 'btn btn-sm', type: 'button',
        onclick: async () => { try { await del('/store-notice'); clear(box); } catch { /* shown again */ } },
      }, 'Dismiss')))));
}

async function showProxy() {
  const box = document.getElementById('proxy-status');
  try {
    const o = await get('/overview');
    clear(box);
    box.append(h('span', { class: 'dot' }), h('span', { class: 'label-long' }, 'Proxy'),
      h('code', {}, `127.0.0.1:${o.proxy_port}`));
    showStoreNotice(o.store_notice);
  } catch {
    /* the page itself reports the failure */
  }
}

// Spend and last activity change while the page is open: refresh the live pages now and then,
// but never under a person who is typing or has a dialog open.
const REFRESH_MS = 15000;
function idle() {
  if (document.visibilityState !== 'visible') return false;
  if (document.querySelector('dialog[open]')) return false;
  const el = document.activeElement;
  if (el && el.matches('input, select, textarea')) return false;
  // Someone moving through the page with the keyboard would lose their place in a re-render.
  if (el && main.contains(el) && el.matches(':focus-visible')) return false;
  if (document.querySelector('tr.editing')) return false;
  return currentRoute() !== 'pricing';
}
setInterval(() => { if (idle()) render(); }, REFRESH_MS);
document.addEventListener('visibilitychange', () => { if (idle()) render(); });

window.addEventListener('hashchange', () => { render(); window.scrollTo(0, 0); });
showProxy();
render();
