// History: the request log newest first, spend by day and by model, and the CSV export.
import uPlot from '../vendor/uplot/uPlot.esm.js';
import { h, icon, usd, int, localTime, pill, emptyState, clear, modelName } from './ui.js';
import { get } from './api.js';

const PAGE = 50;
const state = { agent: '', offset: 0 };
const DAY = 86400;

export async function renderHistory(page, { rerender }) {
  const q = state.agent ? `agent_id=${encodeURIComponent(state.agent)}` : '';
  const [agents, hist, logs] = await Promise.all([
    get('/agents'),
    get('/history' + (q ? '?' + q : '')),
    get(`/logs?limit=${PAGE}&offset=${state.offset}${q ? '&' + q : ''}`),
  ]);
  const names = new Map(agents.map((a) => [a.id, a.name]));
  if (state.agent && !names.has(state.agent)) names.set(state.agent, 'Deleted agent');

  const select = h('select', { class: 'input', id: 'history-agent', 'aria-label': 'Show the history of' },
    h('option', { value: '' }, 'All agents'),
    [...names].map(([id, name]) => h('option', { value: id, selected: id === state.agent }, name)));
  select.addEventListener('change', () => { state.agent = select.value; state.offset = 0; rerender(); });
  const exportHref = '/api/export.csv' + (q ? '?' + q : '');
  page.append(h('div', { class: 'page-head' },
    h('div', {}, h('h1', {}, 'History'), h('p', {}, 'Every call that went through the proxy: answered, refused or failed.')),
    h('div', { class: 'toolbar' }, select,
      h('a', { class: 'btn', href: exportHref, download: '', id: 'export-csv' }, icon('download'), 'Export CSV'))));

  const total = hist.spend_by_day.reduce((s, d) => s + (Number(d.cost) || 0), 0);
  page.append(h('div', { class: 'stats-row' },
    stat('Requests today', int(hist.requests_today), 'UTC day', 'hist-today'),
    stat('Requests', int(hist.total_requests), 'in the log', 'hist-total'),
    stat('Spend', usd(total), 'over the whole log', 'hist-spend')));

  if (!hist.total_requests) {
    page.append(h('div', { class: 'card' }, emptyState({
      iconName: 'history', title: state.agent ? 'No requests for this agent yet' : 'No requests yet',
      text: 'Calls show up here as soon as a tool sends them through the proxy. Copy the connect lines from an agent card to get started.',
      action: h('a', { class: 'btn btn-primary', href: '#agents' }, 'Go to agents'),
    })));
    return;
  }

  const chartBox = h('div', { class: 'chart', id: 'spend-chart' });
  const readout = h('p', { id: 'chart-readout' }, 'UTC days · point at a bar for its amount');
  page.append(h('div', { class: 'grid-2' },
    h('div', { class: 'card' }, h('div', { class: 'card-pad section-head' }, h('div', {}, h('h2', {}, 'Spend by day'), readout)), chartBox),
    h('div', { class: 'card' }, h('div', { class: 'card-pad section-head' }, h('div', {}, h('h2', {}, 'Spend by model'), h('p', {}, 'Charged calls only'))),
      modelTable(hist.spend_by_model))));
  page.append(h('div', { class: 'section' }, h('div', { class: 'card', id: 'request-log' },
    h('div', { class: 'card-pad section-head' }, h('div', {}, h('h2', {}, 'Requests'), h('p', {}, 'Newest first'))),
    logTable(logs.entries, names), pager(logs, rerender))));

  // uPlot measures its box, so it is drawn once the page is in the document.
  requestAnimationFrame(() => requestAnimationFrame(() => drawChart(chartBox, hist.spend_by_day, readout)));
}

function stat(label, value, sub, id) {
  return h('div', { class: 'card card-pad stat' }, h('div', { class: 'label' }, label), h('div', { class: 'value', id }, value), h('div', { class: 'sub' }, sub));
}

function modelTable(rows) {
  if (!rows.length) return h('div', { class: 'empty compact' }, h('p', {}, 'No charged calls yet.'));
  return h('div', { class: 'table-wrap' }, h('table', { class: 'data', id: 'model-spend' },
    h('thead', {}, h('tr', {}, h('th', {}, 'Model'), h('th', { class: 'num' }, 'Calls'), h('th', { class: 'num hide-narrow' }, 'Tokens in / out'), h('th', { class: 'num' }, 'Cost'))),
    h('tbody', {}, rows.map((r) => h('tr', {},
      h('td', { class: 'model' }, r.model == null ? '(none)' : modelName(r.model)),
      h('td', { class: 'num' }, int(r.requests)),
      h('td', { class: 'num hide-narrow' }, `${int(r.input_tokens)} / ${int(r.output_tokens)}`),
      h('td', { class: 'num' }, usd(r.cost, { precise: true })))))));
}

