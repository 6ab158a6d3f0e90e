// The official OpenAI SDK against the proxy: every call gets its answer, and the charge equals
// the cost of the usage the stand-in reported.
import assert from 'node:assert/strict';
import OpenAI from 'openai';

import { LOCAL_KEY, MANAGEMENT_KEY, RATES, cost, runCases } from './harness.mjs';

const MODEL = 'gpt-4o-mini';

function client(stack, id) {
  return new OpenAI({
    baseURL: `${stack.url}/proxy/${id}/v1`,
    apiKey: LOCAL_KEY,
    maxRetries: 0,
    timeout: 20000,
  });
}

/// The Responses cost: the cached part of the input is billed at half the input rate.
function responsesCost(usage) {
  const cached = usage.input_tokens_details?.cached_tokens ?? 0;
  return cost(RATES[MODEL], {
    input: usage.input_tokens - cached,
    output: usage.output_tokens,
    cacheRead: cached,
    readMult: 0.5,
  });
}

await runCases({
  async 'chat completion'(stack) {
    const id = await stack.createAgent('openai', 'chat');
    const r = await client(stack, id).chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: 'Say hello' }],
    });
    assert.ok(r.choices[0].message.content.length > 0);
    assert.ok(r.usage.prompt_tokens > 0);
    await stack.expectCharge(id, MODEL, cost(RATES[MODEL], {
      input: r.usage.prompt_tokens,
      output: r.usage.completion_tokens,
    }));
  },

  async 'chat completion streamed'(stack) {
    const id = await stack.createAgent('openai', 'chat-stream');
    const stream = await client(stack, id).chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: 'Say hello' }],
      stream: true,
    });
    let text = '';
    let usage = null;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      if (chunk.usage) usage = chunk.usage;
    }
    assert.ok(text.length > 0);
    assert.ok(usage, 'the proxy asked for the usage chunk');
    await stack.expectCharge(id, MODEL, cost(RATES[MODEL], {
      input: usage.prompt_tokens,
      output: usage.completion_tokens,
    }));
  },

  async 'responses'(stack) {
    const id = await stack.createAgent('openai', 'responses');
    const r = await client(stack, id).responses.create({ model: MODEL, input: 'Say hello' });
    assert.ok(r.output_text.length > 0);
    assert.ok(r.usage.input_tokens_details.cached_tokens > 0);
    await stack.expectCharge(id, r.model, responsesCost(r.usage));
  },

  async 'responses streamed'(stack) {
    const id = await stack.createAgent('openai', 'responses-stream');
    const stream = await client(stack, id).responses.create({
      model: MODEL,
      input: 'Say hello',
      stream: true,
    });
    let text = '';
    let final = null;
    for await (const event of stream) {
      if (event.type === 'response.output_text.delta') text += event.delta;
      if (event.type === 'response.completed') final = event.response;
    }
    assert.ok(text.length > 0);
    assert.ok(final?.usage);
    await stack.expectCharge(id, MODEL, responsesCost(final.usage));
  },

  async 'responses stream helper'(stack) {
    const id = await stack.createAgent('openai', 'responses-helper');
    const stream = client(stack, id).responses.stream({ model: MODEL, input: 'Say hello' });
    let text = '';
    stream.on('response.output_text.delta', (event) => {
      text += event.delta;
    });
    const final = await stream.finalResponse();
    assert.ok(text.length > 0);
    assert.equal(final.status, 'completed');
    await stack.expectCharge(id, MODEL, responsesCost(final.usage));
  },

  async 'embeddings'(stack) {
    const id = await stack.createAgent('openai', 'embeddings');
    const model = 'text-embedding-3-small';
    const r = await client(stack, id).embeddings.create({ model, input: ['one', 'two'] });
    assert.equal(r.data.length, 2);
    assert.ok(r.data[0].embedding.length > 0);
    assert.equal(typeof r.data[0].embedding[0], 'number');
    await stack.expectCharge(id, model, cost(RATES[model], { input: r.usage.prompt_tokens }));
  },

  async 'model list'(stack) {
    const id = await stack.createAgent('openai', 'models');
    const ids = [];
    for await (const model of client(stack, id).models.list()) ids.push(model.id);
    assert.ok(ids.length > 0);
    await stack.expectNoCharge(id);
  },

  async 'chat stream cut off by the provider raises in the SDK'(stack) {
    const id = await stack.createAgent('openai', 'chat-cut');
    // The role chunk and the first text piece, then the provider's connection breaks.
    await stack.script('/v1/chat/completions', { kind: 'chat_stream', cut_after_chunks: 2 });
    const stream = await client(stack, id).chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: 'Say hello' }],
      stream: true,
    });
    let text = '';
    await assert.rejects(async () => {
      for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
    }, 'a cut stream must not look like a complete one');
    assert.ok(text.length > 0, 'what arrived before the cut was relayed');
    const logs = await stack.logs(id);
    assert.equal(logs.length, 1, JSON.stringify(logs));
    assert.equal(logs[0].status, 'success');
  },

  async 'responses stream cut off by the provider raises in the SDK'(stack) {
    const id = await stack.createAgent('openai', 'responses-cut');
    await stack.script('/v1/responses', { kind: 'responses_stream', cut_after_chunks: 4 });
    const stream = client(stack, id).responses.stream({ model: MODEL, input: 'Say hello' });
    await assert.rejects(stream.finalResponse());
    const logs = await stack.logs(id);
    assert.equal(logs.length, 1, JSON.stringify(logs));
    // No final usage: charged an estimate of the request and the text relayed, never nothing.
    assert.equal(logs[0].pricing, 'estimated');
    assert.ok(logs[0].cost > 0, JSON.stringify(logs[0]));
  },

  async 'plain answer cut off by the provider is an error in the SDK'(stack) {
    const id = await stack.createAgent('openai', 'plain-cut');
    // Twice: a pooled connection that breaks is tried once more.
    for (let i = 0; i < 2; i += 1) {
      await stack.script('/v1/chat/completions', { kind: 'chat_json', cut_after_bytes: 20 });
    }
    await assert.rejects(
      client(stack, id).chat.completions.create({
        model: MODEL,
        messages: [{ role: 'user', content: 'Say hello' }],
      }),
      (err) => err.status === 502,
    );
    const logs = await stack.logs(id);
    assert.equal(logs.length, 1, JSON.stringify(logs));
    assert.equal(logs[0].status, 'error');
  },

  async 'a model the agent may not call is refused whole, before anything is sent'(stack) {
    const id = await stack.createAgent('openai', 'allowed', { allowed_models: ['gpt-4o-mini*', 'text-embedding-3-*'] });
    const openai = client(stack, id);
    const refused = (err) => {
      assert.ok(err instanceof OpenAI.PermissionDeniedError, String(err));
      assert.equal(err.status, 403);
      assert.equal(err.code, 'model_not_allowed');
      assert.match(err.message, /may not call the model gpt-4o — it may call only: gpt-4o-mini\*, text-embedding-3-\*\./);
      return true;
    };
    const messages = [{ role: 'user', content: 'Say hello' }];
    await assert.rejects(openai.chat.completions.create({ model: 'gpt-4o', messages }), refused);
    // A stream is refused as its request, before a single event.
    await assert.rejects(openai.chat.completions.create({ model: 'gpt-4o', messages, stream: true }), refused);
    await assert.rejects(openai.responses.create({ model: 'gpt-4o', input: 'x' }), refused);
    await assert.rejects(openai.responses.stream({ model: 'gpt-4o', input: 'x' }).finalResponse(), refused);
    await assert.rejects(openai.embeddings.create({ model: 'text-embedding-ada-002', input: 'x' }),
      (err) => err.status === 403 && err.code === 'model_not_allowed');

    // Names the prefix covers go through: the exact one, a dated one, one with a vendor prefix.
    for (const model of [MODEL, 'gpt-4o-mini-2024-07-18', 'openai/gpt-4o-mini']) {
      const r = await openai.chat.completions.create({ model, messages });
      assert.ok(r.choices[0].message.content.length > 0, model);
    }
    await stack.expectEntries(id, [
      ['blocked', 'gpt-4o'], ['blocked', 'gpt-4o'], ['blocked', 'gpt-4o'], ['blocked', 'gpt-4o'],
      ['blocked', 'text-embedding-ada-002'],
      ['success', MODEL], ['success', 'gpt-4o-mini-2024-07-18'], ['success', 'openai/gpt-4o-mini'],
    ]);
  },

  async 'a call that would cost more than the agent allows for one call is trimmed to fit, or refused'(stack) {
    const messages = [{ role: 'user', content: 'Say hello' }];
    // At $0.0006 per 1,000 output tokens, $0.001 affords some 1,600 of them.
    const id = await stack.createAgent('openai', 'per-call', { max_call_usd: 0.001 });
    const openai = client(stack, id);
    for (const [kind, call] of [
      ['chat', () => openai.chat.completions.create({ model: MODEL, messages }).withResponse()],
      ['responses', () => openai.responses.create({ model: MODEL, input: 'Say hello' }).withResponse()],
    ]) {
      const { data, response } = await call();
      const trimmed = Number(response.headers.get('x-tollvane-output-trimmed'));
      assert.ok(trimmed >= 256 && trimmed < (0.001 / RATES[MODEL][1]) * 1000, `${kind}: ${trimmed}`);
      assert.ok((data.choices?.[0].message.content ?? data.output_text).length > 0, kind);
      const sent = JSON.parse((await stack.requests()).at(-1).body);
      assert.equal(kind === 'chat' ? sent.max_completion_tokens : sent.max_output_tokens, trimmed, kind);
    }
    assert.ok((await stack.agent(id)).spent_usd > 0);

    // A ceiling that affords fewer than 256 output tokens refuses the call before it is sent.
    const tiny = await stack.createAgent('openai', 'per-call-tiny', { max_call_usd: 0.0001 });
    const before = (await stack.requests()).length;
    const tooCostly = (err) => {
      assert.equal(err.status, 402, String(err));
      assert.equal(err.code, 'call_too_costly');
      assert.match(err.message, /this agent allows for one call/);
      return true;
    };
    await assert.rejects(client(stack, tiny).chat.completions.create({ model: MODEL, messages }), tooCostly);
    await assert.rejects(client(stack, tiny).responses.create({ model: MODEL, input: 'x' }), tooCostly);
    assert.equal((await stack.requests()).length, before, 'nothing reached the provider');
    await stack.expectEntries(tiny, [['blocked', MODEL], ['blocked', MODEL]]);
  },

  async 'the model list shows only the models the agent may call'(stack) {
    const id = await stack.createAgent('openai', 'allowed-list', { allowed_models: ['gpt-4o-mini'] });
    const ids = [];
    for await (const model of client(stack, id).models.list()) ids.push(model.id);
    assert.deepEqual(ids, ['gpt-4o-mini']);
    await stack.expectNoCharge(id);
  },

  async 'refusal reaches the SDK as an API error with the message'(stack) {
    const id = await stack.createAgent('openai', 'paused');
    const put = await fetch(`${stack.url}/agents/${id}`, {
      method: 'PUT',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${MANAGEMENT_KEY}` },
      body: JSON.stringify({ status: 'paused' }),
    });
    assert.equal(put.status, 200);
    await assert.rejects(
      client(stack, id).responses.create({ model: MODEL, input: 'x' }),
      (err) => {
        assert.equal(err.status, 403);
        assert.equal(err.code, 'agent_paused');
        assert.match(err.message, /This agent is paused in Tollvane\./);
        return true;
      },
    );
  },
}, { record: true });
