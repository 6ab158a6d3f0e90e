// The official Anthropic SDK against the proxy: every call gets its answer, and the charge equals
// the cost of the usage the stand-in reported.
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';

import { LOCAL_KEY, RATES, cost, runCases } from './harness.mjs';

const MODEL = 'claude-sonnet-4-20250514';
const MESSAGES = [{ role: 'user', content: 'Say hello' }];

function client(stack, id) {
  return new Anthropic({
    baseURL: `${stack.url}/proxy/${id}`,
    apiKey: LOCAL_KEY,
    maxRetries: 0,
    timeout: 20000,
  });
}

function messagesCost(usage) {
  return cost(RATES['claude-sonnet-4'], {
    input: usage.input_tokens,
    output: usage.output_tokens,
    cacheRead: usage.cache_read_input_tokens ?? 0,
    cacheCreation: usage.cache_creation_input_tokens ?? 0,
  });
}

await runCases({
  async 'message'(stack) {
    const id = await stack.createAgent('anthropic', 'message');
    const r = await client(stack, id).messages.create({
      model: MODEL,
      max_tokens: 64,
      messages: MESSAGES,
    });
    assert.equal(r.content[0].type, 'text');
    assert.ok(r.content[0].text.length > 0);
    assert.ok(r.usage.cache_read_input_tokens > 0);
    await stack.expectCharge(id, MODEL, messagesCost(r.usage));
  },

  async 'message streamed'(stack) {
    const id = await stack.createAgent('anthropic', 'message-stream');
    const stream = client(stack, id).messages.stream({
      model: MODEL,
      max_tokens: 64,
      messages: MESSAGES,
    });
    let text = '';
    stream.on('text', (delta) => {
      text += delta;
    });
    const final = await stream.finalMessage();
    assert.ok(text.length > 0);
    assert.equal(final.stop_reason, 'end_turn');
    await stack.expectCharge(id, MODEL, messagesCost(final.usage));
  },

  async 'message streamed as raw events'(stack) {
    const id = await stack.createAgent('anthropic', 'message-raw');
    const stream = await client(stack, id).messages.create({
      model: MODEL,
      max_tokens: 64,
      messages: MESSAGES,
      stream: true,
    });
    let usage = {};
    for await (const event of stream) {
      if (event.type === 'message_start') usage = { ...event.message.usage };
      if (event.type === 'message_delta') usage.output_tokens = event.usage.output_tokens;
    }
    await stack.expectCharge(id, MODEL, messagesCost(usage));
  },

  async 'message stream cut off by the provider raises in the SDK'(stack) {
    const id = await stack.createAgent('anthropic', 'message-cut');
    // message_start, content_block_start and ping, then the provider's connection breaks.
    await stack.script('/v1/messages', { kind: 'messages_stream', cut_after_chunks: 3 });
    const stream = client(stack, id).messages.stream({
      model: MODEL,
      max_tokens: 64,
      messages: MESSAGES,
    });
    await assert.rejects(stream.finalMessage(), 'a cut stream must not look like a complete one');
    const logs = await stack.logs(id);
    assert.equal(logs.length, 1, JSON.stringify(logs));
    assert.equal(logs[0].status, 'success');
    assert.ok(logs[0].input_tokens > 0, 'the input of message_start is charged');
  },

  async 'raw message events cut off by the provider raise in the SDK'(stack) {
    const id = await stack.createAgent('anthropic', 'message-raw-cut');
    await stack.script('/v1/messages', { kind: 'messages_stream', cut_after_chunks: 5 });
    const stream = await client(stack, id).messages.create({
      model: MODEL,
      max_tokens: 64,
      messages: MESSAGES,
      stream: true,
    });
    const seen = [];
    await assert.rejects(async () => {
      for await (const event of stream) seen.push(event.type);
    });
    assert.ok(seen.includes('message_start'), seen.join(' '));
    assert.ok(!seen.includes('message_stop'), seen.join(' '));
  },

  async 'beta message with its query string and header'(stack) {
    const id = await stack.createAgent('anthropic', 'beta');
    const r = await client(stack, id).beta.messages.create({
      model: MODEL,
      max_tokens: 64,
      messages: MESSAGES,
      betas: ['prompt-caching-2024-07-31'],
    });
    assert.ok(r.content.length > 0);
    await stack.expectCharge(id, MODEL, messagesCost(r.usage));
  },

  async 'a model the agent may not call is refused whole, before anything is sent'(stack) {
    const id = await stack.createAgent('anthropic', 'allowed', { allowed_models: ['claude-sonnet-4*'] });
    const anthropic = client(stack, id);
    const refused = (err) => {
      assert.ok(err instanceof Anthropic.PermissionDeniedError, String(err));
      assert.equal(err.status, 403);
      assert.equal(err.error.type, 'error');
      assert.equal(err.error.error.type, 'model_not_allowed');
      assert.match(err.message, /may not call the model claude-opus-4-1 — it may call only: claude-sonnet-4\*\./);
      return true;
    };
    const opus = 'claude-opus-4-1';
    await assert.rejects(anthropic.messages.create({ model: opus, max_tokens: 64, messages: MESSAGES }), refused);
    await assert.rejects(anthropic.messages.stream({ model: opus, max_tokens: 64, messages: MESSAGES }).finalMessage(), refused);
    const r = await anthropic.messages.create({ model: MODEL, max_tokens: 64, messages: MESSAGES });
    assert.ok(r.content[0].text.length > 0);
    await stack.expectEntries(id, [['blocked', opus], ['blocked', opus], ['success', MODEL]]);
  },

  async 'token counting'(stack) {
    const id = await stack.createAgent('anthropic', 'count');
    const r = await client(stack, id).messages.countTokens({ model: MODEL, messages: MESSAGES });
    assert.ok(r.input_tokens > 0);
    await stack.expectNoCharge(id);
  },

  async 'wrong local key reaches the SDK as an authentication error'(stack) {
    const id = await stack.createAgent('anthropic', 'wrong-key');
    const wrong = new Anthropic({ baseURL: `${stack.url}/proxy/${id}`, apiKey: 'sk-ant-x', maxRetries: 0 });
    await assert.rejects(
      wrong.messages.create({ model: MODEL, max_tokens: 8, messages: MESSAGES }),
      (err) => err.status === 401,
    );
    await stack.expectNoCharge(id);
  },
});
