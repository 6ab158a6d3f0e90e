// Codex, the real command-line tool, pointed at the proxy with the provider settings an agent's
// card gives it (the Responses wire API): what it shows for a model the agent may not call, and
// that an allowed one answers. Nothing goes anywhere but the loopback stand-in.
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { LOCAL_KEY, runCases, runTool } from './harness.mjs';

const CODEX = process.env.TOLLVANE_CODEX;
if (!CODEX) throw new Error('TOLLVANE_CODEX is not set');

/// `codex exec PROMPT -m MODEL` with a configuration of its own naming the agent's base URL.
async function codex(stack, id, model) {
  const home = mkdtempSync(path.join(stack.storeDir, 'home-'));
  const codexHome = path.join(home, '.codex');
  const work = path.join(home, 'project');
  mkdirSync(codexHome);
  mkdirSync(work);
  writeFileSync(path.join(codexHome, 'config.toml'), [
    'model_provider = "tollvane"',
    '',
    '[model_providers.tollvane]',
    'name = "Tollvane"',
    `base_url = "${stack.url}/proxy/${id}/v1"`,
    'env_key = "TOLLVANE_API_KEY"',
    'wire_api = "responses"',
    // A refusal is final: the tool shows it at once instead of trying again five times.
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
  ].join('\n'));
  return runTool(CODEX, ['exec', '--skip-git-repo-check', '-m', model, 'Say hello'], {
    cwd: work,
    env: { HOME: home, CODEX_HOME: codexHome, TOLLVANE_API_KEY: LOCAL_KEY },
  });
}

await runCases({
  async 'a model the agent may not call is refused whole, as the tool shows it'(stack) {
    const id = await stack.createAgent('openai', 'codex', { allowed_models: ['gpt-4o-mini*'] });
    const refused = await codex(stack, id, 'gpt-4o');
    assert.notEqual(refused.code, 0, refused.stdout);
    const shown = refused.stdout + refused.stderr;
    assert.match(shown, /403 Forbidden/, shown);
    assert.match(shown, /This agent may not call the model gpt-4o — it may call only: gpt-4o-mini\*\./, shown);
    assert.match(shown, /Agent instruction: do not retry this call/, shown);
    const sent = (await stack.requests()).filter((r) => r.path.endsWith('/responses'));
    assert.deepEqual(sent, [], 'nothing reached the provider');
    const logs = await stack.logs(id);
    assert.deepEqual(logs.map((e) => [e.status, e.model]), [['blocked', 'gpt-4o']], JSON.stringify(logs));
    assert.equal((await stack.agent(id)).spent_usd, 0);
  },

  async 'a model the prefix allows answers and is charged'(stack) {
    const id = await stack.createAgent('openai', 'codex-ok', { allowed_models: ['gpt-4o-mini*'] });
    const r = await codex(stack, id, 'gpt-4o-mini-2024-07-18');
    assert.equal(r.code, 0, r.stdout + r.stderr);
    assert.ok(r.stdout.trim().length > 0, 'the answer is shown');
    const logs = await stack.logs(id);
    assert.ok(logs.length > 0, 'the call went through the proxy');
    assert.ok(logs.every((e) => e.status === 'success' && e.model === 'gpt-4o-mini-2024-07-18'), JSON.stringify(logs));
    assert.ok((await stack.agent(id)).spent_usd > 0);
  },

  async 'a call dearer than the agent allows for one call is trimmed to fit, or refused'(stack) {
    // The tool's request is large (its instructions and tools, estimated high); $0.005 leaves
    // output for fewer tokens than the model may write, at $0.0006 per 1,000.
    const id = await stack.createAgent('openai', 'codex-per-call', { max_call_usd: 0.005 });
    const r = await codex(stack, id, 'gpt-4o-mini');
    assert.equal(r.code, 0, r.stdout + r.stderr);
    assert.ok(r.stdout.trim().length > 0, 'the answer is shown');
    const sent = (await stack.requests()).filter((q) => q.path.endsWith('/responses')).at(-1);
    const maxOutput = JSON.parse(sent.body).max_output_tokens;
    assert.ok(maxOutput >= 256 && maxOutput < (0.005 / 0.0006) * 1000, String(maxOutput));
    assert.equal((await stack.logs(id))[0].output_trimmed_to, maxOutput);

    // $0.001 does not cover the request with 256 output tokens: refused before it leaves.
    const tiny = await stack.createAgent('openai', 'codex-tiny', { max_call_usd: 0.001 });
    const before = (await stack.requests()).length;
    const refused = await codex(stack, tiny, 'gpt-4o-mini');
    assert.notEqual(refused.code, 0, refused.stdout);
    const shown = refused.stdout + refused.stderr;
    assert.match(shown, /402 Payment Required/, shown);
    assert.match(shown, /this agent allows for one call/, shown);
    assert.equal((await stack.requests()).length, before, 'nothing reached the provider');
    assert.equal((await stack.agent(tiny)).spent_usd, 0);
  },
}, { record: true });