function logTable(entries, names) {
  return h('div', { class: 'table-wrap' }, h('table', { class: 'data', id: 'log-table' },
    h('thead', {}, h('tr', {}, h('th', {}, 'Time'), h('th', {}, 'Agent'), h('th', {}, 'Model'), h('th', { class: 'num' }, 'Tokens in / out'),
      h('th', { class: 'num' }, 'Cost'), h('th', {}, 'Status'), h('th', {}, 'Priced by'))),
    h('tbody', {}, entries.map((e) => {
      const cache = (e.cache_read_tokens || e.cache_creation_tokens)
        ? h('div', { class: 'muted small' }, `cache ${int(e.cache_read_tokens)} read / ${int(e.cache_creation_tokens)} written`) : null;
      return h('tr', {},
        h('td', { class: 'c-time', title: localTime(e.timestamp) }, shortTime(e.timestamp)),
        h('td', { class: 'c-agent' }, names.get(e.agent_id) || h('span', { class: 'muted', title: e.agent_id }, 'Deleted agent')),
        h('td', { class: 'model c-model' }, modelName(e.model)),
        h('td', { class: 'num c-tokens' }, `${int(e.input_tokens)} / ${int(e.output_tokens)}`, cache),
        h('td', { class: 'num c-cost' }, usd(e.cost, { precise: true })),
        h('td', { class: 'c-status' }, pill(e.status)),
        h('td', { class: 'c-pricing' }, e.pricing ? h('span', { class: 'tag ' + e.pricing }, e.pricing) : h('span', { class: 'muted' }, '—')));
    }))));
}

// Today's calls by their time alone; older ones with their date.
function shortTime(iso) {
  const t = new Date(Date.parse(iso));
  if (Number.isNaN(t.getTime())) return iso || '';
  const now = new Date();
  const time = t.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  if (t.toDateString() === now.toDateString()) return time;
  return t.toLocaleDateString([], { month: 'short', day: 'numeric', year: t.getFullYear() === now.getFullYear() ? undefined : 'numeric' }) + ', ' + time;
}

function pager(logs, rerender) {
  const from = logs.total ? logs.offset + 1 : 0;
  const to = logs.offset + logs.entries.length;
  const prev = h('button', { class: 'btn btn-sm', type: 'button', id: 'log-prev', disabled: logs.offset === 0 }, 'Newer');
  const next = h('button', { class: 'btn btn-sm', type: 'button', id: 'log-next', disabled: to >= logs.total }, 'Older');
  prev.addEventListener('click', () => { state.offset = Math.max(0, state.offset - PAGE); rerender(); });
  next.addEventListener('click', () => { state.offset += PAGE; rerender(); });
  return h('div', { class: 'pager' }, h('span', { class: 'muted small', id: 'log-range' }, `${int(from)}–${int(to)} of ${int(logs.total)}`),
    h('div', { class: 'actions' }, prev, next));
}

function drawChart(box, days, readout) {
  clear(box);
  const dated = days.filter((d) => d.date);
  if (!dated.length) { box.append(h('div', { class: 'chart-empty' }, 'No dated requests yet.')); return; }
  // One bar per UTC day from the first request to today, for at most the last 90 days.
  const toSec = (d) => Date.UTC(+d.slice(0, 4), +d.slice(5, 7) - 1, +d.slice(8, 10)) / 1000;
  const byDay = new Map(dated.map((d) => [toSec(d.date), Number(d.cost) || 0]));
  const today = Math.floor(Date.now() / 1000 / DAY) * DAY;
  const last = Math.max(today, ...byDay.keys());
  const first = Math.max(Math.min(...byDay.keys()), last - 89 * DAY);
  const xs = [], ys = [];
  for (let t = Math.min(first, last - 6 * DAY); t <= last; t += DAY) { xs.push(t); ys.push(byDay.get(t) || 0); }
  const width = Math.max(260, box.clientWidth - 16);
  const fmt = (v) => (v >= 1 ? '$' + v.toFixed(0) : v >= 0.01 ? '$' + v.toFixed(2) : v === 0 ? '$0' : '$' + v.toPrecision(1));
  const opts = {
    width, height: 260,
    padding: [12, 12, 0, 4],
    scales: { x: { time: true, range: (u, min, max) => [min - DAY / 2, max + DAY / 2] }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.15 : 1] } },
    axes: [
      { stroke: '#5f6b7a', grid: { show: false }, ticks: { stroke: '#e3e8ee' }, font: '12px system-ui, sans-serif',
        values: (u, splits) => splits.map((s) => new Date(s * 1000).toLocaleDateString([], { month: 'short', day: 'numeric', timeZone: 'UTC' })) },
      { stroke: '#5f6b7a', grid: { stroke: '#eef1f4' }, ticks: { show: false }, font: '12px system-ui, sans-serif', size: 56,
        values: (u, splits) => splits.map(fmt) },
    ],
    series: [
      { value: (u, v) => (v == null ? '' : new Date(v * 1000).toLocaleDateString([], { month: 'short', day: 'numeric', year: 'numeric', timeZone: 'UTC' })) },
      { label: 'Spend', stroke: '#0f766e', fill: 'rgba(15, 118, 110, .78)', width: 0,
        paths: uPlot.paths.bars({ size: [0.7, 36], gap: 2 }), points: { show: false },
        value: (u, v) => (v == null ? '' : usd(v, { precise: true })) },
    ],
    legend: { show: false },
    cursor: { points: { show: false }, drag: { x: false, y: false } },
    hooks: {
      setCursor: [(u) => {
        const i = u.cursor.idx;
        readout.textContent = i == null
          ? 'UTC days · point at a bar for its amount'
          : `${new Date(xs[i] * 1000).toLocaleDateString([], { weekday: 'short', month: 'short', day: 'numeric', timeZone: 'UTC' })} · ${usd(ys[i])}`;
      }],
    },
  };
  const plot = new uPlot(opts, [xs, ys], box);
  const ro = new ResizeObserver(() => {
    if (!box.isConnected) { ro.disconnect(); plot.destroy(); return; }
    plot.setSize({ width: Math.max(260, box.clientWidth - 16), height: 260 });
  });
  ro.observe(box);
}
