// Claude Code, the real command-line tool, pointed at the proxy with the two lines an agent's
// card gives it: what it shows for a model the agent may not call, and that an allowed one
// answers. Nothing goes anywhere but the loopback stand-in.
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync } from 'node:fs';
import path from 'node:path';

import { LOCAL_KEY, runCases, runTool } from './harness.mjs';

const CLAUDE = process.env.TOLLVANE_CLAUDE_CODE;
if (!CLAUDE) throw new Error('TOLLVANE_CLAUDE_CODE is not set');

/// `claude -p PROMPT --model MODEL` as a person runs it in a terminal set up for the agent.
async function claude(stack, id, model = 'claude-sonnet-4-5') {
  const home = mkdtempSync(path.join(stack.storeDir, 'home-'));
  const work = path.join(home, 'project');
  mkdirSync(work);
  return runTool(CLAUDE, ['-p', 'Say hello', '--model', model], {
    cwd: work,
    env: {
      HOME: home,
      ANTHROPIC_BASE_URL: `${stack.url}/proxy/${id}`,
      ANTHROPIC_API_KEY: LOCAL_KEY,
      // Only the model call: no update checks, reports or telemetry leave the machine.
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
      DISABLE_TELEMETRY: '1',
      DISABLE_ERROR_REPORTING: '1',
      // The model named is the model sent, not a newer one the tool would pick instead.
      CLAUDE_CODE_DISABLE_LEGACY_MODEL_REMAP: '1',
    },
  });
}

await runCases({
  async 'a model the agent may not call is refused whole, as the tool shows it'(stack) {
    const id = await stack.createAgent('anthropic', 'claude-code', { allowed_models: ['claude-sonnet-4*'] });
    const refused = await claude(stack, id, 'claude-opus-4-1');
    assert.notEqual(refused.code, 0, refused.stdout);
    const shown = refused.stdout + refused.stderr;
    assert.match(shown, /API Error: 403/, shown);
    assert.match(shown, /This agent may not call the model claude-opus-4-1 — it may call only: claude-sonnet-4\*\./, shown);
    assert.match(shown, /Agent instruction: do not retry this call/, shown);
    const sent = (await stack.requests()).filter((r) => r.path.endsWith('/messages'));
    assert.deepEqual(sent, [], 'nothing reached the provider');
    const logs = await stack.logs(id);
    assert.deepEqual(logs.map((e) => [e.status, e.model]), [['blocked', 'claude-opus-4-1']], JSON.stringify(logs));
    assert.equal((await stack.agent(id)).spent_usd, 0);
  },

  async 'a model the prefix allows answers and is charged'(stack) {
    const id = await stack.createAgent('anthropic', 'claude-code-ok', { allowed_models: ['claude-sonnet-4*'] });
    const r = await claude(stack, id, 'claude-sonnet-4-5');
    assert.equal(r.code, 0, r.stdout + r.stderr);
    assert.ok(r.stdout.trim().length > 0, 'the answer is shown');
    const logs = await stack.logs(id);
    assert.ok(logs.length > 0, 'the call went through the proxy');
    assert.ok(logs.every((e) => e.status === 'success' && e.model.startsWith('claude-sonnet-4')), JSON.stringify(logs));
    assert.ok((await stack.agent(id)).spent_usd > 0);
  },

  async 'a call dearer than the agent allows for one call is trimmed to fit, or refused'(stack) {
    // The tool's request is large (its instructions and tools, estimated high): $0.50 leaves
    // output for fewer tokens than it asks for, so its maximum is lowered and the call goes.
    const id = await stack.createAgent('anthropic', 'claude-code-per-call', { max_call_usd: 0.5 });
    const r = await claude(stack, id);
    assert.equal(r.code, 0, r.stdout + r.stderr);
    assert.ok(r.stdout.trim().length > 0, 'the answer is shown');
    const sent = (await stack.requests()).filter((q) => q.path.endsWith('/messages')).at(-1);
    const maxTokens = JSON.parse(sent.body).max_tokens;
    assert.ok(maxTokens >= 256 && maxTokens < (0.5 / 0.015) * 1000, String(maxTokens));
    const logs = await stack.logs(id);
    assert.equal(logs[0].output_trimmed_to, maxTokens, JSON.stringify(logs[0]));

    // $0.10 does not even cover the request with the least output its thinking allows: refused
    // before it leaves, as the tool shows it.
    const tiny = await stack.createAgent('anthropic', 'claude-code-tiny', { max_call_usd: 0.1 });
    const before = (await stack.requests()).length;
    const refused = await claude(stack, tiny);
    assert.notEqual(refused.code, 0, refused.stdout);
    const shown = refused.stdout + refused.stderr;
    assert.match(shown, /API Error: 402/, shown);
    assert.match(shown, /this call could cost up to \$\d+\.\d\d — more than the \$0\.10 this agent allows for one call/, shown);
    assert.equal((await stack.requests()).length, before, 'nothing reached the provider');
    assert.equal((await stack.agent(tiny)).spent_usd, 0);
  },
}, { record: true });
