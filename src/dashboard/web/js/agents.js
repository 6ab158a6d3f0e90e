// Agents: one card per agent with its budget, its last activity and the lines that connect a tool
// to it; the account cap; creating, editing, pausing, resuming and deleting agents.
import { h, icon, usd, int, ago, localTime, pill, budgetBar, toast, dialog, field, emptyState,
  copyText, readAmount, fieldMessage, FieldError, exactUsd, initials, PERIOD_LABEL, PERIOD_NAME, PERIOD_HINT, PROVIDER_LABEL, formError, clear } from './ui.js';
import { get, post, put, del } from './api.js';
import { autostartCard } from './autostart.js';
import { managementKeyCard } from './settings.js';

const PERIODS = ['total', 'daily', 'weekly', 'monthly'];
const AVATAR = {
  openai: '#0d7d62', anthropic: '#c2410c', gemini: '#2563eb', groq: '#7c3aed',
  deepseek: '#1d4ed8', openrouter: '#6d28d9', custom: '#475569',
};
// What survives a re-render: which connect panels are open and which tab each shows.
const openPanels = new Set();
const chosenTab = new Map();

export async function renderAgents(page, { rerender }) {
  const o = await get('/overview');
  const agents = o.agents;
  const refresh = () => rerender();

  const head = h('div', { class: 'page-head' },
    h('div', {}, h('h1', {}, 'Agents'),
      h('p', {}, 'Each tool gets its own provider key, budget and period. Calls are checked against the caps before they leave this machine.')),
    h('div', { class: 'actions' },
      agents.length ? h('button', { class: 'btn', type: 'button', id: 'pause-all', onclick: () => bulk('pause', refresh) },
        icon('pause'), 'Pause all') : null,
      agents.length ? h('button', { class: 'btn', type: 'button', id: 'resume-all', onclick: () => bulk('resume', refresh) },
        icon('play'), 'Resume all') : null,
      h('button', { class: 'btn btn-primary', type: 'button', id: 'new-agent', onclick: () => agentDialog(null, o, refresh) },
        icon('plus'), 'New agent')));

  const spent = agents.reduce((s, a) => s + (Number(a.spent_usd) || 0), 0);
  const active = agents.filter((a) => a.status === 'active').length;
  const summary = h('div', { class: 'summary' },
    capCard(o.settings, refresh),
    h('div', { class: 'summary-side' },
      h('div', { class: 'card card-pad stat' }, h('div', { class: 'label' }, 'Agent spend'),
        h('div', { class: 'value', id: 'agents-spent' }, usd(spent)),
        h('div', { class: 'sub' }, `${active} of ${agents.length} agent${agents.length === 1 ? '' : 's'} active`)),
      h('div', { class: 'card card-pad stat' }, h('div', { class: 'label' }, 'Requests today'),
        h('div', { class: 'value', id: 'requests-today' }, int(o.requests_today)),
        h('div', { class: 'sub' }, `${int(o.total_requests)} in the log · UTC day`))));

  const list = agents.length
    ? h('div', { class: 'agents-grid', id: 'agents' }, agents.map((a) => agentCard(a, o, refresh)))
    : h('div', { class: 'card' }, emptyState({
      iconName: 'agents', title: 'No agents yet',
      text: 'Create an agent for each tool you want to keep on a budget — Claude Code, Codex, an SDK script. You will get the two lines that point the tool at Tollvane.',
      action: h('button', { class: 'btn btn-primary', type: 'button', onclick: () => agentDialog(null, o, refresh) }, icon('plus'), 'Create your first agent'),
    }));

  page.append(head, summary, h('div', { class: 'section' },
    h('div', { class: 'section-head' }, h('div', {}, h('h2', {}, 'Your agents'),
      h('p', {}, 'Spend is for the current period. Last activity counts every call that went through the proxy.'))),
    list), h('div', { class: 'section' },
    h('div', { class: 'section-head' }, h('div', {}, h('h2', {}, 'On this computer'))),
    h('div', { class: 'settings-cards' }, autostartCard(), managementKeyCard(o))));
}

// ---- Account cap -------------------------------------------------------------------------------

