// Small DOM helpers. Every text from the store goes in as a text node, never as markup.

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'value') el.value = v;
    else if (v === true) el.setAttribute(k, '');
    else el.setAttribute(k, v);
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

const SVG = 'http://www.w3.org/2000/svg';
export function icon(name, cls) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  if (cls) svg.setAttribute('class', cls);
  const use = document.createElementNS(SVG, 'use');
  use.setAttribute('href', '#i-' + name);
  svg.append(use);
  return svg;
}

export function clear(el) { while (el.firstChild) el.firstChild.remove(); }

// ---- Formatting ----------------------------------------------------------------------------

// Money. Amounts under a cent keep their digits ("$0.000546"): for a spend guard they matter.
export function usd(x, { precise = true } = {}) {
  const v = Number(x) || 0;
  if (v === 0) return '$0.00';
  const a = Math.abs(v);
  if (a >= 0.01 || !precise) {
    if (a < 0.01) return v > 0 ? '<$0.01' : '-<$0.01';
    return (v < 0 ? '-$' : '$') + a.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  }
  let s = a.toFixed(8).replace(/0+$/, '');
  return (v < 0 ? '-$' : '$') + s;
}

export function rate(x) {
  if (x === null || x === undefined) return '—';
  const v = Number(x);
  if (v === 0) return '$0';
  return '$' + v.toFixed(8).replace(/0+$/, '').replace(/\.$/, '');
}

export function int(x) { return (Number(x) || 0).toLocaleString('en-US'); }

export function ago(iso) {
  if (!iso) return null;
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return iso;
  const s = Math.round((Date.now() - t) / 1000);
  if (s < 45) return 'just now';
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  const hrs = Math.round(m / 60);
  if (hrs < 24) return `${hrs} h ago`;
  const d = Math.round(hrs / 24);
  if (d < 30) return d === 1 ? 'yesterday' : `${d} days ago`;
  return new Date(t).toLocaleDateString();
}

