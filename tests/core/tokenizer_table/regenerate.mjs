// Regenerates tokenizer_counts.json: real token counts of a fixed set of texts under the published
// tokenizers of current models (the two byte-level BPE encodings of today's OpenAI models, and the
// one tokenizer Anthropic has published), which core_tests compares the input estimate against. Not run by the build or CI;
// run it by hand after changing a sample or a pinned tokenizer (Node 20, packages from the
// lockfile):  node tests/core/tokenizer_table/regenerate.mjs
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { getEncoding } from 'js-tiktoken';
import { countTokens as claudeLegacyCount } from '@anthropic-ai/tokenizer';
import { samples } from './samples.mjs';

const encodings = ['cl100k_base', 'o200k_base'].map((name) => [name, getEncoding(name)]);

const rows = samples().map(({ name, text }) => {
  const counts = {};
  for (const [encName, enc] of encodings) counts[encName] = enc.encode(text).length;
  counts.claude_legacy = claudeLegacyCount(text);
  return { name, bytes: Buffer.byteLength(text, 'utf8'), counts, text };
});

const out = fileURLToPath(new URL('../tokenizer_counts.json', import.meta.url));
writeFileSync(out, JSON.stringify({
  generated_by: 'tests/core/tokenizer_table/regenerate.mjs',
  tokenizers: {
    cl100k_base: 'js-tiktoken 1.0.21',
    o200k_base: 'js-tiktoken 1.0.21',
    claude_legacy: '@anthropic-ai/tokenizer 0.0.4',
  },
  rows,
}, null, 1) + '\n');
for (const r of rows) {
  const max = Math.max(...Object.values(r.counts));
  console.log(`${r.name.padEnd(28)} bytes ${String(r.bytes).padStart(6)} max ${String(max).padStart(6)} ` +
    `bytes/token ${(r.bytes / max).toFixed(2)} ${JSON.stringify(r.counts)}`);
}
