// Runs the Proxy API server process and the provider stand-in process for one SDK test, and
// reads what the proxy charged through its management API.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const LOCAL_KEY = 'sdk-test-local-key-5e2a';
// What changes agents; the SDKs, as tools, only ever hold the local key.
export const MANAGEMENT_KEY = 'sdk-test-management-key-9c1f';

/// What the stand-in reports for every call. The OpenAI formats count the cached part inside the
/// input; Anthropic's reports the cache reads and writes beside it.
export const USAGE = { input: 1000, output: 200, cacheRead: 300, cacheCreation: 40 };

/// Rates in US dollars per 1,000 tokens of the models the tests call (input, output).
export const RATES = {
  'gpt-4o-mini': [0.00015, 0.0006],
  'text-embedding-3-small': [0.00002, 0],
  'claude-sonnet-4': [0.003, 0.015],
};

/// The cost of one call from its token counts, rounded to 8 decimal places like every charge.
export function cost(rate, { input = 0, output = 0, cacheRead = 0, cacheCreation = 0, readMult = 0.1 }) {
  const usd =
    (input / 1000) * rate[0] +
    (output / 1000) * rate[1] +
    (cacheRead / 1000) * rate[0] * readMult +
    (cacheCreation / 1000) * rate[0] * 1.25;
  return Number(usd.toFixed(8));
}

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

/// Every child still running, so that a test that overruns still ends them.
const running = new Set();
/// Ends the test (and its children) well before the runner's own time-out.
const DEADLINE_MS = 90000;

/// Starts `command` and waits for its "listening PORT" line.
function startListening(command, args, env) {
  return new Promise((resolve, reject) => {
    // No inherited descriptors: a child left behind must not keep the test runner's pipes open.
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stderr.on('data', (data) => process.stderr.write(data));
    running.add(child);
    child.on('exit', () => running.delete(child));
    let seen = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(command)} did not start listening`));
    }, 30000);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(command)} ended early (${code ?? signal})`));
    });
    child.stdout.on('data', (data) => {
      seen += data.toString();
      const match = /listening (\d+)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        child.removeAllListeners('exit');
        resolve({ child, port: Number(match[1]) });
      }
    });
  });
}