function capCard(s, refresh) {
  const limit = Number(s.global_limit_usd) || 0;
  const spent = Number(s.global_spent_usd) || 0;
  const period = s.global_period || 'monthly';
  const amount = h('input', { class: 'input', id: 'cap-amount', inputmode: 'decimal', placeholder: 'e.g. 50', value: limit ? String(limit) : '', 'aria-label': 'Account cap in US dollars' });
  const periodSel = h('select', { class: 'input', id: 'cap-period', 'aria-label': 'Account cap period' },
    PERIODS.map((p) => h('option', { value: p, selected: p === period }, PERIOD_NAME[p])));
  const hard = h('input', { type: 'checkbox', id: 'cap-hard', checked: s.hard_limit === true });
  const errorBox = h('div', { class: 'cap-error' });
  const save = h('button', { class: 'btn btn-primary', type: 'submit', id: 'cap-save' }, limit ? 'Update cap' : 'Set cap');
  const clearBtn = limit ? h('button', { class: 'btn', type: 'button', id: 'cap-clear' }, 'Clear') : null;

  const submit = async (value) => {
    clear(errorBox);
    save.disabled = true;
    try {
      const saved = await put('/settings/cap', { limit_usd: value, period: periodSel.value, hard_limit: hard.checked });
      toast(saved.global_limit_usd ? `Account cap set to ${exactUsd(saved.global_limit_usd)} ${PERIOD_LABEL[saved.global_period] || ''}.` : 'Account cap cleared.');
      refresh();
    } catch (e) {
      errorBox.append(formError(e.message));
    } finally {
      save.disabled = false;
    }
  };
  const form = h('form', { class: 'cap-form', novalidate: true },
    field('Cap (USD)', h('div', { class: 'input-prefix' }, h('b', {}, '$'), amount)),
    field('Period', periodSel), h('div', { class: 'cap-buttons' }, save, clearBtn),
    h('label', { class: 'check cap-check' }, hard, h('span', {}, 'Never go over the cap',
      h('span', { class: 'hint' }, 'Calls under way count against the cap too, so they can never add up past it.'))));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    clear(errorBox);
    let v;
    try {
      v = readAmount(amount);
    } catch (e) {
      if (!(e instanceof FieldError)) throw e;
      amount.focus();
      return;
    }
    submit(v);
  });
  if (clearBtn) clearBtn.addEventListener('click', () => submit(null));

  const ratio = limit ? spent / limit : 0;
  const state = !limit ? null
    : ratio >= 1 ? h('span', { class: 'pill limit_reached' }, 'Cap reached — all agents stopped')
    : ratio >= 0.8 ? h('span', { class: 'pill error' }, `${Math.round(ratio * 100)}% used`)
    : h('span', { class: 'pill active' }, `${Math.round(ratio * 100)}% used`);
  return h('div', { class: 'card card-pad cap-card', id: 'cap-card' },
    h('div', { class: 'cap-top' },
      h('div', {}, h('div', { class: 'stat' }, h('div', { class: 'label' }, 'Account cap')),
        limit
          ? h('div', { class: 'cap-amount', id: 'cap-spend' }, usd(spent), h('small', {}, `of ${exactUsd(limit)} ${PERIOD_LABEL[period]}`))
          : h('div', { class: 'cap-amount', id: 'cap-spend' }, usd(spent), h('small', {}, `spent ${PERIOD_LABEL[period]} · no cap set`))),
      state),
    limit ? budgetBar(spent, limit, 'Account cap used') : null,
    !limit ? h('div', { class: 'muted small' }, 'One ceiling for all agents together. When it is reached, every agent is refused until the period resets.') : null,
    form, errorBox,
    h('div', { class: 'cap-note' }, limit
      ? `${PERIOD_HINT[period]} The cap counts every agent's spend; raising it allows only the difference.`
      : `${PERIOD_HINT[period]} The account spend grows with every charge, cap or not.`));
}

// ---- Agent cards -------------------------------------------------------------------------------

function providerLine(a) {
  const name = PROVIDER_LABEL[a.provider] || a.provider;
  if (a.provider !== 'custom' || !a.base_url) return name;
  try { return new URL(a.base_url).host; } catch { return name; }
}

