// The dashboard in a real browser, against the real executable's dashboard runtime, a real Proxy
// API and the loopback provider stand-in, on a temporary store:
//   create an agent, make a proxied call with the lines from its card, see its spend and last
//   activity change; set the account cap; save a custom price and see the model's row change;
//   export the log as CSV; keep what was typed when a save fails; take screenshots. Also: the
//   connect lines each provider gets (and their PowerShell form), the login switch and the file it
//   writes, the tabs' keyboard movement, text contrast, avatar initials, long names and model
//   names at 1440 px and 390 px, the logo against the tray's own drawing of the mark, the
//   management key card, and every amount field read as typed.
// Every request the page makes must stay on the dashboard's own origin.
//
// Environment (set by CTest): TOLLVANE_BIN, TRAY_MARK_PNG, DASHBOARD_TOOL, FAKE_PROVIDER, WEB_DIR,
// CHROMIUM, SCREENSHOT_DIR. The Windows build sets TOLLVANE_WINDOWS=1 and WINE instead of
// TRAY_MARK_PNG: its programs run under Wine, its login switch is the Run value of the registry
// (read with Wine's reg), and it has no Cairo drawing of the mark (the Linux tests compare the
// tray's two drawings).
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, readFileSync, writeFileSync, existsSync, realpathSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const TOLLVANE_BIN = need('TOLLVANE_BIN');
const WINDOWS = process.env.TOLLVANE_WINDOWS === '1';
const TRAY_MARK_PNG = WINDOWS ? null : need('TRAY_MARK_PNG');
const WINE = WINDOWS ? need('WINE') : null;
const DASHBOARD_TOOL = need('DASHBOARD_TOOL');
const FAKE_PROVIDER = need('FAKE_PROVIDER');
const WEB_DIR = need('WEB_DIR');
const CHROMIUM = need('CHROMIUM');
const SHOTS = need('SCREENSHOT_DIR');
const LOCAL_KEY = 'browser-test-local-key';
const PROVIDER_KEY = 'sk-ant-browser-test-0123456789';
const MODEL = 'claude-sonnet-4-20250514';
// A name with markup in it must show as text, never as markup.
const AGENT = 'Claude Code <i>dev</i>';

const children = [];
const storeDir = mkdtempSync(join(tmpdir(), 'tollvane-dashboard-browser-'));
// The login switch writes into the configuration folder: a temporary one, never the user's.
const configDir = join(storeDir, 'config');
const env = { ...process.env, TOLLVANE_STORE_DIR: storeDir, LOCAL_API_KEY: LOCAL_KEY, XDG_CONFIG_HOME: configDir, HOME: join(storeDir, 'home') };
delete env.PROXY_PORT;
delete env.PORT;

// Starts a child and resolves with the first match of `pattern` in its standard output.
function start(cmd, args, childEnv, pattern) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let out = '', err = '';
    const timer = setTimeout(() => reject(new Error(`${cmd} did not start:\n${out}\n${err}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) { clearTimeout(timer); resolve({ child, match: m }); }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${cmd} exited with ${code}:\n${out}\n${err}`)); });
  });
}

function readCsv(text) {
  const rows = [[]];
  let cell = '', quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { cell += '"'; i++; } else if (c === '"') quoted = false; else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { rows.at(-1).push(cell); cell = ''; }
    else if (c === '\r' && text[i + 1] === '\n') { rows.at(-1).push(cell); cell = ''; rows.push([]); i++; }
    else cell += c;
  }
  if (!rows.at(-1).length) rows.pop();
  return rows;
}


// ---- Checks that run inside the page ---------------------------------------------------------

// Every visible text whose contrast with what lies behind it is under WCAG AA: 4.5:1, or 3:1 for
// large text (24 px, or 18.66 px bold). Disabled controls are exempt, as WCAG exempts them.
function lowContrastTexts() {
  const rgba = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const lum = (c) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const out = [];
  let lowest = { ratio: Infinity };
  for (const el of document.querySelectorAll('body *')) {
    if (['SCRIPT', 'STYLE', 'OPTION', 'SELECT', 'TEXTAREA'].includes(el.tagName)) continue;
    const text = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data).join('').trim();
    if (!text || !el.getClientRects().length || el.closest('.sprite, [hidden], :disabled')) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility !== 'visible') continue;
    let fg = rgba(cs.color);
    let alpha = 1;
    const layers = [];
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
      const s = getComputedStyle(n);
      alpha *= Number(s.opacity);
      const bg = rgba(s.backgroundColor);
      if (bg && bg[3] > 0) layers.push(bg);
      if (bg && bg[3] >= 1) break;
    }
    let back = [255, 255, 255, 1];
    for (const l of layers.reverse()) back = over(l, back);
    fg = over([fg[0], fg[1], fg[2], fg[3] * alpha], back);
    const [hi, lo] = [lum(fg), lum(back)].sort((a, b) => b - a);
    const ratio = (hi + 0.05) / (lo + 0.05);
    const size = parseFloat(cs.fontSize), bold = Number(cs.fontWeight) >= 700;
    const need = size >= 24 || (size >= 18.66 && bold) ? 3 : 4.5;
    if (ratio < lowest.ratio) lowest = { ratio: Number(ratio.toFixed(2)), size, text: text.slice(0, 30), color: cs.color };
    if (ratio < need) out.push(`${ratio.toFixed(2)}:1 < ${need}:1 at ${size}px: "${text.slice(0, 40)}" (${el.tagName.toLowerCase()}.${el.className}) ${cs.color} on rgb(${back.slice(0, 3).map(Math.round)})`);
  }
  return { bad: out, lowest };
}

const figures = [];
async function checkContrast(page, where) {
  // A toast fading in is not yet the colour it will be read in.
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
  const { bad, lowest } = await page.evaluate(lowContrastTexts);
  assert.deepEqual(bad, [], `text under AA contrast on ${where}`);
  figures.push(`${where}: lowest ${lowest.ratio}:1 ("${lowest.text}", ${lowest.size}px, ${lowest.color})`);
}

// The model cells may wrap only between the parts of a name: every part is on one line.
async function checkModelNames(page, selector, where) {
  const split = await page.evaluate((sel) => {
    const out = [];
    for (const cell of document.querySelectorAll(sel)) {
      for (const node of cell.querySelectorAll('.model-name')) {
        for (const t of node.childNodes) {
          if (t.nodeType !== 3) continue;
          const r = document.createRange();
          r.selectNodeContents(t);
          const lines = new Set([...r.getClientRects()].map((q) => Math.round(q.top)));
          if (lines.size > 1) out.push(`"${t.data}" of ${node.textContent}`);
        }
      }
    }
    return out;
  }, selector);
  assert.deepEqual(split, [], `model names broken inside a part on ${where}`);
}

