#!/usr/bin/env node
// Runs every code point through the normalizers and pre-tokenizers whose
// character classes depend on the Unicode version, with the reference
// encoder (the `tokenizers` npm package, installed by
// scripts/setup.d/tokenizer.sh), and writes
// platform/tokenizer/tests/data/golden/unicode.json:
//   - per component, a 32-bit FNV-1a digest of the output for each block of
//     4096 code points (each code point written as "a" + c + "b", the blocks
//     joined; surrogates left out), so a test names the blocks that differ;
//   - a few texts with their expected output, for readable failures.
//
// Usage (from the repository root): node tools/tokenizer/make_unicode_golden.js
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..', '..');
const { Tokenizer } = require(path.join(root, 'build', 'tokenizer-deps', 'node_modules', 'tokenizers'));
const out = path.join(root, 'platform', 'tokenizer', 'tests', 'data', 'golden', 'unicode.json');

const kBlock = 4096;

const normalizers = {
  bert_clean: { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: false, strip_accents: false, lowercase: false },
  bert_chinese: { type: 'BertNormalizer', clean_text: false, handle_chinese_chars: true, strip_accents: false, lowercase: false },
  bert_strip: { type: 'BertNormalizer', clean_text: false, handle_chinese_chars: false, strip_accents: true, lowercase: false },
  bert_default: { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true },
  strip_accents: { type: 'StripAccents' },
  nfd_strip: { type: 'Sequence', normalizers: [{ type: 'NFD' }, { type: 'StripAccents' }] },
  nfc: { type: 'NFC' },
  nfd: { type: 'NFD' },
  nfkc: { type: 'NFKC' },
  nfkd: { type: 'NFKD' },
  lowercase: { type: 'Lowercase' },
};

const preTokenizers = {
  punctuation: { type: 'Punctuation', behavior: 'Isolated' },
  bert: { type: 'BertPreTokenizer' },
  digits: { type: 'Digits', individual_digits: true },
  whitespace_split: { type: 'WhitespaceSplit' },
  whitespace: { type: 'Whitespace' },
  byte_level: { type: 'ByteLevel', add_prefix_space: false, trim_offsets: true, use_regex: true },
  split_classes: {
    type: 'Split', behavior: 'Isolated', invert: false,
    pattern: { Regex: '\\p{Lu}+|\\p{Ll}+|\\p{Lm}+|\\p{Lo}+|\\p{Mn}+|\\p{Mc}+|\\p{Nd}+|\\p{N}+|\\p{P}+|\\p{S}+|\\p{Han}+|[^\\w\\s]+|\\d|\\P{Letter}' },
  },
};

// Texts whose expected output the test prints when it differs.
const texts = [
  'a\uFFFEb\u{10FFFF}c\u0378d\uFDD0e',  // unassigned and noncharacters
  'a\u0903b\u20DDc\u0488d\u0301e',       // Mc, Me, Me, Mn
  'a\u180Fb\u1ABFc\u0CF3d\u1734e\u1885f',  // marks of Unicode 14/15, changed categories
  'e\u0301\u1ABF n\u1ABF\u0303 \u{11938} \u{1F16C} \u32FF',
  'A\u1C89 \uA7CB \u{10D50}\u{16EA0} \u0130',
  'x\u{2B820}y\u{2B920}z\u4E00',
  'p\u166Dq\u{111C9}r\u2E43s\u00BFt',
  '1\u{10D40}2\u{1E5F1}3\u0D58',
];

function fnv(hash, bytes) {
  for (const b of bytes) hash = Math.imul(hash ^ b, 16777619) >>> 0;
  return hash;
}

function blockText(block) {
  let s = '';
  for (let cp = block * kBlock; cp < (block + 1) * kBlock; ++cp) {
    if (cp >= 0xd800 && cp < 0xe000) continue;
    s += 'a' + String.fromCodePoint(cp) + 'b';
  }
  return s;
}

function component(kind, config) {
  const tok = Tokenizer.fromString(JSON.stringify({
    version: '1.0', added_tokens: [],
    normalizer: kind === 'normalizer' ? config : null,
    pre_tokenizer: kind === 'pre_tokenizer' ? config : null,
    post_processor: null, decoder: null,
    model: { type: 'WordLevel', vocab: { '[UNK]': 0 }, unk_token: '[UNK]' },
  }));
  if (kind === 'normalizer') {
    const n = tok.getNormalizer();
    return (text) => [n.normalizeString(text)];
  }
  const p = tok.getPreTokenizer();
  return (text) => p.preTokenizeString(text).map(([piece]) => piece);
}

// Each piece is hashed as its length (4 bytes, little-endian) and its bytes.
function digest(pieces) {
  let h = 2166136261;
  for (const piece of pieces) {
    const bytes = Buffer.from(piece, 'utf8');
    h = fnv(h, [bytes.length & 0xff, (bytes.length >> 8) & 0xff, (bytes.length >> 16) & 0xff, bytes.length >>> 24]);
    h = fnv(h, bytes);
  }
  return h;
}

const result = { block: kBlock, normalizers: [], pre_tokenizers: [] };
for (const [kind, table, list] of [['normalizer', normalizers, result.normalizers],
                                   ['pre_tokenizer', preTokenizers, result.pre_tokenizers]]) {
  for (const [name, config] of Object.entries(table)) {
    const run = component(kind, config);
    const blocks = [];
    for (let b = 0; b < 0x110000 / kBlock; ++b) blocks.push(digest(run(blockText(b))));
    const cases = texts.map((text) => ({ text, output: run(text) }));
    list.push({ name, config, blocks, cases });
    console.log(`${kind} ${name}`);
  }
}
fs.writeFileSync(out, JSON.stringify(result) + '\n');