function agentCard(a, o, refresh) {
  const spent = Number(a.spent_usd) || 0;
  const limit = Number(a.limit_usd) || 0;
  const pct = limit > 0 ? Math.round((spent / limit) * 100) : 0;
  const avatar = h('div', { class: 'avatar' }, initials(a.name));
  avatar.style.background = AVATAR[a.provider] || AVATAR.custom;
  const paused = a.status === 'paused';
  const toggle = paused || a.status === 'limit_reached'
    ? h('button', { class: 'icon-btn', type: 'button', title: 'Resume', 'aria-label': `Resume ${a.name}`, dataset: { action: 'resume' },
      onclick: () => resumeOne(a, refresh) }, icon('play'))
    : h('button', { class: 'icon-btn', type: 'button', title: 'Pause', 'aria-label': `Pause ${a.name}`, dataset: { action: 'pause' },
      onclick: () => setStatus(a, 'paused', refresh) }, icon('pause'));

  const lastSeen = a.last_seen
    ? h('dd', { title: localTime(a.last_seen), class: 'last-seen' }, ago(a.last_seen))
    : h('dd', { class: 'last-seen silent' }, 'Never');
  const notices = [];
  if (!a.last_seen) {
    notices.push(h('div', { class: 'notice info' }, icon('warn'),
      h('div', {}, 'No calls have come through the proxy yet. If the tool is already running, it is probably talking to the provider directly — set the two lines below in its terminal.')));
  }
  if (typeof a.last_output_trimmed_to === 'number') {
    notices.push(h('div', { class: 'notice info trimmed' }, icon('warn'),
      h('div', {}, `The last call's answer was held to ${int(a.last_output_trimmed_to)} tokens to stay within what was left.`)));
  }
  if (a.status === 'limit_reached') {
    notices.push(h('div', { class: 'notice danger' }, icon('warn'),
      h('div', {}, a.period === 'total'
        ? 'Budget spent — calls are refused. Raise the budget, then resume the agent.'
        : `Budget spent — calls are refused until the period resets, or raise the budget and resume.`)));
  }

  return h('article', { class: 'card agent', dataset: { agentId: a.id } },
    h('div', { class: 'agent-head' }, avatar,
      h('div', { class: 'agent-title' }, h('h3', { class: 'agent-name', title: a.name }, a.name),
        h('div', { class: 'sub' }, h('span', { class: 'provider', title: a.base_url || null }, providerLine(a)), pill(a.status))),
      h('div', { class: 'agent-tools' }, toggle,
        h('button', { class: 'icon-btn', type: 'button', title: 'Edit', 'aria-label': `Edit ${a.name}`, dataset: { action: 'edit' },
          onclick: () => agentDialog(a, o, refresh) }, icon('edit')),
        h('button', { class: 'icon-btn danger', type: 'button', title: 'Delete', 'aria-label': `Delete ${a.name}`, dataset: { action: 'delete' },
          onclick: () => deleteDialog(a, refresh) }, icon('trash')))),
    h('div', { class: 'agent-body' },
      h('div', { class: 'spend-line' },
        h('div', {}, h('span', { class: 'spent' }, usd(spent)), h('span', { class: 'limit' }, ` of ${exactUsd(limit)} ${PERIOD_LABEL[a.period] || ''}`)),
        h('span', { class: 'pct' }, `${pct}%`)),
      budgetBar(spent, limit, `Budget of ${a.name} used`),
      spendLegend(a, spent, limit),
      rulesLine(a),
      h('dl', { class: 'facts' },
        h('div', {}, h('dt', {}, 'Last activity'), lastSeen),
        h('div', {}, h('dt', {}, 'Requests'), h('dd', { class: 'requests' }, int(a.requests))),
        h('div', {}, h('dt', {}, 'Provider key'), h('dd', { class: 'mono key-mask', title: 'Stored encrypted; only the ends are shown' }, a.api_key))),
      notices),
    connectPanel(a, o));
}

// What calls in flight hold (known only while the proxy answers) and what is left after it. The
// proxy reports 0 for an agent with nothing in flight; the line is shown only while something is.
function spendLegend(a, spent, limit) {
  const held = typeof a.held_usd === 'number' && a.held_usd > 0 ? a.held_usd : null;
  const left = Math.max(0, limit - spent - (held || 0));
  return h('div', { class: 'bar-legend' },
    held !== null ? h('span', { class: 'held', title: 'Reserved by calls still under way; it becomes spend or is let go when they end' },
      `${usd(held)} held by calls in flight`) : h('span'),
    h('span', { class: 'left' }, `${usd(left)} left`));
}

