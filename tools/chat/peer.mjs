// The independent engine's view of a GGUF file, for the chat tests:
//   node peer.mjs DEPS_DIR MODEL.gguf IDS STEPS
// Checks the file with @huggingface/gguf (metadata and tensor list read
// back), then runs node-llama-cpp's prebuilt CPU engine (no download, no
// build) on the comma-separated prompt IDS and prints one JSON line: the
// next-token probabilities after the prompt, STEPS greedy tokens, the
// architecture and tensor count as read, and the tensor types.
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [deps, modelPath, idsText, stepsText] = process.argv.slice(2);
const require = createRequire(path.resolve(deps, "package.json"));
const { gguf } = await import(pathToFileURL(require.resolve("@huggingface/gguf")).href);
const { getLlama } = await import(pathToFileURL(require.resolve("node-llama-cpp")).href);

const { metadata, tensorInfos } = await gguf(path.resolve(modelPath), { allowLocalFile: true });
const ids = idsText.split(",").map(Number);
const steps = Number(stepsText);

const llama = await getLlama({ gpu: false, build: "never", logLevel: "error" });
const model = await llama.loadModel({ modelPath });
// One thread: the models are tiny, and the engine's threads spin at each
// barrier, which on a two-core machine took most of the run.
const context = await model.createContext({ contextSize: 96, batchSize: 96, threads: 1 });
const sequence = context.getSequence();
const input = ids.map((t, i) => (i === ids.length - 1 ? [t, { generateNext: { probabilities: true, token: true, options: { temperature: 0 } } }] : t));
const first = (await sequence.controlledEvaluate(input))[ids.length - 1].next;
const greedy = [first.token];
while (greedy.length < steps) {
  const r = await sequence.controlledEvaluate([[greedy.at(-1), { generateNext: { token: true, options: { temperature: 0 } } }]]);
  greedy.push(r[0].next.token);
}
console.log(JSON.stringify({
  architecture: metadata["general.architecture"],
  tensors: tensorInfos.length,
  types: [...new Set(tensorInfos.map((t) => t.dtype))].sort(),
  probabilities: [...first.probabilities.entries()],
  greedy,
}));
await context.dispose();
await model.dispose();
await llama.dispose();
