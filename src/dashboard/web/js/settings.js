// The management key card: the key that creating, changing and deleting agents through the
// management API needs. Tools are given the local key only, so that none can raise its own
// budget; this key is for the person and the scripts they trust. Hidden until asked for, as the
// dashboard may be on a shared screen.
import { h, icon, clear, copyText, formError, toast } from './ui.js';
import { get } from './api.js';

export function managementKeyCard(o) {
  const value = h('code', { class: 'mgmt-key', id: 'management-key' }, '••••••••••••••••');
  const show = h('button', { class: 'btn btn-sm', type: 'button', id: 'management-key-show', disabled: true }, 'Show');
  const copy = h('button', { class: 'btn btn-sm', type: 'button', id: 'management-key-copy', disabled: true }, icon('copy'), 'Copy');
  const detail = h('p', { class: 'switch-detail', id: 'management-key-detail' }, 'Reading the key…');
  const errorBox = h('div', { class: 'switch-error' });
  const card = h('div', { class: 'card card-pad mgmt-card', id: 'management-key-card' },
    h('div', { class: 'switch-label mgmt-title' }, 'Management key'),
    h('div', { class: 'mgmt-row' }, value, show, copy), detail, errorBox);

  let key = null;
  let shown = false;
  show.addEventListener('click', () => {
    shown = !shown;
    value.textContent = shown ? key : '••••••••••••••••';
    show.textContent = shown ? 'Hide' : 'Show';
  });
  copy.addEventListener('click', async () => {
    if (await copyText(key)) toast('Management key copied.');
    else toast('Copying was refused by the browser — show the key and copy it by hand.', 'error');
  });
  get('/management-key').then((k) => {
    key = k.key;
    show.disabled = copy.disabled = false;
    clear(detail);
    detail.append('Creating, changing or deleting agents through the management API (',
      h('code', {}, `http://127.0.0.1:${o.proxy_port}/agents`),
      ') needs this key in x-api-key or as Authorization: Bearer. Never give it to a tool: with it, a tool could raise its own budget. Tools get the local key, which can make calls and read, nothing more.');
    if (k.from_environment) detail.append(' ', h('span', { class: 'dev-note' }, `Set by ${k.variable}.`));
    if (k.environment_ignored) {
      detail.append(' ', h('span', { class: 'dev-note' }, `${k.variable} is set to the local key, which every tool holds, so this store's own key is used instead.`));
    }
  }, (e) => { detail.textContent = ''; clear(errorBox); errorBox.append(formError(e.message || String(e))); });
  return card;
}