// The agent's own rules beyond its budget, when it has any.
function rulesLine(a) {
  const parts = [];
  if (a.hard_limit === true) parts.push('Never goes over the budget');
  if (typeof a.max_call_usd === 'number') parts.push(`At most ${exactUsd(a.max_call_usd)} a call`);
  if (Array.isArray(a.allowed_models)) parts.push(`Models: ${a.allowed_models.join(', ')}`);
  return parts.length ? h('div', { class: 'agent-rules muted small' }, parts.join(' · ')) : null;
}

// ---- Connect lines -----------------------------------------------------------------------------

// Environment lines in the form of the shell that the dashboard's own system has: PowerShell on
// Windows, a POSIX shell elsewhere. Values are quoted only where the shell would misread them.
export function envLines(vars, platform) {
  if (platform === 'windows') {
    return vars.map(([name, value]) => `$env:${name} = "${String(value).replace(/[`"$]/g, (c) => '`' + c)}"`).join('\n');
  }
  const quote = (v) => (/^[A-Za-z0-9_@%+=:,./-]+$/.test(v) ? v : `'${v.replace(/'/g, `'\\''`)}'`);
  return vars.map(([name, value]) => `export ${name}=${quote(String(value))}`).join('\n');
}

// A text inside a TOML basic string.
const tomlText = (v) => String(v).replace(/[\\"]/g, (c) => '\\' + c).replace(/[\u0000-\u001f\u007f]/g, ' ');

// The tabs of an agent's "Connect a tool" panel. Anthropic agents speak only the Messages API
// (their chat and Responses routes refuse), so they get the Claude Code lines; every other agent
// gets the OpenAI-compatible and Codex lines, never Claude Code's, which would send its key to
// Anthropic. Codex reads the Responses wire API only.
export function connectTabs(a, o) {
  const base = `http://127.0.0.1:${o.proxy_port}/proxy/${a.id}`;
  const key = o.local_key;
  const win = o.platform === 'windows';
  const where = win ? 'PowerShell window' : 'terminal';
  if (a.provider === 'anthropic') {
    return [
      { id: 'claude', label: 'Claude Code', snippets: [
        { label: win ? 'PowerShell' : 'Terminal', text: envLines([['ANTHROPIC_BASE_URL', base], ['ANTHROPIC_API_KEY', key]], o.platform),
          note: `Set these in the ${where} (or ${win ? 'profile' : 'shell profile'}) where you start claude. The local key stands in for your provider key, which stays inside Tollvane.` }] },
      { id: 'anthropic-sdk', label: 'Anthropic SDK', snippets: [
        { label: 'Base URL', text: base },
        { label: win ? 'PowerShell' : 'Terminal', text: envLines([['ANTHROPIC_BASE_URL', base], ['ANTHROPIC_API_KEY', key]], o.platform),
          note: 'The Anthropic SDKs read these two variables; or pass the base URL and the local key as the client\'s options.' }] },
    ];
  }
  const model = a.provider === 'openai' ? null : {
    gemini: 'gemini-2.5-pro', groq: 'openai/gpt-oss-120b', deepseek: 'deepseek-chat', openrouter: 'openai/gpt-5',
  }[a.provider] || 'your-model';
  const config = [
    `# ${win ? '%USERPROFILE%\\.codex\\config.toml' : '~/.codex/config.toml'}`,
    ...(model ? ['# Codex asks for an OpenAI model unless told otherwise: name one this provider serves.', `model = "${tomlText(model)}"`] : []),
    'model_provider = "tollvane"',
    '',
    '[model_providers.tollvane]',
    `name = "Tollvane (${tomlText(a.name)})"`,
    `base_url = "${base}/v1"`,
    'env_key = "TOLLVANE_API_KEY"',
    'wire_api = "responses"',
  ].join('\n');
  return [
    { id: 'openai', label: 'OpenAI-compatible', snippets: [
      { label: 'Base URL', text: `${base}/v1` },
      { label: win ? 'PowerShell' : 'Terminal', text: envLines([['OPENAI_BASE_URL', `${base}/v1`], ['OPENAI_API_KEY', key]], o.platform),
        note: 'For the OpenAI SDKs, Aider, Continue and any tool that takes a base URL and an API key.' }] },
    { id: 'codex', label: 'Codex CLI', snippets: [
      { label: 'Config', text: config },
      { label: win ? 'PowerShell' : 'Terminal', text: envLines([['TOLLVANE_API_KEY', key]], o.platform),
        note: `Add the provider to Codex's config file, then set the key in the ${where} where you start codex.` }] },
  ];
}

function snippet({ label, text, note }) {
  const btn = h('button', { class: 'icon-btn copy', type: 'button', title: 'Copy', 'aria-label': `Copy ${label}` }, icon('copy'));
  btn.addEventListener('click', async () => {
    if (await copyText(text)) {
      btn.classList.add('done');
      clear(btn);
      btn.append(icon('check'));
      setTimeout(() => { btn.classList.remove('done'); clear(btn); btn.append(icon('copy')); }, 1500);
    } else {
      toast('Copying was refused by the browser — select the text and copy it by hand.', 'error');
    }
  });
  return [h('div', { class: 'snippet' }, h('div', { class: 'label' }, label), h('pre', {}, text), btn),
    note ? h('p', { class: 'snippet-note' }, note) : null];
}

// The tabs follow the tabs pattern of WAI-ARIA: one tab in the Tab order (the selected one), the
// arrow keys, Home and End move between them and show the tab they land on.
function connectPanel(a, o) {
  const tabs = connectTabs(a, o);
  let current = tabs.some((t) => t.id === chosenTab.get(a.id)) ? chosenTab.get(a.id) : tabs[0].id;
  const prefix = `connect-${a.id}`;
  const panel = h('div', { class: 'tab-panel', role: 'tabpanel', id: `${prefix}-panel`, tabindex: '0' });
  const buttons = tabs.map((t) => h('button', {
    class: 'tab', type: 'button', role: 'tab', id: `${prefix}-tab-${t.id}`, 'aria-controls': panel.id, dataset: { tab: t.id },
    onclick: () => select(t.id, false),
  }, t.label));
  const tabBar = h('div', { class: 'tabs', role: 'tablist', 'aria-label': `Connect a tool to ${a.name}` }, buttons);
  function select(id, focus) {
    current = id;
    chosenTab.set(a.id, id);
    tabs.forEach((t, i) => {
      const on = t.id === id;
      buttons[i].setAttribute('aria-selected', String(on));
      buttons[i].tabIndex = on ? 0 : -1;
      if (on && focus) buttons[i].focus();
    });
    panel.setAttribute('aria-labelledby', `${prefix}-tab-${id}`);
    clear(panel);
    panel.append(...tabs.find((t) => t.id === id).snippets.map(snippet).flat().filter(Boolean));
  }
  tabBar.addEventListener('keydown', (ev) => {
    const i = tabs.findIndex((t) => t.id === current);
    const to = { ArrowRight: (i + 1) % tabs.length, ArrowLeft: (i - 1 + tabs.length) % tabs.length, Home: 0, End: tabs.length - 1 }[ev.key];
    if (to === undefined) return;
    ev.preventDefault();
    select(tabs[to].id, true);
  });
  select(current, false);
  const details = h('details', { class: 'connect', open: openPanels.has(a.id) || !a.last_seen },
    h('summary', {}, 'Connect a tool'), h('div', { class: 'connect-body' }, tabBar, panel));
  details.addEventListener('toggle', () => { if (details.open) openPanels.add(a.id); else openPanels.delete(a.id); });
  return details;
}

// ---- Actions -----------------------------------------------------------------------------------

async function bulk(kind, refresh) {
  try {
    const r = await post(`/agents/${kind}-all`);
    const n = kind === 'pause' ? r.paused : r.resumed;
    if (n === 0) toast(kind === 'pause' ? 'No active agents to pause.' : 'No paused agents could be resumed (those over budget stay paused).');
    else toast(`${kind === 'pause' ? 'Paused' : 'Resumed'} ${n} agent${n === 1 ? '' : 's'}.`);
  } catch (e) {
    toast(e.message, 'error');
  }
  refresh();
}

async function setStatus(a, status, refresh) {
  try {
    await put(`/agents/${encodeURIComponent(a.id)}`, { status });
    toast(status === 'paused' ? `${a.name} is paused — its calls are refused until you resume it.` : `${a.name} is active again.`);
  } catch (e) {
    toast(e.message, 'error');
  }
  refresh();
}

function resumeOne(a, refresh) {
  if ((Number(a.spent_usd) || 0) >= (Number(a.limit_usd) || 0)) {
    toast(`${a.name} has spent its ${usd(a.limit_usd)} budget. Raise the budget first (Edit), then resume.`, 'error');
    return;
  }
  setStatus(a, 'active', refresh);
}

function deleteDialog(a, refresh) {
  dialog({
    title: `Delete ${a.name}?`,
    text: 'Tools pointed at this agent will stop working. Its requests stay in the history.',
    submitLabel: 'Delete agent', danger: true,
    onSubmit: async () => {
      await del(`/agents/${encodeURIComponent(a.id)}`);
      toast(`${a.name} was deleted.`);
      refresh();
    },
  });
}

function agentDialog(a, o, refresh) {
  const editing = !!a;
  const name = h('input', { class: 'input', name: 'name', autocomplete: 'off', placeholder: 'e.g. Claude Code — laptop', value: a ? a.name : '' });
  const provider = h('select', { class: 'input', name: 'provider', disabled: editing },
    o.providers.map((p) => h('option', { value: p, selected: a ? a.provider === p : p === 'anthropic' }, PROVIDER_LABEL[p] || p)));
  const key = h('input', { class: 'input mono', name: 'api_key', type: 'password', autocomplete: 'off', spellcheck: 'false',
    placeholder: editing ? `Leave blank to keep ${a.api_key}` : 'sk-…' });
  const limit = h('input', { class: 'input', name: 'limit_usd', inputmode: 'decimal', placeholder: '10.00', value: a ? String(a.limit_usd) : '' });
  const period = h('select', { class: 'input', name: 'period' },
    PERIODS.map((p) => h('option', { value: p, selected: (a ? a.period : 'monthly') === p }, PERIOD_NAME[p])));
  const baseUrl = h('input', { class: 'input mono', name: 'base_url', autocomplete: 'off', spellcheck: 'false', placeholder: 'https://api.example.com/v1', value: a && a.base_url ? a.base_url : '' });
  const hardLimit = h('input', { type: 'checkbox', name: 'hard_limit', checked: editing ? a.hard_limit === true : true });
  const maxCall = h('input', { class: 'input', name: 'max_call_usd', inputmode: 'decimal', placeholder: 'No limit',
    value: a && typeof a.max_call_usd === 'number' ? String(a.max_call_usd) : '' });
  const models = modelChips(a && Array.isArray(a.allowed_models) ? a.allowed_models : []);
  const status = editing ? h('select', { class: 'input', name: 'status' },
    ['active', 'paused', 'limit_reached'].map((s) => h('option', { value: s, selected: a.status === s }, { active: 'Active', paused: 'Paused', limit_reached: 'Limit reached' }[s]))) : null;
  period.addEventListener('change', () => { dlgHint().textContent = PERIOD_HINT[period.value]; });
  const dlgHint = () => document.querySelector('dialog.modal .period-hint');
  const baseField = field('Base URL', baseUrl, 'The OpenAI-compatible endpoint, with its /v1.');
  baseField.classList.add('wide');
  const syncBase = () => { baseField.hidden = provider.value !== 'custom' && !(a && a.base_url); };
  provider.addEventListener('change', syncBase);
  syncBase();

  dialog({
    title: editing ? `Edit ${a.name}` : 'New agent',
    text: editing ? null : 'The provider key is stored encrypted on this computer and only ever sent to the provider.',
    submitLabel: editing ? 'Save changes' : 'Create agent',
    build: (body) => body.append(
      field('Name', name),
      h('div', { class: 'form-grid' },
        field('Provider', provider),
        field(editing ? 'New provider key' : 'Provider key', key, editing ? 'Only to replace the stored key.' : null),
        baseField,
        field('Budget (USD)', h('div', { class: 'input-prefix' }, h('b', {}, '$'), limit)),
        field('Period', period, h('span', { class: 'period-hint' }, PERIOD_HINT[period.value])),
        h('label', { class: 'check wide' }, hardLimit, h('span', {}, 'Never go over the budget',
          h('span', { class: 'hint' }, 'Each call reserves the most it can cost before it leaves, and its answer is kept short enough to fit what is left.'))),
        field('Most one call may cost (USD)', h('div', { class: 'input-prefix' }, h('b', {}, '$'), maxCall), 'Leave blank for no limit per call.'),
        models.field,
        status ? field('Status', status, a.status === 'limit_reached'
          ? 'Raising the budget does not resume the agent by itself: choose Active too.' : null) : null)),
    onSubmit: async () => {
      for (const el of [name, limit, baseUrl, maxCall]) el.classList.remove('invalid');
      if (!name.value.trim()) { name.classList.add('invalid'); throw new Error('Give the agent a name.'); }
      const amount = readAmount(limit);
      // Blank: no ceiling per call.
      const callCap = maxCall.value.trim() ? readAmount(maxCall) : (fieldMessage(maxCall, null), null);
      const allowed = models.values();
      const rules = { hard_limit: hardLimit.checked, max_call_usd: callCap, allowed_models: allowed.length ? allowed : null };
      const isCustom = (editing ? a.provider : provider.value) === 'custom';
      if (isCustom && !baseUrl.value.trim()) { baseUrl.classList.add('invalid'); throw new Error('A custom provider needs its base URL.'); }
      if (editing) {
        const body = { name: name.value.trim(), limit_usd: amount, period: period.value, status: status.value, ...rules };
        if (!baseField.hidden) body.base_url = baseUrl.value.trim();
        if (key.value.trim()) body.api_key = key.value.trim();
        const saved = await put(`/agents/${encodeURIComponent(a.id)}`, body);
        toast(`${saved.name} was saved — budget ${exactUsd(saved.limit_usd)} ${PERIOD_LABEL[saved.period] || ''}${typeof saved.max_call_usd === 'number' ? `, at most ${exactUsd(saved.max_call_usd)} a call` : ''}.`);
      } else {
        const body = { name: name.value.trim(), provider: provider.value, api_key: key.value.trim(), limit_usd: amount, period: period.value, ...rules };
        if (isCustom) body.base_url = baseUrl.value.trim();
        const created = await post('/agents', body);
        openPanels.add(created.id);
        toast(`${created.name} was created with a budget of ${exactUsd(created.limit_usd)} ${PERIOD_LABEL[created.period] || ''} — connect a tool with the lines on its card.`);
      }
      refresh();
    },
  });
}

// The allowed models as chips: typed names (Enter or comma adds one; a name ending in * stands
// for every model it begins) and the models seen in the log offered with one click. No chips
// means every model.
function modelChips(initial) {
  let chosen = [...initial];
  const chips = h('div', { class: 'chips', id: 'allowed-models' });
  const input = h('input', { class: 'input mono', name: 'allowed_model', autocomplete: 'off', spellcheck: 'false',
    placeholder: 'e.g. gpt-4o-mini or claude-sonnet-4*', 'aria-label': 'Add an allowed model' });
  const offered = h('div', { class: 'chip-offers' });
  let seen = [];
  const draw = () => {
    clear(chips);
    if (!chosen.length) chips.append(h('span', { class: 'muted small every' }, 'Every model'));
    for (const m of chosen) {
      chips.append(h('span', { class: 'chip', dataset: { model: m } }, m,
        h('button', { type: 'button', class: 'chip-x', 'aria-label': `Remove ${m}`,
          onclick: () => { chosen = chosen.filter((x) => x !== m); draw(); } }, '×')));
    }
    clear(offered);
    const rest = seen.filter((m) => !chosen.includes(m));
    if (rest.length) {
      offered.append(h('span', { class: 'muted small' }, 'Seen in the log:'),
        ...rest.map((m) => h('button', { type: 'button', class: 'chip offer', dataset: { model: m },
          onclick: () => add(m) }, '+ ', m)));
    }
  };
  const add = (text) => {
    for (const part of String(text).split(',')) {
      const m = part.trim();
      if (m && !chosen.includes(m)) chosen.push(m);
    }
    draw();
  };
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' || ev.key === ',') {
      ev.preventDefault();
      add(input.value);
      input.value = '';
    }
  });
  get('/models').then((list) => { seen = Array.isArray(list) ? list : []; draw(); }).catch(() => {});
  draw();
  const f = field('Allowed models', h('div', { class: 'chip-box' }, chips, input, offered),
    'Calls naming any other model are refused before they leave. Leave empty to allow every model.');
  f.classList.add('wide');
  // A name still in the box when the form is sent counts as added.
  return { field: f, values: () => { if (input.value.trim()) { add(input.value); input.value = ''; } return [...chosen]; } };
}