// A name is shown whole when its element neither clips nor hides any of it.
async function checkWholeName(card, where) {
  const m = await card.locator('.agent-name').evaluate((e) => ({ sw: e.scrollWidth, cw: e.clientWidth, sh: e.scrollHeight, ch: e.clientHeight }));
  assert.ok(m.sw <= m.cw && m.sh <= m.ch, `the agent name is cut on ${where}: ${JSON.stringify(m)}`);
}

async function openConnect(card) {
  if (!(await card.locator('details.connect').evaluate((d) => d.open))) await card.locator('details.connect > summary').click();
}

// The status pill stays on the line of the provider.
async function checkPillInLine(card, where) {
  const [p, q] = await Promise.all([card.locator('.sub .provider').boundingBox(), card.locator('.sub .pill').boundingBox()]);
  assert.ok(Math.abs((p.y + p.height / 2) - (q.y + q.height / 2)) < 4, `the status pill wrapped on ${where}: ${JSON.stringify([p, q])}`);
}

// How the amount fields read what is typed: [typed, saved value, as the message shows it],
// [typed, null, what the field says] for a refusal, or [typed, null, null] for a blank that
// clears an optional amount.
const AMOUNTS = [
  ['0,50', 0.5, '$0.50'], ['1,5', 1.5, '$1.50'], ['7,5', 7.5, '$7.50'], ['0,0002', 0.0002, '$0.0002'],
  ['$12.50', 12.5, '$12.50'], ['.5', 0.5, '$0.50'], ['3', 3, '$3.00'], [' 2.25 ', 2.25, '$2.25'],
  ['1,000', null, 'could mean 1 or 1000'], ['1.000', null, 'could mean 1 or 1000'],
  ['12,500', null, 'could mean 12.5 or 12500'], ['1.000,5', null, 'more than one'], ['1,2,3', null, 'more than one'],
  ['1,000.50', null, 'more than one'], ['lots', null, 'not an amount'], ['', null, 'Enter an amount'],
];
// Budgets and the cap must be above 0; a price may be 0.
const POSITIVE = [['0', null, 'above 0'], ['-4', null, 'above 0']];
const PRICE = [['0', 0, '$0.00'], ['-4', null, '0 or more']];

// Types each form of amount into each amount field of the dashboard and checks what was stored.
async function amountFields(page, api, editId) {
  const dropToasts = () => page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
  const stored = async (path, pick) => pick(await api('GET', path));
  const fields = [
    {
      name: 'the new agent\'s budget', cases: [...AMOUNTS, ...POSITIVE], route: 'agents',
      async enter(typed) {
        await page.click('#new-agent');
        const dlg = page.locator('dialog.modal');
        await dlg.locator('[name=name]').fill(`Amount [${typed.trim()}]`);
        await dlg.locator('[name=provider]').selectOption('openai');
        await dlg.locator('[name=api_key]').fill('sk-amount-0123456789');
        await dlg.locator('[name=limit_usd]').fill(typed);
        await dlg.getByRole('button', { name: 'Create agent' }).click();
        return { scope: dlg, input: dlg.locator('[name=limit_usd]') };
      },
      async saved(typed) {
        const a = (await api('GET', '/agents')).find((x) => x.name === `Amount [${typed.trim()}]`);
        return a ? a.limit_usd : undefined;
      },
      async after(typed, accepted) {
        if (!accepted) { await page.locator('dialog.modal').getByRole('button', { name: 'Cancel' }).click(); return; }
        const a = (await api('GET', '/agents')).find((x) => x.name === `Amount [${typed.trim()}]`);
        await api('DELETE', `/agents/${a.id}`);
      },
      toast: (shown) => `with a budget of ${shown} per month`,
    },
    ...[['limit_usd', 'budget', [...AMOUNTS, ...POSITIVE], (shown) => `saved — budget ${shown} per month`],
      ['max_call_usd', 'most one call may cost', [...AMOUNTS.filter(([t]) => t), ...POSITIVE, ['', null, null]],
        (shown) => `, at most ${shown} a call.`]].map(([member, what, cases, toast]) => ({
      name: `an agent's ${what} when edited`, cases, route: 'agents', toast,
      async enter(typed) {
        const before = await stored(`/agents/${editId}`, (a) => a[member]);
        await page.locator(`article.agent[data-agent-id="${editId}"] [data-action=edit]`).click();
        const dlg = page.locator('dialog.modal');
        // The form shows the amount as it is kept.
        assert.equal(await dlg.locator(`[name=${member}]`).inputValue(), before === null ? '' : String(before));
        await dlg.locator(`[name=${member}]`).fill(typed);
        await dlg.getByRole('button', { name: 'Save changes' }).click();
        return { scope: dlg, input: dlg.locator(`[name=${member}]`), before };
      },
      saved: () => stored(`/agents/${editId}`, (a) => a[member]),
      async after(typed, accepted) {
        if (!accepted) await page.locator('dialog.modal').getByRole('button', { name: 'Cancel' }).click();
      },
    })),
    {
      name: 'the account cap', cases: [...AMOUNTS, ...POSITIVE], route: 'agents',
      async enter(typed) {
        const before = await stored('/settings', (st) => st.global_limit_usd);
        await page.fill('#cap-amount', typed);
        await page.selectOption('#cap-period', 'monthly');
        await page.click('#cap-save');
        return { scope: page.locator('#cap-card'), input: page.locator('#cap-amount'), before };
      },
      saved: () => stored('/settings', (st) => st.global_limit_usd),
      async after() {},
      toast: (shown) => `Account cap set to ${shown} per month.`,
    },
    ...['input', 'output'].map((which) => ({
      name: `a custom ${which} price`, cases: [...AMOUNTS, ...PRICE], route: 'pricing',
      async enter(typed) {
        const before = await stored('/pricing', (p) => (p.custom.find((c) => c.key === 'amount-test') || {})[which]);
        const form = page.locator('#custom-prices form.edit-price').last();
        await form.locator('[name=key]').fill('amount-test');
        await form.locator('[name=input]').fill(which === 'input' ? typed : '0.01');
        await form.locator('[name=output]').fill(which === 'output' ? typed : '0.01');
        await form.getByRole('button', { name: 'Save price' }).click();
        return { scope: form, input: form.locator(`[name=${which}]`), before };
      },
      saved: () => stored('/pricing', (p) => (p.custom.find((c) => c.key === 'amount-test') || {})[which]),
      async after() {},
      toast: (shown) => (which === 'input' ? `Saved amount-test: ${shown} in /` : `/ ${shown} out per 1K tokens.`),
    })),
  ];
  for (const f of fields) {
    await page.click(`a[data-route=${f.route}]`);
    await page.locator(`[data-page=${f.route}]`).waitFor();
    for (const [typed, want, text] of f.cases) {
      const where = `${f.name}, typed "${typed}"`;
      await dropToasts();
      // A save draws the page again: the next case waits for that, not to type into the old one.
      await page.evaluate(() => { document.querySelector('#main > .page').dataset.old = '1'; });
      const { scope, input, before } = await f.enter(typed);
      if (want !== null || text === null) {
        await page.locator('.toast', { hasText: text === null ? 'was saved' : f.toast(text) }).waitFor({ timeout: 5000 }).catch(() => {
          throw new Error(`${where}: no message saying ${f.toast(text)}`);
        });
        assert.equal(await f.saved(typed), want, where);
        await page.locator('#main > .page:not([data-old])').waitFor();
        if (text === null) assert.equal(await page.locator('.toast', { hasText: 'a call' }).count(), 0, where);
      } else {
        const message = scope.locator('.field-error');
        await message.waitFor({ timeout: 5000 }).catch(() => { throw new Error(`${where}: no message at the field`); });
        assert.match(await message.textContent(), new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), where);
        assert.equal(await input.getAttribute('aria-invalid'), 'true', where);
        assert.equal(await input.inputValue(), typed, `${where}: what was typed stays`);
        assert.equal(await f.saved(typed), before, `${where}: nothing was saved`);
        if (typed === '1,000') await scope.screenshot({ path: join(SHOTS, `amount-refused-${f.route}-${f.cases.length}-${fields.indexOf(f)}.png`) });
      }
      await f.after(typed, want !== null || text === null);
    }
  }
  await page.click('a[data-route=agents]');

  // The reading itself, for the forms a field rarely meets.
  const read = await page.evaluate(async (texts) => {
    const { parseAmount } = await import('/js/ui.js');
    return texts.map((t) => parseAmount(t).value ?? null);
  }, ['5,', ',5', '5.', '$ 3', '0,001', '0.125', '1e-6', '2,5e-3', '1e400', '1 000', '+3', '1..5', '0x10', 'Infinity']);
  assert.deepEqual(read, [5, 0.5, 5, 3, 0.001, 0.125, 1e-6, 0.0025, null, null, null, null, null, null]);
}

