#!/usr/bin/env node
// Encodes tools/tokenizer/corpus.json with the reference encoder (the
// `tokenizers` npm package, installed by scripts/setup.d/tokenizer.sh) for
// every tokenizer file the tests use, and writes the expected ids and
// decoded texts to platform/tokenizer/tests/data/golden/<name>.json.
//
// Usage (from the repository root, after scripts/install-deps.sh):
//   node tools/tokenizer/make_golden.js
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..', '..');
const deps = path.join(root, 'build', 'tokenizer-deps');
const { Tokenizer } = require(path.join(deps, 'node_modules', 'tokenizers'));
const corpus = JSON.parse(fs.readFileSync(path.join(__dirname, 'corpus.json'), 'utf8'));
const dataDir = path.join(root, 'platform', 'tokenizer', 'tests', 'data');

// name -> tokenizer.json path
function files() {
  const out = {};
  for (const name of fs.readdirSync(path.join(deps, 'models'))) {
    out[name] = path.join(deps, 'models', name, 'tokenizer.json');
  }
  for (const f of fs.readdirSync(path.join(dataDir, 'fixtures'))) {
    out[path.basename(f, '.json')] = path.join(dataDir, 'fixtures', f);
  }
  return out;
}

async function golden(file) {
  const tok = Tokenizer.fromFile(file);
  const cases = [];
  for (const text of corpus) {
    let withSpecial, plain;
    try {
      withSpecial = (await tok.encode(text, null, { addSpecialTokens: true })).getIds();
      plain = (await tok.encode(text, null, { addSpecialTokens: false })).getIds();
    } catch (e) {
      // The file's own rules refuse this text (a truncation it cannot do).
      cases.push({ text, error: e.message });
      continue;
    }
    const pieces = [];
    for (const id of withSpecial) pieces.push(await tok.decode([id], false));
    cases.push({
      text,
      ids: withSpecial,
      ids_plain: plain,
      decoded: await tok.decode(withSpecial, false),
      decoded_skip: await tok.decode(withSpecial, true),
      pieces,
    });
  }
  // A pair of texts, for the pair templates of the post-processors.
  const pair = (await tok.encode(corpus[1], corpus[2], { addSpecialTokens: true })).getIds();
  return {
    vocab_size: tok.getVocabSize(true),
    pair: { a: corpus[1], b: corpus[2], ids: pair },
    cases,
  };
}

(async () => {
  fs.mkdirSync(path.join(dataDir, 'golden'), { recursive: true });
  for (const [name, file] of Object.entries(files())) {
    const out = await golden(file);
    fs.writeFileSync(path.join(dataDir, 'golden', name + '.json'), JSON.stringify(out, null, 0) + '\n');
    console.log(`${name}: ${out.cases.length} texts`);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
