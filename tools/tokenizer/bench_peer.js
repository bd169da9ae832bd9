#!/usr/bin/env node
// The reference encoder as a benchmark peer. Reads commands on standard
// input, one per line, and answers each with one line: the nanoseconds the
// work took inside the reference (so process start and pipe traffic are not
// counted).
//   load <tokenizer.json>   loads the file (and keeps it)
//   encode <text file>      encodes the file's text once with the kept tokenizer
'use strict';
const path = require('path');
const fs = require('fs');
const readline = require('readline');

const deps = path.resolve(__dirname, '..', '..', 'build', 'tokenizer-deps');
const { Tokenizer } = require(path.join(deps, 'node_modules', 'tokenizers'));

let tokenizer = null;
const texts = new Map();
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', async (line) => {
  rl.pause();
  const [cmd, tag] = line.split(' ', 2);
  const arg = line.slice(cmd.length + tag.length + 2);
  try {
    if (cmd === 'load') {
      const t0 = process.hrtime.bigint();
      tokenizer = Tokenizer.fromFile(arg);
      const t1 = process.hrtime.bigint();
      process.stdout.write(`${t1 - t0} ${tag}\n`);
    } else if (cmd === 'encode') {
      if (!texts.has(arg)) texts.set(arg, fs.readFileSync(arg, 'utf8'));
      const text = texts.get(arg);
      const t0 = process.hrtime.bigint();
      const enc = await tokenizer.encode(text, null, { addSpecialTokens: true });
      const t1 = process.hrtime.bigint();
      if (enc.getLength() === 0) throw new Error('no tokens');
      process.stdout.write(`${t1 - t0} ${tag}\n`);
    } else {
      throw new Error(`unknown command ${cmd}`);
    }
  } catch (e) {
    process.stdout.write(`error ${tag} ${e.message}\n`);
  }
  rl.resume();
});
