// Pricing: one row per model in the log with the price row that bills it, the user's own prices,
// and warnings for models billed by the pessimistic fallback or not metered at all.
import { h, icon, rate, toast, emptyState, readAmount, exactUsd, clear, modelName } from './ui.js';
import { get, put, del } from './api.js';

const SOURCE_LABEL = { custom: 'Your price', default: 'Built-in', fallback: 'Fallback' };
let editingModel = null;

export async function renderPricing(page, { rerender }) {
  const p = await get('/pricing');
  const refresh = () => rerender();

  page.append(h('div', { class: 'page-head' },
    h('div', {}, h('h1', {}, 'Pricing'),
      h('p', {}, 'Rates are US dollars per 1,000 tokens. Your own prices override the built-in table for the model and its dated variants.'))));

  if (p.fallback_models.length) {
    page.append(h('div', { class: 'banner warn', id: 'fallback-banner', role: 'status' }, icon('warn'),
      h('div', {}, h('b', {}, `${p.fallback_models.length === 1 ? 'One model is' : p.fallback_models.length + ' models are'} billed at the fallback rate. `),
        `Tollvane has no price for ${p.fallback_models.length === 1 ? 'it' : 'them'}, so calls are charged a deliberately high ${rate(p.fallback_rate[0])} in / ${rate(p.fallback_rate[1])} out per 1K tokens. Set a price below to charge what the provider really bills.`,
        h('div', { class: 'models' }, p.fallback_models.map((m) => h('code', {}, m))))));
  }
  const estimated = p.estimated_models || [];
  if (p.unmetered_models.length || estimated.length) {
    page.append(h('div', { class: 'banner danger', id: 'unmetered-banner', role: 'status' }, icon('warn'),
      h('div', {},
        p.unmetered_models.length ? h('div', { class: 'unmetered' }, h('b', {}, 'Some calls were not charged. '),
          'The provider reported no token usage for these models, so their calls cost nothing against the budgets. Check that the tool asks for usage, or watch the provider\'s own billing.',
          h('div', { class: 'models' }, p.unmetered_models.map((m) => h('code', {}, m)))) : null,
        estimated.length ? h('div', { class: 'estimated' }, h('b', {}, 'Some calls were charged an estimate. '),
          'Their usage never arrived (the tool or the stream ended first), so Tollvane charged what the request and the answer relayed so far would cost. The provider\'s own bill may differ.',
          h('div', { class: 'models' }, estimated.map((m) => h('code', {}, m)))) : null)));
  }

  page.append(h('div', { class: 'section' },
    h('div', { class: 'section-head' }, h('div', {}, h('h2', {}, 'Models in use'),
      h('p', {}, 'Every model that answered through the proxy, with the price row that bills it.'))),
    p.models.length ? modelsTable(p, refresh) : h('div', { class: 'card' }, emptyState({
      iconName: 'pricing', title: 'No models seen yet',
      text: 'Once a tool makes its first call through the proxy, its model shows up here with the price that bills it. Go to Agents to connect a tool.',
      action: h('a', { class: 'btn', href: '#agents' }, 'Connect a tool'),
    }))));

  page.append(h('div', { class: 'section' },
    h('div', { class: 'section-head' }, h('div', {}, h('h2', {}, 'Your prices'),
      h('p', {}, 'A key covers the model of that name and every name that continues it with "-", such as dated versions.'))),
    customCard(p, refresh)));
}

function priceForm({ key, input, output, keyEditable, onSaved, onCancel }) {
  const keyInput = h('input', { class: 'input mono', name: 'key', value: key || '', placeholder: 'e.g. gpt-4o', spellcheck: 'false', readonly: !keyEditable });
  const inInput = h('input', { class: 'input', name: 'input', inputmode: 'decimal', value: input ?? '', placeholder: '0.0025' });
  const outInput = h('input', { class: 'input', name: 'output', inputmode: 'decimal', value: output ?? '', placeholder: '0.01' });
  const errorBox = h('div');
  const save = h('button', { class: 'btn btn-primary', type: 'submit' }, 'Save price');
  const form = h('form', { class: 'edit-price', novalidate: true },
    h('label', { class: 'field' }, h('span', {}, 'Model or family'), keyInput),
    h('label', { class: 'field' }, h('span', {}, 'Input $/1K'), inInput),
    h('label', { class: 'field' }, h('span', {}, 'Output $/1K'), outInput),
    h('div', { class: 'actions' }, save, onCancel ? h('button', { class: 'btn', type: 'button', onclick: onCancel }, 'Cancel') : null));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    clear(errorBox);
    for (const el of [keyInput, inInput, outInput]) el.classList.remove('invalid');
    const k = keyInput.value.trim();
    // Each price is explained at its own field; the name, which has no field message, here.
    const price = (input) => { try { return readAmount(input, { above: false }); } catch { return null; } };
    const i = price(inInput), o = price(outInput);
    if (!k) { keyInput.classList.add('invalid'); errorBox.append(h('div', { class: 'row-error', role: 'alert' }, 'Enter a model name.')); }
    if (!k || i === null || o === null) { form.querySelector('[aria-invalid], .invalid').focus(); return; }
    save.disabled = true;
    try {
      const p = await put('/pricing/custom', { key: k, input: i, output: o });
      const kept = p.custom.find((c) => c.key === k) || { input: i, output: o };
      toast(`Saved ${k}: ${exactUsd(kept.input)} in / ${exactUsd(kept.output)} out per 1K tokens.`);
      onSaved();
    } catch (e) {
      errorBox.append(h('div', { class: 'row-error', role: 'alert' }, e.message));
    } finally {
      save.disabled = false;
    }
  });
  return [form, errorBox];
}

