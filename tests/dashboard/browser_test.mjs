// The dashboard in a real browser, against the real executable's dashboard runtime, a real Proxy
// API and the loopback provider stand-in, on a temporary store:
//   create an agent, make a proxied call with the lines from its card, see its spend and last
//   activity change; set the account cap; save a custom price and see the model's row change;
//   export the log as CSV; keep what was typed when a save fails; take screenshots.
// Every request the page makes must stay on the dashboard's own origin.
//
// Environment (set by CTest): TOLLVANE_BIN, DASHBOARD_TOOL, FAKE_PROVIDER, WEB_DIR, CHROMIUM,
// SCREENSHOT_DIR.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const TOLLVANE_BIN = need('TOLLVANE_BIN');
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
const env = { ...process.env, TOLLVANE_STORE_DIR: storeDir, LOCAL_API_KEY: LOCAL_KEY };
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

let browser;
async function main() {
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
  const problems = [];
  // The browser logs every refused request; the refusals this test provokes on purpose are 422s.
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource: .* 422 /.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => { if (!r.url().startsWith(origin + '/')) problems.push(`request off the machine's origin: ${r.url()}`); });

  // ---- An empty store says what to do next.
  await page.goto(origin + '/#agents');
  await page.getByRole('heading', { name: 'No agents yet' }).waitFor();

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
  await dialog.locator('.form-error').getByText('dollar amount above 0').waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('heading', { name: 'No agents yet' }).waitFor();

  // ---- Create an agent.
  await page.click('#new-agent');
  dialog = page.locator('dialog.modal');
  await dialog.locator('[name=name]').fill(AGENT);
  await dialog.locator('[name=provider]').selectOption('anthropic');
  await dialog.locator('[name=api_key]').fill(PROVIDER_KEY);
  await dialog.locator('[name=limit_usd]').fill('5');
  await dialog.locator('[name=period]').selectOption('daily');
  await dialog.getByRole('button', { name: 'Create agent' }).click();
  const card = page.locator('article.agent', { hasText: 'Claude Code' });
  await card.waitFor();
  assert.equal(await card.locator('.agent-name').textContent(), AGENT);
  assert.equal(await card.locator('.agent-name i').count(), 0);
  const agentId = await card.getAttribute('data-agent-id');
  assert.match(agentId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.equal((await card.locator('.key-mask').textContent()).trim(), 'sk-a\u20266789');
  assert.ok(!(await page.content()).includes(PROVIDER_KEY), 'the provider key is in the page');
  assert.equal((await card.locator('.last-seen').textContent()).trim(), 'Never');
  assert.equal((await card.locator('.requests').textContent()).trim(), '0');
  assert.match(await card.locator('.spend-line').textContent(), /\$0\.00 of \$5\.00 per day/);

  // ---- The connect lines, and their copy button.
  await card.locator('[data-tab=claude]').click();
  const lines = (await card.locator('.snippet pre').first().textContent()).trim();
  const base = `http://127.0.0.1:${proxyPort}/proxy/${agentId}`;
  assert.equal(lines, `export ANTHROPIC_BASE_URL=${base}\nexport ANTHROPIC_API_KEY=${LOCAL_KEY}`);
  await card.locator('.snippet .copy').first().click();
  await card.locator('.snippet .copy.done').first().waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), lines);
  await card.locator('[data-tab=openai]').click();
  assert.equal((await card.locator('.snippet pre').first().textContent()).trim(), `${base}/v1`);
  await card.locator('[data-tab=codex]').click();
  assert.match(await card.locator('.snippet pre').first().textContent(), new RegExp(`base_url = "${base}/v1"`));

  // ---- A proxied call made with exactly those lines.
  const baseUrl = lines.match(/ANTHROPIC_BASE_URL=(\S+)/)[1];
  const apiKey = lines.match(/ANTHROPIC_API_KEY=(\S+)/)[1];
  const res = await fetch(`${baseUrl}/v1/messages`, {
    method: 'POST',
    headers: { 'x-api-key': apiKey, 'anthropic-version': '2023-06-01', 'content-type': 'application/json' },
    body: JSON.stringify({ model: MODEL, max_tokens: 32, messages: [{ role: 'user', content: 'Hello' }] }),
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
  await page.locator('#cap-card .form-error').waitFor();
  assert.equal(await page.inputValue('#cap-amount'), '-4');

  await page.screenshot({ path: join(SHOTS, 'desktop-agents.png'), fullPage: true });

  // ---- Pause and resume from the card.
  await card.locator('[data-action=pause]').click();
  await card.locator('.pill.paused').waitFor();
  await page.click('#resume-all');
  await card.locator('.pill.active').waitFor();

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
  await editor.locator('.row-error').waitFor();
  assert.equal(await editor.locator('[name=output]').inputValue(), '0.02');
  await editor.locator('[name=input]').fill('0.001');
  await editor.getByRole('button', { name: 'Save price' }).click();
  await page.locator(`#models-table tr[data-model="${MODEL}"][data-source="custom"]`).waitFor();
  await page.locator('#custom-prices tr[data-key="claude-sonnet-4"]').waitFor();
  await page.screenshot({ path: join(SHOTS, 'desktop-pricing.png'), fullPage: true });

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

  // ---- Narrow screens: nothing wider than the screen.
  await page.setViewportSize({ width: 390, height: 844 });
  for (const route of ['agents', 'pricing', 'history']) {
    await page.click(`a[data-route=${route}]`);
    await page.locator(`[data-page=${route}]`).waitFor();
    await page.waitForTimeout(300);  // let the chart follow the new width
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `${route} is ${width}px wide on a 390px screen`);
    await page.screenshot({ path: join(SHOTS, `narrow-${route}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1360, height: 900 });

  // ---- Delete the agent; its history stays.
  await page.click('a[data-route=agents]');
  await card.locator('[data-action=delete]').click();
  await page.locator('dialog.modal').getByRole('button', { name: 'Delete agent' }).click();
  await page.getByRole('heading', { name: 'No agents yet' }).waitFor();
  const logs = await (await fetch(origin + '/api/logs')).json();
  assert.equal(logs.total, 1);

  assert.deepEqual(problems, []);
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