export function localTime(iso) {
  if (!iso) return '';
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return iso;
  return new Date(t).toLocaleString([], { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export const PERIOD_LABEL = { total: 'in total', daily: 'per day', weekly: 'per week', monthly: 'per month' };
export const PERIOD_NAME = { total: 'Total', daily: 'Daily', weekly: 'Weekly', monthly: 'Monthly' };
export const PERIOD_HINT = {
  total: 'Never resets.', daily: 'Resets at local midnight.', weekly: 'Resets on Monday at local midnight.',
  monthly: 'Resets on the 1st at local midnight.',
};
export const STATUS_LABEL = { active: 'Active', paused: 'Paused', limit_reached: 'Limit reached', success: 'Success', error: 'Error', blocked: 'Blocked' };
export const PROVIDER_LABEL = {
  openai: 'OpenAI', anthropic: 'Anthropic', gemini: 'Google Gemini', groq: 'Groq',
  deepseek: 'DeepSeek', openrouter: 'OpenRouter', custom: 'Custom endpoint',
};

export function pill(status) {
  return h('span', { class: 'pill ' + status }, STATUS_LABEL[status] || status);
}

// `label` names the bar for assistive technology ("Budget of Claude Code used"); the value text
// says the amounts, which the percentage alone hides.
export function budgetBar(spent, limit, label) {
  const s = Number(spent) || 0, l = Number(limit) || 0;
  const ratio = l > 0 ? s / l : 0;
  const cls = l <= 0 ? 'none' : ratio >= 1 ? 'full' : ratio >= 0.8 ? 'warn' : '';
  const fill = h('i');
  fill.style.width = Math.min(100, Math.max(0, ratio * 100)).toFixed(1) + '%';
  const pct = Math.round(Math.min(100, ratio * 100));
  return h('div', { class: 'bar ' + cls, role: 'progressbar', 'aria-label': label, 'aria-valuemin': '0', 'aria-valuemax': '100',
    'aria-valuenow': String(pct), 'aria-valuetext': l > 0 ? `${usd(s)} of ${usd(l)} (${pct}%)` : `${usd(s)}, no limit` }, fill);
}

// Two letters for an avatar: the first letter or digit of the first two words, or the first two of
// a single word. Punctuation and symbols never count ("Aider (never connected)" gives "AN").
export function initials(name) {
  const words = String(name ?? '').match(/[\p{L}\p{N}]+/gu) || [];
  if (!words.length) return '?';
  const chars = words.length > 1 ? [Array.from(words[0])[0], Array.from(words[1])[0]] : Array.from(words[0]).slice(0, 2);
  return chars.join('').toLocaleUpperCase();
}

// A model name that may wrap only after its separators ("claude-|sonnet-|4-|20250514"), never in
// the middle of a part.
export function modelName(name) {
  const parts = String(name ?? '').split(/(?<=[-/._:@])/);
  const out = [];
  parts.forEach((p, i) => { if (i) out.push(h('wbr')); out.push(p); });
  return h('span', { class: 'model-name' }, out);
}

// ---- Feedback ------------------------------------------------------------------------------

export function toast(message, kind = 'ok') {
  const box = document.getElementById('toasts');
  const t = h('div', { class: 'toast ' + kind }, icon(kind === 'error' ? 'warn' : 'check'), h('div', {}, message));
  box.append(t);
  setTimeout(() => t.remove(), kind === 'error' ? 7000 : 3500);
}

export function formError(message) {
  return h('div', { class: 'form-error', role: 'alert' }, icon('warn'), h('div', {}, message));
}

export function emptyState({ iconName, title, text, action }) {
  return h('div', { class: 'empty' }, h('div', { class: 'art' }, icon(iconName)), h('h2', {}, title),
    h('p', {}, text), action || null);
}

// A modal dialog. `build(body)` fills it; `onSubmit()` returns a promise. On failure the error
// is shown inside the dialog and everything typed stays where it was.
export function dialog({ title, text, submitLabel = 'Save', danger = false, build, onSubmit }) {
  const errorBox = h('div');
  const body = h('div', { class: 'modal-body' });
  const submit = h('button', { class: 'btn ' + (danger ? 'btn-danger' : 'btn-primary'), type: 'submit' }, submitLabel);
  const cancel = h('button', { class: 'btn', type: 'button' }, 'Cancel');
  const form = h('form', { method: 'dialog', novalidate: true },
    h('div', { class: 'modal-head' }, h('h2', {}, title), text ? h('p', {}, text) : null),
    body, h('div', { class: 'modal-foot' }, cancel, submit));
  const dlg = h('dialog', { class: 'modal' }, form);
  body.append(errorBox);
  if (build) build(body);
  cancel.addEventListener('click', () => dlg.close());
  dlg.addEventListener('close', () => dlg.remove());
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    clear(errorBox);
    submit.disabled = true;
    try {
      await onSubmit();
      dlg.close();
    } catch (e) {
      if (e instanceof FieldError) {
        e.input.focus();  // its message stands at the field
      } else {
        errorBox.append(formError(e.message || String(e)));
        errorBox.scrollIntoView({ block: 'nearest' });
      }
    } finally {
      submit.disabled = false;
    }
  });
  document.body.append(dlg);
  dlg.showModal();
  const first = body.querySelector('input, select');
  if (first) first.focus();
  return dlg;
}

export function field(label, control, hint) {
  return h('label', { class: 'field' }, h('span', {}, label), control, hint ? h('span', { class: 'hint' }, hint) : null);
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const ta = h('textarea', { class: 'sprite' });
    ta.value = text;
    document.body.append(ta);
    ta.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch { ok = false; }
    ta.remove();
    return ok;
  }
}

// ---- Amounts -------------------------------------------------------------------------------