let browser;
async function main() {
  const t0 = Date.now();
  const step = (what) => { if (process.env.STEP_TIMES) console.log(`${((Date.now() - t0) / 1000).toFixed(1)} s ${what}`); };
  const fake = await start(FAKE_PROVIDER, ['--port', '0'], env, /listening (\d+)/);
  const upstream = `http://127.0.0.1:${fake.match[1]}`;
  const proxy = await start(DASHBOARD_TOOL, ['proxy'], { ...env, TOLLVANE_UPSTREAM_ANTHROPIC: upstream }, /listening (\d+)/);
  const proxyPort = Number(proxy.match[1]);
  // The runtime as the launcher starts it, on a free port of its own choosing.
  const settings = ['--dev-mode=off', '--port=0', '--address=127.0.0.1', '--headless=on', '--cors=on', '--xsrf=on', '--usage-stats=off'];
  const dash = await start(TOLLVANE_BIN, ['--run-dashboard', WEB_DIR, ...settings], { ...env, PROXY_PORT: String(proxyPort) },
    /Dashboard on (http:\/\/127\.0\.0\.1:(\d+))\//);
  const origin = dash.match[1];

  mkdirSync(SHOTS, { recursive: true });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const page = await context.newPage();
  // On Windows the page is first shown as a Linux server would make it, so that one run checks
  // both forms of the connect lines; the platform the server itself names is checked below.
  let servedPlatform = null;
  if (WINDOWS) {
    await page.route('**/api/overview', async (route) => {
      const r = await route.fetch();
      const overview = await r.json();
      servedPlatform = overview.platform;
      await route.fulfill({ response: r, json: { ...overview, platform: 'linux' } });
    });
  }
  const problems = [];
  // The browser logs every refused request; the refusals this test provokes on purpose are 422s
  // and the login switch's failure to write into a file that stands where its folder should be.
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (/Failed to load resource: .* 422 /.test(m.text())) return;
    if (/Failed to load resource: .* 500 /.test(m.text()) && m.location().url.endsWith('/api/autostart')) return;
    problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => { if (!r.url().startsWith(origin + '/')) problems.push(`request off the machine's origin: ${r.url()}`); });

  step('An empty store says what to do next.');
  // ---- An empty store says what to do next.
  await page.goto(origin + '/#agents');
  await page.getByRole('heading', { name: 'No agents yet' }).waitFor();

  step('A failed save keeps what was typed.');
  // ---- A failed save keeps what was typed.
  await page.click('#new-agent');
  let dialog = page.locator('dialog.modal');
  await dialog.locator('[name=name]').fill('Local model');
  await dialog.locator('[name=provider]').selectOption('custom');
  await dialog.locator('[name=limit_usd]').fill('3');
  await dialog.locator('[name=base_url]').fill('ftp://127.0.0.1/v1');
  await dialog.getByRole('button', { name: 'Create agent' }).click();
  await dialog.locator('.form-error').getByText('must begin with http').waitFor();
  assert.equal(await dialog.locator('[name=name]').inputValue(), 'Local model');
  assert.equal(await dialog.locator('[name=base_url]').inputValue(), 'ftp://127.0.0.1/v1');
  await dialog.locator('[name=limit_usd]').fill('lots');
  await dialog.getByRole('button', { name: 'Create agent' }).click();
  await dialog.locator('.field-error').getByText('not an amount').waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('heading', { name: 'No agents yet' }).waitFor();

  step('Create an agent.');
  // ---- Create an agent.
  await page.click('#new-agent');
  dialog = page.locator('dialog.modal');
  await dialog.locator('[name=name]').fill(AGENT);
  await dialog.locator('[name=provider]').selectOption('anthropic');
  await dialog.locator('[name=api_key]').fill(PROVIDER_KEY);
  await dialog.locator('[name=limit_usd]').fill('5');
  await dialog.locator('[name=period]').selectOption('daily');
  // A new agent never goes over its budget unless the person says otherwise.
  assert.equal(await dialog.locator('[name=hard_limit]').isChecked(), true);
  assert.equal(await dialog.locator('[name=max_call_usd]').inputValue(), '');
  assert.equal((await dialog.locator('#allowed-models').textContent()).trim(), 'Every model');
  await dialog.getByRole('button', { name: 'Create agent' }).click();
  await page.locator('article.agent', { hasText: 'Claude Code' }).waitFor();
  const agentId = await page.locator('article.agent', { hasText: 'Claude Code' }).getAttribute('data-agent-id');
  const card = page.locator(`article.agent[data-agent-id="${agentId}"]`);
  assert.equal(await card.locator('.agent-name').textContent(), AGENT);
  assert.equal(await card.locator('.agent-name i').count(), 0);
  assert.match(agentId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.equal((await card.locator('.key-mask').textContent()).trim(), 'sk-a\u20266789');
  assert.ok(!(await page.content()).includes(PROVIDER_KEY), 'the provider key is in the page');
  assert.equal((await card.locator('.last-seen').textContent()).trim(), 'Never');
  assert.equal((await card.locator('.requests').textContent()).trim(), '0');
  assert.match(await card.locator('.spend-line').textContent(), /\$0\.00 of \$5\.00 per day/);
  assert.equal((await card.locator('.avatar').textContent()), 'CC');

  step('The connect lines of an Anthropic agent:');
  // ---- The connect lines of an Anthropic agent: Claude Code's and the Anthropic SDK's only.
  const tabIds = (c) => c.locator('[role=tab]').evaluateAll((ts) => ts.map((t) => t.dataset.tab));
  assert.deepEqual(await tabIds(card), ['claude', 'anthropic-sdk']);
  await card.locator('[data-tab=claude]').click();
  const lines = (await card.locator('.snippet pre').first().textContent()).trim();
  const base = `http://127.0.0.1:${proxyPort}/proxy/${agentId}`;
  assert.equal(lines, `export ANTHROPIC_BASE_URL=${base}\nexport ANTHROPIC_API_KEY=${LOCAL_KEY}`);
  await card.locator('.snippet .copy').first().click();
  await card.locator('.snippet .copy.done').first().waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), lines);
  await card.locator('[data-tab=anthropic-sdk]').click();
  assert.equal((await card.locator('.snippet pre').first().textContent()).trim(), base);

  step('The tabs as the keyboard knows them: one');
  // ---- The tabs as the keyboard knows them: one stop in the Tab order, the arrows, Home and End
  // move and show; each tab names the panel it controls, and the panel its tab.
  const tabState = () => card.evaluate((c) => {
    const tabs = [...c.querySelectorAll('[role=tab]')];
    const panel = c.querySelector('[role=tabpanel]');
    return {
      selected: tabs.filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => t.dataset.tab),
      focused: document.activeElement.dataset.tab || document.activeElement.getAttribute('role'),
      stops: tabs.filter((t) => t.tabIndex === 0).map((t) => t.dataset.tab),
      controls: tabs.every((t) => t.getAttribute('aria-controls') === panel.id && panel.id),
      labelledBy: panel.getAttribute('aria-labelledby') === tabs.find((t) => t.getAttribute('aria-selected') === 'true').id,
      shows: panel.textContent,
    };
  });
  await card.locator('[data-tab=claude]').click();
  for (const [key, want] of [['ArrowRight', 'anthropic-sdk'], ['ArrowRight', 'claude'], ['ArrowLeft', 'anthropic-sdk'],
    ['Home', 'claude'], ['End', 'anthropic-sdk'], ['ArrowLeft', 'claude']]) {
    await page.keyboard.press(key);
    const st = await tabState();
    assert.deepEqual([st.selected, st.focused, st.stops], [[want], want, [want]], `after ${key}`);
    assert.ok(st.controls && st.labelledBy, `tab and panel name each other after ${key}`);
    assert.equal(st.shows.includes('ANTHROPIC_BASE_URL'), true);
  }
  await page.keyboard.press('Tab');
  assert.equal((await tabState()).focused, 'tabpanel');

  step('A proxied call made with exactly those l');
  // ---- A proxied call made with exactly those lines.
  const baseUrl = lines.match(/ANTHROPIC_BASE_URL=(\S+)/)[1];
  const apiKey = lines.match(/ANTHROPIC_API_KEY=(\S+)/)[1];
  const res = await fetch(`${baseUrl}/v1/messages`, {
    method: 'POST',
    headers: { 'x-api-key': apiKey, 'anthropic-version': '2023-06-01', 'content-type': 'application/json' },
    body: JSON.stringify({ model: MODEL, max_tokens: 64, messages: [{ role: 'user', content: 'Hello' }] }),
  });
  const answer = await res.text();
  assert.equal(res.status, 200, answer);

  await page.reload();
  await card.waitFor();
  assert.equal((await card.locator('.requests').textContent()).trim(), '1');
  assert.equal((await card.locator('.last-seen').textContent()).trim(), 'just now');
  const spent = (await card.locator('.spent').textContent()).trim();
  assert.notEqual(spent, '$0.00', 'the card shows the charge');
  assert.match(await page.locator('#requests-today').textContent(), /^1$/);

  step('The account cap.');
  // ---- The account cap.
  await page.fill('#cap-amount', '20');
  await page.selectOption('#cap-period', 'weekly');
  await page.click('#cap-save');
  await page.locator('#cap-spend', { hasText: 'of $20.00 per week' }).waitFor();
  const cap = await (await fetch(origin + '/api/settings')).json();
  assert.equal(cap.global_limit_usd, 20);
  assert.equal(cap.global_period, 'weekly');
  await page.fill('#cap-amount', '-4');
  await page.click('#cap-save');
  await page.locator('#cap-card .field-error', { hasText: 'above 0' }).waitFor();
  assert.equal(await page.inputValue('#cap-amount'), '-4');

  await page.screenshot({ path: join(SHOTS, 'desktop-agents.png'), fullPage: true });

  step('Pause and resume from the card.');
  // ---- Pause and resume from the card.
  await card.locator('[data-action=pause]').click();
  await card.locator('.pill.paused').waitFor();
  await page.click('#resume-all');
  await card.locator('.pill.active').waitFor();

  step('The budget rules in the agent form.');
  // ---- The budget rules in the agent form: the hard limit, the most one call may cost, and the
  // allowed models as chips, offered from the models seen in the log.
  const agentRecord = async () => (await fetch(`${origin}/api/agents/${agentId}`)).json();
  let rec = await agentRecord();
  assert.equal(rec.hard_limit, true);
  assert.equal(rec.max_call_usd, null);
  assert.equal(rec.allowed_models, null);
  assert.match(await card.locator('.agent-rules').textContent(), /^Never goes over the budget$/);
  await card.locator('[data-action=edit]').click();
  dialog = page.locator('dialog.modal');
  assert.equal(await dialog.locator('[name=hard_limit]').isChecked(), true);
  await dialog.locator(`.chip.offer[data-model="${MODEL}"]`).click();
  await dialog.locator('#allowed-models .chip[data-model]').first().waitFor();
  await dialog.locator('[name=allowed_model]').fill('claude-opus-4*');
  await dialog.locator('[name=allowed_model]').press('Enter');
  // A name still in the box when the form is sent is added too.
  await dialog.locator('[name=allowed_model]').fill('claude-haiku-4');
  await dialog.locator(`#allowed-models .chip[data-model="claude-opus-4*"] .chip-x`).click();
  await dialog.locator('[name=allowed_model]').press('Enter');
  await dialog.locator('[name=allowed_model]').fill('claude-sonnet-4*');
  await dialog.locator('[name=hard_limit]').uncheck();
  for (const [bad, says] of [['lots', 'not an amount'], ['0', 'above 0'], ['-1', 'above 0']]) {
    await dialog.locator('[name=max_call_usd]').fill(bad);
    await dialog.getByRole('button', { name: 'Save changes' }).click();
    await dialog.locator('.field:has([name=max_call_usd]) .field-error').getByText(says).waitFor();
    assert.equal(await dialog.locator('[name=max_call_usd]').inputValue(), bad);
    assert.ok(await dialog.locator('[name=max_call_usd]').evaluate((e) => e.classList.contains('invalid')));
  }
  await dialog.locator('[name=max_call_usd]').fill('0.5');
  await dialog.screenshot({ path: join(SHOTS, 'agent-form-rules.png') });
  await dialog.getByRole('button', { name: 'Save changes' }).click();
  await dialog.waitFor({ state: 'detached' });
  rec = await agentRecord();
  assert.equal(rec.hard_limit, false);
  assert.equal(rec.max_call_usd, 0.5);
  assert.deepEqual(rec.allowed_models, [MODEL, 'claude-haiku-4', 'claude-sonnet-4*']);
  await card.locator('.agent-rules', { hasText: 'At most $0.50 a call' }).waitFor();
  assert.equal(await card.locator('.agent-rules').textContent(),
    `At most $0.50 a call · Models: ${MODEL}, claude-haiku-4, claude-sonnet-4*`);

  // Reopened, the form shows what was saved; emptied, it allows every model and no ceiling again.
  await card.locator('[data-action=edit]').click();
  dialog = page.locator('dialog.modal');
  assert.equal(await dialog.locator('[name=hard_limit]').isChecked(), false);
  assert.equal(await dialog.locator('[name=max_call_usd]').inputValue(), '0.5');
  assert.deepEqual(await dialog.locator('#allowed-models .chip').evaluateAll((cs) => cs.map((c) => c.dataset.model)),
    [MODEL, 'claude-haiku-4', 'claude-sonnet-4*']);
  for (let n = 3; n > 0; n -= 1) await dialog.locator('#allowed-models .chip-x').first().click();
  await dialog.locator('[name=max_call_usd]').fill('');
  await dialog.locator('[name=hard_limit]').check();
  await dialog.getByRole('button', { name: 'Save changes' }).click();
  await dialog.waitFor({ state: 'detached' });
  rec = await agentRecord();
  assert.equal(rec.hard_limit, true);
  assert.equal(rec.max_call_usd, null);
  assert.equal(rec.allowed_models, null);

  step('The card of an agent with nothing in flight.');
  // ---- The card of an agent with nothing in flight and an untrimmed last call: no held line,
  // no trimmed line, and what is left is the budget less the spend.
  await page.reload();
  await card.waitFor();
  assert.equal(await card.locator('.held').count(), 0);
  assert.equal(await card.locator('.notice.trimmed').count(), 0);
  const spentNow = (await agentRecord()).spent_usd;
  assert.match(await card.locator('.bar-legend .left').textContent(), new RegExp(`^\\$${(5 - spentNow).toFixed(2)} left$`));

  step('The account cap never goes over when asked.');
  // ---- The account cap's own switch.
  assert.equal(await page.locator('#cap-hard').isChecked(), false);
  await page.locator('#cap-hard').check();
  await page.click('#cap-save');
  await page.waitForFunction(async () => (await (await fetch('/api/settings')).json()).hard_limit === true);
  await page.reload();
  assert.equal(await page.locator('#cap-hard').isChecked(), true);

  step('More agents, one per kind of connect lin');
  // ---- More agents, one per kind of connect lines and of card.
  const token = await page.locator('meta[name=xsrf-token]').getAttribute('content');
  const api = async (method, path, body) => {
    const r = await fetch(origin + '/api' + path, {
      method, headers: { 'X-XSRF-Token': token, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const text = await r.text();
    assert.ok(r.ok, `${method} ${path}: ${r.status} ${text}`);
    return JSON.parse(text);
  };
  const LONG_NAME = 'Claude Code — laptop, main repository (work)';
  const made = {};
  for (const a of [
    { name: 'Aider (never connected)', provider: 'openai', api_key: 'sk-aider-0123456789', limit_usd: 10, period: 'monthly' },
    { name: 'DeepSeek reviewer', provider: 'deepseek', api_key: 'sk-deepseek-0123456789', limit_usd: 3, period: 'weekly' },
    { name: 'Local gateway', provider: 'custom', api_key: '', limit_usd: 2, period: 'daily', base_url: 'https://llm-gateway.internal.example-company.com/v1' },
    { name: LONG_NAME, provider: 'anthropic', api_key: 'sk-ant-long-0123456789', limit_usd: 50, period: 'monthly' },
  ]) made[a.name] = await api('POST', '/agents', a);
  await api('PUT', `/agents/${made['DeepSeek reviewer'].id}`, { status: 'paused' });
  await api('PUT', `/agents/${made['Local gateway'].id}`, { status: 'limit_reached' });
  await page.reload();
  const cardOf = (name) => page.locator(`article.agent[data-agent-id="${made[name].id}"]`);
  await cardOf(LONG_NAME).waitFor();

  // Initials come from the letters and digits of the first two words.
  for (const [name, want] of [['Aider (never connected)', 'AN'], ['DeepSeek reviewer', 'DR'], ['Local gateway', 'LG'], [LONG_NAME, 'CC']]) {
    assert.equal(await cardOf(name).locator('.avatar').textContent(), want, name);
  }
  const initials = await page.evaluate(async () => {
    const { initials } = await import('/js/ui.js');
    return ['(x)', '— ?', 'été 2', 'claude', '42', '  a-b  c ', '日本 語'].map(initials);
  });
  assert.deepEqual(initials, ['X', '?', 'É2', 'CL', '42', 'AB', '日語']);

  // Only Anthropic agents get the Claude Code lines; the others get Codex on the Responses wire API.
  const panelTexts = async (c) => {
    const out = {};
    for (const id of await tabIds(c)) {
      await c.locator(`[data-tab="${id}"]`).click();
      out[id] = await c.locator('[role=tabpanel] pre').allTextContents();
    }
    return out;
  };
  assert.deepEqual(await tabIds(cardOf(LONG_NAME)), ['claude', 'anthropic-sdk']);
  for (const [name, model] of [['Aider (never connected)', null], ['DeepSeek reviewer', 'deepseek-chat'], ['Local gateway', 'your-model']]) {
    const c = cardOf(name);
    await openConnect(c);
    assert.deepEqual(await tabIds(c), ['openai', 'codex'], name);
    const texts = await panelTexts(c);
    assert.ok(!JSON.stringify(texts).includes('ANTHROPIC'), `${name} offers Anthropic lines`);
    const [config, keyLine] = texts.codex;
    const agentBase = `http://127.0.0.1:${proxyPort}/proxy/${made[name].id}`;
    assert.match(config, /^wire_api = "responses"$/m, name);
    assert.doesNotMatch(config, /"chat"/, name);
    assert.match(config, new RegExp(`^base_url = "${agentBase}/v1"$`, 'm'), name);
    assert.match(config, /^model_provider = "tollvane"$/m);
    if (model) assert.match(config, new RegExp(`^model = "${model}"$`, 'm'), name);
    else assert.doesNotMatch(config, /^model = /m, name);
    assert.equal(keyLine, `export TOLLVANE_API_KEY=${LOCAL_KEY}`);
    assert.deepEqual(texts.openai, [`${agentBase}/v1`, `export OPENAI_BASE_URL=${agentBase}/v1\nexport OPENAI_API_KEY=${LOCAL_KEY}`]);
  }

  step('Names, pills and contrast at 1440 px.');
  // ---- Names, pills and contrast at 1440 px.
  await page.setViewportSize({ width: 1440, height: 900 });
  await checkWholeName(cardOf(LONG_NAME), 'a 1440 px screen');
  assert.equal(await cardOf(LONG_NAME).locator('.agent-name').textContent(), LONG_NAME);
  await checkPillInLine(cardOf('Local gateway'), 'a 1440 px screen');
  await checkContrast(page, 'the agents page');
  // Every budget bar has a name of its own.
  const bars = await page.getByRole('progressbar').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
  assert.equal(bars.length, 6);
  assert.ok(bars.every((l) => l && l.length > 5), JSON.stringify(bars));
  await page.getByRole('progressbar', { name: `Budget of ${LONG_NAME} used` }).waitFor();
  await page.getByRole('progressbar', { name: 'Account cap used' }).waitFor();
  await page.screenshot({ path: join(SHOTS, 'wide-agents.png'), fullPage: true });
  await page.click('#new-agent');
  await page.locator('dialog.modal').waitFor();
  await checkContrast(page, 'the new-agent dialog');
  await page.locator('dialog.modal').getByRole('button', { name: 'Cancel' }).click();

  step("The logo is the tray's mark: the browser");
  // ---- The logo is the tray's mark: the browser's rendering of it and the tray's own drawing
  // agree pixel for pixel but for edge smoothing.
  assert.equal(await page.locator('.brand-mark').getAttribute('src'), 'favicon.svg');
  assert.equal(await page.locator('link[rel=icon]').getAttribute('href'), 'favicon.svg');
  assert.ok(await page.locator('.brand-mark').evaluate((i) => i.complete && i.naturalWidth > 0));
  if (TRAY_MARK_PNG) {
    const MARK = 360;  // 10 px per unit of the mark's grid, where the tray's whole-pixel widths are exact
    const trayPng = join(storeDir, 'tray-mark.png');
    execFileSync(TRAY_MARK_PNG, [String(MARK), trayPng]);
    const markDiff = await page.evaluate(async ({ png, size }) => {
      const svg = (await (await fetch('/favicon.svg')).text()).replace('<svg ', `<svg width="${size}" height="${size}" `);
      const load = (src) => new Promise((resolve, reject) => {
        const img = new Image();
        img.onload = () => resolve(img);
        img.onerror = () => reject(new Error(`cannot load ${src.slice(0, 40)}`));
        img.src = src;
      });
      const pixels = (img) => {
        const c = document.createElement('canvas');
        c.width = c.height = size;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0, size, size);
        return g.getImageData(0, 0, size, size).data;
      };
      const a = pixels(await load('data:image/svg+xml;base64,' + btoa(svg)));
      const b = pixels(await load('data:image/png;base64,' + png));
      let off = 0, opaque = 0;
      for (let i = 0; i < a.length; i += 4) {
        let d = Math.abs(a[i + 3] - b[i + 3]);
        for (let k = 0; k < 3; k++) d = Math.max(d, Math.abs(a[i + k] * a[i + 3] - b[i + k] * b[i + 3]) / 255);
        if (d > 48) off++;
        if (b[i + 3] > 0) opaque++;
      }
      return { off: off / (size * size), opaque: opaque / (size * size) };
    }, { png: readFileSync(trayPng).toString('base64'), size: MARK });
    assert.ok(markDiff.opaque > 0.3, `the tray mark covers ${markDiff.opaque}`);
    assert.ok(markDiff.off < 0.005, `the logo differs from the tray mark in ${(markDiff.off * 100).toFixed(2)} % of its pixels`);
    figures.push(`logo against the tray mark at ${MARK} px: ${(markDiff.off * 100).toFixed(3)} % of pixels differ`);
  }

  step('The login switch writes and removes the ');
  // ---- The login switch writes and removes the entry the desktop reads at login: the autostart
  // file on Linux, the Run value of the registry on Windows.
  const entry = join(configDir, 'autostart', 'tollvane.desktop');
  const RUN = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
  const entryText = () => {
    if (!WINDOWS) return existsSync(entry) ? readFileSync(entry, 'utf8') : '';
    try {
      return execFileSync(WINE, ['reg', 'query', RUN, '/v', 'Tollvane'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      return '';  // reg fails when there is no such value
    }
  };
  if (WINDOWS) {
    try { execFileSync(WINE, ['reg', 'delete', RUN, '/v', 'Tollvane', '/f'], { stdio: 'ignore' }); } catch { /* none yet */ }
  }
  const sw = page.getByRole('switch', { name: 'Start Tollvane when I log in' });
  await page.locator('#autostart:not([disabled])').waitFor();
  assert.equal(await sw.isChecked(), false);
  assert.equal(entryText(), '');
  await sw.click();
  await page.locator('#autostart-detail', { hasText: WINDOWS ? 'CurrentVersion\\Run' : entry }).waitFor();
  assert.equal(await sw.isChecked(), true);
  assert.match(entryText(), WINDOWS ? /Tollvane\s+REG_SZ\s+"[^"]*tollvane\.exe"/i
    : new RegExp(`^Exec="${realpathSync(TOLLVANE_BIN).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}"$`, 'm'));
  await checkContrast(page, 'the agents page with the login switch on');
  await page.reload();
  await page.locator('#autostart:not([disabled])').waitFor();
  assert.equal(await sw.isChecked(), true);
  await sw.click();
  await page.locator('#autostart-detail', { hasText: 'Off' }).waitFor();
  assert.equal(entryText(), '');
  if (!WINDOWS) {
    // A failure is shown, and the switch stays where the entry is.
    rmSync(join(configDir, 'autostart'), { recursive: true, force: true });
    writeFileSync(join(configDir, 'autostart'), 'a file where the folder should be');
    await sw.click();
    await page.locator('#autostart-card .form-error').waitFor();
    assert.equal(await sw.isChecked(), false);
    rmSync(join(configDir, 'autostart'));
  }

  step("On Windows the lines are PowerShell's: t");
  // ---- On Windows the lines are PowerShell's: the page as it is when the server says so.
  if (WINDOWS) {
    assert.equal(servedPlatform, 'windows');
    await page.unroute('**/api/overview');
  }
  await page.route('**/api/overview', async (route) => {
    const r = await route.fetch();
    await route.fulfill({ response: r, json: { ...(await r.json()), platform: 'windows' } });
  });
  await page.reload();
  await card.waitFor();
  await openConnect(card);
  const winClaude = (await panelTexts(card)).claude;
  assert.deepEqual(winClaude, [`$env:ANTHROPIC_BASE_URL = "${base}"\n$env:ANTHROPIC_API_KEY = "${LOCAL_KEY}"`]);
  await card.locator('[data-tab=claude]').click();
  assert.equal(await card.locator('[role=tabpanel] .snippet .label').first().textContent(), 'PowerShell');
  const winCodex = (await panelTexts(cardOf('Aider (never connected)'))).codex;
  assert.match(winCodex[0], /^# %USERPROFILE%\\\.codex\\config\.toml$/m);
  assert.equal(winCodex[1], `$env:TOLLVANE_API_KEY = "${LOCAL_KEY}"`);
  await page.unroute('**/api/overview');
  // Values that a shell would misread are quoted for it.
  const quoted = await page.evaluate(async () => {
    const { envLines } = await import('/js/agents.js');
    const vars = [['K', 'a$b"c`d'], ['Q', "it's x"]];
    return [envLines(vars, 'windows'), envLines(vars, 'linux')];
  });
  assert.deepEqual(quoted, ['$env:K = "a`$b`"c``d"\n$env:Q = "it\'s x"', 'export K=\'a$b"c`d\'\nexport Q=\'it\'\\\'\'s x\'']);
  await page.setViewportSize({ width: 1360, height: 900 });
  await page.reload();
  await card.waitFor();

  step("Pricing: the model's row, then a custom ");
  // ---- Pricing: the model's row, then a custom price.
  await page.click('a[data-route=pricing]');
  const row = page.locator(`#models-table tr[data-model="${MODEL}"]`);
  await row.waitFor();
  assert.equal(await row.getAttribute('data-source'), 'default');
  assert.match(await row.locator('.billed-by').textContent(), /claude-sonnet-4/);
  await row.locator('[data-action=set-price]').click();
  const editor = page.locator(`#models-table tr.editing[data-model="${MODEL}"]`);
  assert.equal(await editor.locator('[name=key]').inputValue(), 'claude-sonnet-4');
  await editor.locator('[name=input]').fill('abc');
  await editor.locator('[name=output]').fill('0.02');
  await editor.getByRole('button', { name: 'Save price' }).click();
  await editor.locator('.field-error').waitFor();
  assert.equal(await editor.locator('[name=output]').inputValue(), '0.02');
  await editor.locator('[name=input]').fill('0.001');
  await editor.getByRole('button', { name: 'Save price' }).click();
  await page.locator(`#models-table tr[data-model="${MODEL}"][data-source="custom"]`).waitFor();
  await page.locator('#custom-prices tr[data-key="claude-sonnet-4"]').waitFor();
  await page.screenshot({ path: join(SHOTS, 'desktop-pricing.png'), fullPage: true });

  step('History and the CSV export.');
  // ---- History and the CSV export.
  await page.click('a[data-route=history]');
  await page.locator('#log-table tbody tr').first().waitFor();
  assert.equal(await page.locator('#log-table tbody tr').count(), 1);
  assert.match(await page.locator('#log-table tbody tr').first().textContent(), new RegExp(MODEL));
  await page.locator('#spend-chart canvas').waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-csv')]);
  assert.match(download.suggestedFilename(), /^tollvane-requests-\d{8}-\d{6}\.csv$/);
  const csv = readCsv(readFileSync(await download.path(), 'utf8'));
  assert.equal(csv.length, 2);
  const col = Object.fromEntries(csv[0].map((name, i) => [name, i]));
  assert.equal(csv[1][col.agent_id], agentId);
  assert.equal(csv[1][col.agent_name], AGENT);
  assert.equal(csv[1][col.model], MODEL);
  assert.equal(csv[1][col.status], 'success');
  assert.equal(csv[1][col.input_tokens], '12');
  assert.equal(csv[1][col.output_tokens], '34');
  assert.ok(Number(csv[1][col.cost_usd]) > 0);
  await page.screenshot({ path: join(SHOTS, 'desktop-history.png'), fullPage: true });

  step('A second call, with a long model name th');
  // ---- A second call, with a long model name that no price row knows (so it is billed by the
  // fallback and the pricing page warns).
  const LONG_MODEL = 'claude-experimental-sonnet-preview-20250930-extended-context-1m';
  const res2 = await fetch(`${baseUrl}/v1/messages`, {
    method: 'POST',
    headers: { 'x-api-key': apiKey, 'anthropic-version': '2023-06-01', 'content-type': 'application/json' },
    body: JSON.stringify({ model: LONG_MODEL, max_tokens: 64, messages: [{ role: 'user', content: 'Hello' }] }),
  });
  assert.equal(res2.status, 200, await res2.text());

  step('Each page at 1440 px and at 390 px: noth');
  // ---- Each page at 1440 px and at 390 px: nothing wider than the screen, model names broken
  // only between their parts, every text at AA contrast.
  for (const [width, height, name] of [[1440, 900, 'wide'], [390, 844, 'narrow']]) {
    await page.setViewportSize({ width, height });
    for (const route of ['agents', 'pricing', 'history']) {
      await page.click(`a[data-route=${route}]`);
      await page.locator(`[data-page=${route}]`).waitFor();
      await page.reload();
      await page.locator(`[data-page=${route}]`).waitFor();
      if (route === 'history') await page.locator('#model-spend td.model', { hasText: LONG_MODEL }).waitFor();
      await page.waitForTimeout(300);  // let the chart follow the new width
      const scroll = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(scroll <= width, `${route} is ${scroll}px wide on a ${width}px screen`);
      await checkModelNames(page, 'td.model', `${route} at ${width} px`);
      await checkContrast(page, `${route} at ${width} px`);
      if (route === 'history' && width === 390) {
        const cell = page.locator('#model-spend td.model', { hasText: LONG_MODEL });
        assert.ok((await cell.evaluate((td) => td.getClientRects()[0].height)) > 30, 'the long model name wraps at 390 px');
        await page.locator('#model-spend').screenshot({ path: join(SHOTS, `${name}-spend-by-model.png`) });
      }
      if (route === 'agents') {
        await checkWholeName(cardOf(LONG_NAME), `${width} px`);
        await checkPillInLine(cardOf('Local gateway'), `${width} px`);
      }
      await page.screenshot({ path: join(SHOTS, `${name}-${route}.png`), fullPage: true });
    }
    // Close-ups, as a full narrow page is too tall to read at a glance.
    await page.click('a[data-route=agents]');
    await cardOf('Local gateway').screenshot({ path: join(SHOTS, `${name}-custom-card.png`) });
    await cardOf(LONG_NAME).screenshot({ path: join(SHOTS, `${name}-long-name-card.png`) });
  }
  await page.setViewportSize({ width: 1360, height: 900 });

  step('The management key card.');
  // ---- The management key card: hidden until asked for, copied whole, and it is the key the
  // proxy's management API takes to change an agent, where the local key of the connect lines is
  // refused.
  await page.click('a[data-route=agents]');
  const mkey = (await api('GET', '/management-key')).key;
  await page.locator('#management-key-copy:not([disabled])').waitFor();
  assert.ok(!(await page.content()).includes(mkey), 'the management key is on the page unasked');
  await page.click('#management-key-copy');
  await page.locator('.toast', { hasText: 'Management key copied.' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), mkey);
  await page.click('#management-key-show');
  assert.equal(await page.locator('#management-key').textContent(), mkey);
  await page.locator('#management-key-card').screenshot({ path: join(SHOTS, 'management-key-card.png') });
  for (const [key, status] of [[LOCAL_KEY, 403], [mkey, 200]]) {
    const r = await fetch(`http://127.0.0.1:${proxyPort}/agents/${made['DeepSeek reviewer'].id}`, {
      method: 'PUT', headers: { 'x-api-key': key, 'content-type': 'application/json' }, body: JSON.stringify({ limit_usd: 4 }),
    });
    assert.equal(r.status, status, await r.text());
  }
  await page.click('#management-key-show');
  assert.ok(!(await page.content()).includes(mkey), 'Hide leaves the key on the page');

  step('Every amount field keeps the number typed.');
  // ---- Every amount field keeps the number typed: a comma is a decimal mark where it can only
  // be one, what could mean two numbers is refused at the field, and the success message says
  // the amount that was saved.
  await amountFields(page, api, made['Aider (never connected)'].id);

  step('Delete the agent; its history stays.');
  // ---- Delete the agent; its history stays.
  await page.click('a[data-route=agents]');
  await card.locator('[data-action=delete]').click();
  await page.locator('dialog.modal').getByRole('button', { name: 'Delete agent' }).click();
  await card.waitFor({ state: 'detached' });
  const logs = await (await fetch(origin + '/api/logs')).json();
  assert.equal(logs.total, 2);

  step('Calls charged an estimate are named beside the unmetered ones.');
  // ---- Calls whose usage never arrived are charged an estimate; the pricing page names their
  // models in the banner about calls not charged what they cost.
  await page.click('a[data-route=pricing]');
  await page.locator('[data-page=pricing]').waitFor();
  assert.equal(await page.locator('#unmetered-banner').count(), 0);
  execFileSync(DASHBOARD_TOOL, ['record', agentId, 'gpt-4o-cut-short', '120', '40', 'estimated'], { env });
  await page.reload();
  await page.locator('#unmetered-banner .estimated code', { hasText: 'gpt-4o-cut-short' }).waitFor();
  assert.equal(await page.locator('#unmetered-banner .unmetered').count(), 0);
  assert.match(await page.locator('#unmetered-banner').textContent(), /charged an estimate/);
  await checkContrast(page, 'pricing with the estimate banner');

  step('A call in flight holds, then a call trimmed to what is left.');
  // ---- A call in flight: what the proxy holds for it shows on the card beside spent and left,
  // and goes when the call ends. Then a call the budget affords only in part: its maximum output
  // is lowered to fit, and the card says so.
  await page.click('a[data-route=agents]');
  const flight = await api('POST', '/agents', { name: 'In flight', provider: 'anthropic', api_key: 'sk-ant-flight-0123456789', limit_usd: 2, period: 'total', hard_limit: true });
  const flightCard = page.locator(`article.agent[data-agent-id="${flight.id}"]`);
  const ask = (maxTokens) => fetch(`http://127.0.0.1:${proxyPort}/proxy/${flight.id}/v1/messages`, {
    method: 'POST',
    headers: { 'x-api-key': LOCAL_KEY, 'anthropic-version': '2023-06-01', 'content-type': 'application/json' },
    body: JSON.stringify({ model: MODEL, max_tokens: maxTokens, messages: [{ role: 'user', content: 'Hello' }] }),
  });
  const standIn = (what, body) => fetch(`${upstream}/_stand_in/${what}`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body ?? {}),
  });
  const shownUsd = (x) => page.evaluate(async (v) => (await import('/js/ui.js')).usd(v), x);
  await standIn('script', { path: '/v1/messages', reply: { kind: 'messages_json', hold_before_head: true } });
  const pending = ask(1000);
  for (const until = Date.now() + 30000; (await (await fetch(`${upstream}/_stand_in/state`)).json()).held === 0;) {
    assert.ok(Date.now() < until, 'the call never reached the stand-in');
    await new Promise((r) => setTimeout(r, 25));
  }
  const heldUsd = (await (await fetch(origin + '/api/overview')).json()).agents.find((a) => a.id === flight.id).held_usd;
  assert.ok(heldUsd > 0, `held ${heldUsd}`);
  await page.reload();
  await flightCard.locator('.held').waitFor();
  assert.equal(await flightCard.locator('.held').textContent(), `${await shownUsd(heldUsd)} held by calls in flight`);
  assert.equal(await flightCard.locator('.bar-legend .left').textContent(), `${await shownUsd(2 - heldUsd)} left`);
  await flightCard.screenshot({ path: join(SHOTS, 'agent-card-held.png') });
  await standIn('release');
  assert.equal((await pending).status, 200);
  await page.reload();
  await flightCard.waitFor();
  assert.equal(await flightCard.locator('.held').count(), 0);

  // Two cents left affords some 1,300 output tokens at $0.015 per 1,000: a call asking for 4,096
  // is lowered to fit.
  const flightSpent = (await api('GET', `/agents/${flight.id}`)).spent_usd;
  await api('PUT', `/agents/${flight.id}`, { limit_usd: flightSpent + 0.02 });
  const trimmedCall = await ask(4096);
  assert.equal(trimmedCall.status, 200, await trimmedCall.text());
  const trimmedTo = Number(trimmedCall.headers.get('x-tollvane-output-trimmed'));
  assert.ok(trimmedTo >= 256 && trimmedTo < 4096, `trimmed to ${trimmedTo}`);
  await page.reload();
  await flightCard.locator('.notice.trimmed').waitFor();
  assert.equal(await flightCard.locator('.notice.trimmed').textContent(),
    `The last call's answer was held to ${trimmedTo.toLocaleString('en-US')} tokens to stay within what was left.`);
  await flightCard.screenshot({ path: join(SHOTS, 'agent-card-trimmed.png') });

  assert.deepEqual(problems, []);
  console.log(figures.join('\n'));  // contrast and logo figures, for the record
  console.log(`dashboard browser test passed; screenshots in ${SHOTS}`);
}

try {
  await main();
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  rmSync(storeDir, { recursive: true, force: true });
}
