// The chat benchmarks' peer: node-llama-cpp's prebuilt CPU engine (no
// download, no build), driven by lines on standard input:
//   decode TAG MODEL THREADS PROMPT_LEN STEPS   greedy decoding after a prompt
//   prompt TAG MODEL THREADS PROMPT_LEN         one prompt pass
// Each answers one line: the nanoseconds of the timed work (per token for
// decode, the whole pass for prompt), then TAG.
//
// Set up to show the engine at its best, as its own tools run it: each model
// is loaded once, and each (model, threads) pair gets one context that is
// made, warmed up and then reused by every later command (its history is
// cleared between commands, so the compute buffers, the KV cache and the
// engine's threads are not made again inside a timed run). The batch holds a
// whole 512-token prompt, so the prompt goes through in one micro-batch, and
// the thread count is fixed for prompt and decode alike (the engine's thread
// splitter never gives a context fewer threads than asked for). Flash
// attention is on: here it was at least as fast as without, for the prompt
// and for decoding. Decoding is the package's own greedy generator, not one
// round trip through its scheduling queue per token.
import { createInterface } from "node:readline";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const deps = process.argv[2];
const require = createRequire(path.resolve(deps, "package.json"));
const { getLlama } = await import(pathToFileURL(require.resolve("node-llama-cpp")).href);
const llama = await getLlama({ gpu: false, build: "never", logLevel: "error" });

const kContextSize = 1024;
const kBatchSize = 512;

const models = new Map();
const contexts = new Map();

async function model(file) {
  if (!models.has(file)) models.set(file, await llama.loadModel({ modelPath: file }));
  return models.get(file);
}

const promptTokens = (n) => Array.from({ length: n }, (_, i) => 300 + ((i * 7919) % 5000));
const now = () => process.hrtime.bigint();

// Greedy decoding of `steps` tokens after what the sequence holds, starting
// from `first`; the nanoseconds of the whole run.
async function decodeSteps(sequence, first, steps) {
  let n = 0;
  const t0 = now();
  for await (const token of sequence.evaluate([first], { temperature: 0 })) {
    void token;
    if (++n >= steps) break;
  }
  return Number(now() - t0);
}

async function sequenceFor(file, threads) {
  const key = `${file} ${threads}`;
  if (!contexts.has(key)) {
    const m = await model(file);
    const context = await m.createContext({
      contextSize: kContextSize,
      batchSize: kBatchSize,
      threads: { ideal: threads, min: threads },
      flashAttention: true,
    });
    const sequence = context.getSequence();
    // Warm-up: the first passes of a new context pay for first-touching its
    // buffers and the model's pages.
    await sequence.evaluateWithoutGeneratingNewTokens(promptTokens(64));
    await decodeSteps(sequence, 300, 4);
    contexts.set(key, sequence);
  }
  const sequence = contexts.get(key);
  await sequence.clearHistory();
  return sequence;
}

for await (const line of createInterface({ input: process.stdin })) {
  const [command, tag, file, threadsText, lenText, stepsText] = line.trim().split(/\s+/);
  const threads = Number(threadsText);
  const len = Number(lenText);
  let ns = -1;
  try {
    const sequence = await sequenceFor(file, threads);
    if (command === "prompt") {
      const t0 = now();
      await sequence.evaluateWithoutGeneratingNewTokens(promptTokens(len));
      ns = Number(now() - t0);
    } else if (command === "decode") {
      const steps = Number(stepsText);
      await sequence.evaluateWithoutGeneratingNewTokens(promptTokens(len));
      ns = (await decodeSteps(sequence, 300, steps)) / steps;
    }
  } catch (error) {
    process.stderr.write(`bench_peer: ${error?.message ?? error}\n`);
    ns = -1;
  }
  process.stdout.write(`${ns} ${tag}\n`);
}