// An amount of dollars typed by a person, read as a number only where it can mean one number:
// "12", "12.5", "$12.50", ".5", "0,50" and "1,5" (a comma as the decimal mark), "0,0002", "2e-6".
// "1,000" and "1.000" are refused, as they read as 1 in some countries and 1000 in others, and
// so is anything with a thousands separator ("1.000,5", "1,000.50", "1,2,3"): a budget or price
// saved as another number than the one meant is the worst thing this form could do.
// Returns { value } (a sign is read; the caller judges the range) or { error }, a sentence for
// the field.
export function parseAmount(text) {
  const raw = String(text ?? '').trim();
  const t = raw.replace(/^\$\s*/, '');
  if (!t) return { error: 'Enter an amount.' };
  const shown = `"${raw.length > 24 ? raw.slice(0, 24) + '…' : raw}"`;
  const negative = /^[-\u2212]/.test(t);
  const m = t.replace(/^[-\u2212]/, '').match(/^(\d*)(?:([.,])(\d*))?(?:[eE]([+-]?\d+))?$/);
  if (!m || (!m[1] && !m[3])) {
    const marks = (t.match(/[.,]/g) || []).length;
    if (marks > 1 && /^[\d.,]+$/.test(t)) {
      return { error: `${shown} has more than one "." or "," — write it with no thousands separator and at most one decimal mark, e.g. 1000 or 2.50.` };
    }
    return { error: `${shown} is not an amount — write a number of dollars, e.g. 10 or 2.50.` };
  }
  const [, whole, mark, frac = '', exp] = m;
  // One mark followed by exactly three digits after a whole part other than 0 is a thousands
  // separator in much of the world and a decimal mark in the rest.
  if (mark && frac.length === 3 && whole && !/^0+$/.test(whole)) {
    const asOne = Number(`${whole}.${frac}`), asThousand = Number(whole + frac);
    return { error: `${shown} could mean ${fmtPlain(asOne)} or ${fmtPlain(asThousand)} — write ${fmtPlain(asOne)} or ${asThousand}, without a thousands separator.` };
  }
  const value = (negative ? -1 : 1) * Number(`${whole || '0'}.${frac || '0'}${exp !== undefined ? 'e' + exp : ''}`);
  if (!Number.isFinite(value)) return { error: `${shown} is too large.` };
  return { value };
}

const fmtPlain = (x) => x.toLocaleString('en-US', { maximumFractionDigits: 10, useGrouping: false });

// An amount exactly as kept, in dollars, with at least two decimals and every further digit it
// has ("$0.50", "$0.0002", "$1,234.5678"): what a success message says was saved.
export function exactUsd(x) {
  const v = Number(x);
  if (!Number.isFinite(v)) return String(x);
  const a = Math.abs(v);
  const text = a >= 1e15 ? String(a) : a.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 20 });
  return (v < 0 ? '-$' : '$') + text;
}

// Reads the amount in `input` for a form. A refused amount is marked and explained at its field,
// and throws a FieldError (which the forms show there, not again at the top). `min` is the lowest
// amount allowed; `above` makes it exclusive.
export class FieldError extends Error {
  constructor(input, message) {
    super(message);
    this.input = input;
  }
}

export function readAmount(input, { min = 0, above = true } = {}) {
  const r = parseAmount(input.value);
  let message = r.error;
  if (!message && (above ? !(r.value > min) : !(r.value >= min))) {
    message = above ? `Enter an amount above ${min}.` : `Enter an amount of ${min} or more.`;
  }
  fieldMessage(input, message);
  if (message) throw new FieldError(input, message);
  return r.value;
}

// Shows `message` under the field of `input`, or takes it away when there is none.
export function fieldMessage(input, message) {
  const box = input.closest('.field') || input.parentElement;
  let el = box.querySelector(':scope > .field-error');
  if (!message) {
    input.classList.remove('invalid');
    input.removeAttribute('aria-invalid');
    if (el) { input.removeAttribute('aria-describedby'); el.remove(); }
    return;
  }
  if (!el) {
    el = h('span', { class: 'field-error', role: 'alert', id: `field-error-${++fieldErrors}` });
    box.append(el);
  }
  el.textContent = message;
  input.classList.add('invalid');
  input.setAttribute('aria-invalid', 'true');
  input.setAttribute('aria-describedby', el.id);
}
let fieldErrors = 0;