function stopProcess(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

/// The stand-in, then the proxy pointed at it over a fresh store. With `record`, the stand-in
/// keeps every request it receives (read with requests()).
export async function startStack({ record = false } = {}) {
  const storeDir = mkdtempSync(path.join(tmpdir(), 'tollvane-sdk-'));
  const provider = await startListening(required('TOLLVANE_FAKE_PROVIDER'), [
    '--port', '0',
    ...(record ? ['--record'] : []),
    '--input', String(USAGE.input),
    '--output', String(USAGE.output),
    '--cache-read', String(USAGE.cacheRead),
    '--cache-creation', String(USAGE.cacheCreation),
  ], process.env);
  const upstream = `http://127.0.0.1:${provider.port}`;
  const env = {
    ...process.env,
    TOLLVANE_STORE_DIR: storeDir,
    LOCAL_API_KEY: LOCAL_KEY,
    TOLLVANE_MANAGEMENT_KEY: MANAGEMENT_KEY,
    TOLLVANE_UPSTREAM_OPENAI: upstream,
    TOLLVANE_UPSTREAM_ANTHROPIC: upstream,
  };
  let proxy;
  try {
    proxy = await startListening(required('TOLLVANE_SDK_SERVER'), [], env);
  } catch (err) {
    await stopProcess(provider.child);
    rmSync(storeDir, { recursive: true, force: true });
    throw err;
  }
  const url = `http://127.0.0.1:${proxy.port}`;
  return {
    url,
    storeDir,
    /// Queues `reply` (the stand-in's JSON form of a scripted answer) for the next request to
    /// the stand-in's `path`.
    async script(path, reply) {
      const r = await fetch(`${upstream}/_stand_in/script`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ path, reply }),
      });
      assert.equal(r.status, 200, await r.text());
    },
    /// The requests the stand-in received (when started with `record`), oldest first.
    async requests() {
      const r = await fetch(`${upstream}/_stand_in/requests`);
      assert.equal(r.status, 200);
      return r.json();
    },
    /// Drops the answers still queued, so that no case meets what an earlier one left behind.
    async clearScript() {
      const r = await fetch(`${upstream}/_stand_in/script`, { method: 'DELETE' });
      assert.equal(r.status, 200, await r.text());
    },
    async stop() {
      await stopProcess(proxy.child);
      await stopProcess(provider.child);
      rmSync(storeDir, { recursive: true, force: true });
    },
    /// Creates an agent through the management API, with the members of `extra` in its body;
    /// returns its id.
    async createAgent(provider, name, extra = {}) {
      const r = await fetch(`${url}/agents`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-api-key': MANAGEMENT_KEY },
        body: JSON.stringify({ name, provider, api_key: `sk-${name}-provider-key`, limit_usd: 10, ...extra }),
      });
      const text = await r.text();
      assert.equal(r.status, 201, text);
      return JSON.parse(text).id;
    },
    /// The agent's log entries, newest first.
    async logs(id) {
      const r = await fetch(`${url}/agents/${id}/logs`);
      assert.equal(r.status, 200);
      return r.json();
    },
    async agent(id) {
      const r = await fetch(`${url}/agents/${id}`);
      assert.equal(r.status, 200);
      return r.json();
    },
    /// Asserts one successful entry charged `expected` and the agent's spend equal to it.
    async expectCharge(id, model, expected) {
      const logs = await this.logs(id);
      assert.equal(logs.length, 1, JSON.stringify(logs));
      assert.equal(logs[0].status, 'success');
      assert.equal(logs[0].model, model);
      assert.equal(logs[0].cost, expected, `charged ${logs[0].cost}, expected ${expected}`);
      assert.ok(expected > 0);
      assert.equal((await this.agent(id)).spent_usd, expected);
    },
    /// Asserts the agent's log, oldest first, holds entries of these statuses and models.
    async expectEntries(id, expected) {
      const logs = (await this.logs(id)).reverse();
      assert.deepEqual(logs.map((e) => [e.status, e.model]), expected, JSON.stringify(logs));
    },
    async expectNoCharge(id) {
      assert.deepEqual(await this.logs(id), []);
      assert.equal((await this.agent(id)).spent_usd, 0);
    },
  };
}

/// Runs each named case against one stack (started with `options`); reports every failure and
/// sets the exit status.
export async function runCases(cases, options = {}) {
  const deadline = setTimeout(() => {
    console.log(`FAIL the cases did not finish within ${DEADLINE_MS / 1000} s`);
    for (const child of running) child.kill('SIGKILL');
    process.exit(1);
  }, DEADLINE_MS);
  deadline.unref();
  const stack = await startStack(options);
  let failed = 0;
  try {
    for (const [name, fn] of Object.entries(cases)) {
      try {
        await stack.clearScript();
        await fn(stack);
        console.log(`ok   ${name}`);
      } catch (err) {
        failed += 1;
        console.log(`FAIL ${name}\n${err?.stack ?? err}`);
      }
    }
  } finally {
    await stack.stop();
  }
  if (failed > 0) {
    console.log(`${failed} of ${Object.keys(cases).length} cases failed`);
    process.exitCode = 1;
  }
}

/// Runs a command-line tool to its end with only the environment given (and PATH), in `cwd`,
/// its input closed; resolves with its exit code and what it wrote. Ends it after `timeoutMs`.
export function runTool(command, args, { env, cwd, timeoutMs = 60000 }) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, {
      cwd,
      env: { PATH: process.env.PATH, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    running.add(child);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      running.delete(child);
      resolve({ code: code ?? signal, stdout, stderr });
    });
  });
}