function modelsTable(p, refresh) {
  const rows = p.models.map((m) => {
    if (editingModel === m.model) {
      return h('tr', { class: 'editing', dataset: { model: m.model } }, h('td', { colspan: '5' },
        h('div', { class: 'model small editing-model' }, `Price for ${m.model}`),
        priceForm({
          key: m.source === 'fallback' ? m.model : m.key, input: m.input ?? '', output: m.output ?? '', keyEditable: true,
          onSaved: () => { editingModel = null; refresh(); },
          onCancel: () => { editingModel = null; refresh(); },
        })));
    }
    const billedBy = m.source === 'fallback'
      ? h('span', { class: 'tag fallback' }, 'Fallback — no price')
      : [h('code', {}, m.key), ' ', h('span', { class: 'tag ' + m.source }, SOURCE_LABEL[m.source] || m.source)];
    return h('tr', { dataset: { model: m.model, source: m.source } },
      h('td', { class: 'model c-model' }, modelName(m.model)),
      h('td', { class: 'billed-by c-billed' }, billedBy, m.error ? h('div', { class: 'row-error' }, m.error) : null),
      h('td', { class: 'num c-in', dataset: { label: 'In' } }, rate(m.input)),
      h('td', { class: 'num c-out', dataset: { label: 'Out' } }, rate(m.output)),
      h('td', { class: 'actions-cell c-action' }, h('button', { class: 'btn btn-sm', type: 'button', dataset: { action: 'set-price' },
        onclick: () => { editingModel = m.model; refresh(); } }, m.source === 'custom' ? 'Change price' : 'Set price')));
  });
  return h('div', { class: 'card' }, h('div', { class: 'table-wrap' }, h('table', { class: 'data', id: 'models-table' },
    h('thead', {}, h('tr', {}, h('th', {}, 'Model'), h('th', {}, 'Billed by'), h('th', { class: 'num' }, 'Input'), h('th', { class: 'num' }, 'Output'), h('th', {}, ''))),
    h('tbody', {}, rows))));
}

function customCard(p, refresh) {
  const rows = p.custom.map((c) => h('tr', { dataset: { key: c.key } },
    h('td', { class: 'model' }, modelName(c.key), c.valid ? null : h('div', { class: 'row-error' }, 'Not a pair of numbers — save it again or remove it.')),
    h('td', { class: 'num' }, rate(c.input)),
    h('td', { class: 'num' }, rate(c.output)),
    h('td', { class: 'actions-cell' }, h('button', { class: 'btn btn-sm btn-ghost', type: 'button', dataset: { action: 'remove-price' },
      onclick: async () => {
        try {
          await del('/pricing/custom?key=' + encodeURIComponent(c.key));
          toast(`Removed your price for ${c.key}; the built-in table applies again.`);
        } catch (e) {
          toast(e.message, 'error');
        }
        refresh();
      } }, icon('trash'), 'Remove'))));
  const add = h('div', { class: 'card-pad' }, h('h3', {}, 'Add a price'),
    h('p', { class: 'muted small' }, 'For a model you are about to use, or to correct a built-in rate.'),
    priceForm({ keyEditable: true, onSaved: refresh }));
  return h('div', { class: 'card', id: 'custom-prices' },
    p.custom.length
      ? h('div', { class: 'table-wrap' }, h('table', { class: 'data' },
        h('thead', {}, h('tr', {}, h('th', {}, 'Key'), h('th', { class: 'num' }, 'Input'), h('th', { class: 'num' }, 'Output'), h('th', {}, ''))),
        h('tbody', {}, rows)))
      : h('div', { class: 'empty compact' }, h('p', {}, 'No prices of your own yet — the built-in table prices the known models. Use “Set price” on a model above, or add one here.')),
    h('div', { class: 'section-divider' }), add);
}

