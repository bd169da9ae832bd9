// The chat benchmarks' peer: node-llama-cpp's prebuilt CPU engine (no
// download, no build), driven by lines on standard input:
//   decode TAG MODEL THREADS PROMPT_LEN STEPS   greedy decoding after a prompt
//   prompt TAG MODEL THREADS PROMPT_LEN         one prompt pass
// Each answers one line: the nanoseconds of the timed work, then TAG. The
// model stays loaded between commands; each command gets a fresh context.
import { createInterface } from "node:readline";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const deps = process.argv[2];
const require = createRequire(path.resolve(deps, "package.json"));
const { getLlama } = await import(pathToFileURL(require.resolve("node-llama-cpp")).href);
const llama = await getLlama({ gpu: false, build: "never", logLevel: "error" });
const models = new Map();

async function model(file) {
  if (!models.has(file)) models.set(file, await llama.loadModel({ modelPath: file }));
  return models.get(file);
}

const promptTokens = (n) => Array.from({ length: n }, (_, i) => 300 + ((i * 7919) % 5000));

for await (const line of createInterface({ input: process.stdin })) {
  const [command, tag, file, threadsText, lenText, stepsText] = line.trim().split(/\s+/);
  const threads = Number(threadsText);
  const len = Number(lenText);
  const m = await model(file);
  const context = await m.createContext({ contextSize: 1024, batchSize: 512, threads });
  const sequence = context.getSequence();
  let ns = -1;
  if (command === "prompt") {
    const t0 = process.hrtime.bigint();
    await sequence.evaluateWithoutGeneratingNewTokens(promptTokens(len));
    ns = Number(process.hrtime.bigint() - t0);
  } else if (command === "decode") {
    const steps = Number(stepsText);
    await sequence.evaluateWithoutGeneratingNewTokens(promptTokens(len));
    let next = 300;
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < steps; i++) {
      const r = await sequence.controlledEvaluate([[next, { generateNext: { token: true, options: { temperature: 0 } } }]]);
      next = r[0].next.token;
    }
    ns = Number(process.hrtime.bigint() - t0) / steps;
  }
  await context.dispose();
  process.stdout.write(`${ns} ${tag}\n`);
}
