// Screens with content in them, as a user has them after a while: a model
// hub cache with several repositories of long names, a chat conversation
// with the model list open, a Generate form filled from a queued render
// with a source image. The layout checks and the screenshots share them.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { waitFor, writePlainPng } from "./harness.mjs";

const commit = "0123456789abcdef0123456789abcdef01234567";

// Repositories with long owners and names, with descenders ("google",
// "tiny") that a row cut to one line would clip.
export const localRepoIds = [
  "mradermacher/Josiefied-Qwen2.5-Coder-14B-Instruct-abliterated-GGUF",
  "stabilityai/stable-diffusion-xl-base-1.0",
  "google/gemma-3-4b-it-qat-q4_0-gguf",
  "black-forest-labs/FLUX.1-schnell",
  "qiro-test/tiny-sdxl-with-a-rather-long-repository-name",
  "QuantFactory/Polaris-7B-Preview-GGUF",
];

// The hub cache the test host uses (the folder "huggingface" beside its
// data root; HF_HOME must not be set for the host).
export function hostHubCache(host) {
  return path.join(path.dirname(host.dataRoot), "huggingface", "hub");
}

// One repository in the hub cache, laid out as the hub client keeps it:
// blobs named by their SHA-256, the snapshot's entries relative links to
// them, refs/main naming the commit. `files` maps names to bytes.
export function cacheHubRepo(hubDir, id, files) {
  const repo = path.join(hubDir, `models--${id.replace("/", "--")}`);
  const snapshot = path.join(repo, "snapshots", commit);
  fs.mkdirSync(path.join(repo, "blobs"), { recursive: true });
  fs.mkdirSync(path.join(repo, "refs"), { recursive: true });
  fs.writeFileSync(path.join(repo, "refs", "main"), commit);
  for (const [name, bytes] of Object.entries(files)) {
    const blob = crypto.createHash("sha256").update(bytes).digest("hex");
    fs.writeFileSync(path.join(repo, "blobs", blob), bytes);
    const link = path.join(snapshot, name);
    fs.mkdirSync(path.dirname(link), { recursive: true });
    fs.rmSync(link, { force: true });
    fs.symlinkSync(path.relative(path.dirname(link), path.join(repo, "blobs", blob)), link);
  }
}

// Every repository of localRepoIds in the host's hub cache, the tiny chat
// model under the repository the TEXT screen starts on, and a stored hub
// token (without one the Model Manager opens with the "No Token" banner).
export function fillHubCache(host) {
  const hub = hostHubCache(host);
  fs.mkdirSync(hub, { recursive: true });
  fs.writeFileSync(path.join(path.dirname(hub), "token"), "hf_filled_screens_token");
  for (const id of localRepoIds) {
    cacheHubRepo(hub, id, { "README.md": Buffer.from(`# ${id}\n`), "model.safetensors": Buffer.alloc(2048, 3) });
  }
  const fixtures = process.env.QIRO_CHAT_FIXTURES;
  if (!fixtures) throw new Error("QIRO_CHAT_FIXTURES is not set (CTest sets it)");
  cacheHubRepo(hub, "mradermacher/Qwen3-8B-abliterated-GGUF", {
    "Qwen3-8B-abliterated.Q4_K_M.gguf": fs.readFileSync(path.join(fixtures, "qwen3-chatty-q8_0.gguf")),
  });
  cacheHubRepo(hub, "Qwen/Qwen3-8B", { "tokenizer.json": fs.readFileSync(path.join(fixtures, "tokenizer.json")) });
}

// Opens the Model Manager and waits for every local repository's row.
export async function openLocalList(page) {
  await page.getByRole("button", { name: "MODEL BROWSER" }).click();
  await page.getByRole("heading", { name: "Model & Finetune Manager" }).waitFor();
  for (const id of localRepoIds) await page.locator(`.repository-row[data-repo="${id}"]`).waitFor();
}

// Opens the TEXT screen and holds a conversation of two questions and
// their answers with the tiny model on the CPU, then opens the model list.
export async function holdConversation(page) {
  // The same seed for every request: the same answers in every run.
  await page.evaluate(() => {
    Math.random = () => 0.25;
  });
  await page.getByRole("button", { name: "QIRO TEXT" }).click();
  const screen = page.getByRole("region", { name: "TEXT" });
  await screen.waitFor();
  await screen.getByRole("button", { name: "CPU" }).click();
  const input = screen.getByRole("textbox", { name: "Message" });
  for (const question of ["Write a prompt for a quiet harbour at dawn, with mist over the water", "Now the same harbour at night, with **lanterns** on the boats"]) {
    const before = await screen.locator(".chat-section").count();
    await input.fill(question);
    await screen.getByRole("button", { name: "Send" }).click();
    await waitFor(async () => (await screen.getByRole("button", { name: "Send" }).count()) === 1 && (await screen.locator(".chat-section").count()) === before + 2,
      { timeout: 120_000, message: "the answer to end" });
  }
  await screen.locator(".chat-model").click();
  await screen.locator(".chat-model-list").waitFor();
  return screen;
}

// A queued render with a long prompt and a source image, loaded into the
// Generate form; resolves the workspace panel of the source image.
export async function fillForm(page, host, tag = "a quiet harbour at dawn, mist over the water, fishing boats, soft light") {
  const source = writePlainPng(path.join(host.dataRoot, "img2img", "filled-source.png"), 64, 96);
  // An empty queue answers an error, not a list.
  const queued = async () => {
    const queue = (await host.invoke("get_queue")).value;
    return Array.isArray(queue) ? queue.find((r) => r.pos === tag)?.id : undefined;
  };
  let id = await queued();
  if (id === undefined) {
    await host.invoke("generate", { render: { status: "PAUSED", pos: tag, neg: "blurry, low contrast", steps: 30, width: 832, height: 1216, guidance: 1, img2img: source, img2imgstrength: 0.5, pipeline: "DIFFUSERS_Z-IMAGE" } });
    id = await queued();
  }
  await page.getByRole("button", { name: "QIRO IMAGES" }).click();
  await page.getByRole("button", { name: `Load queue settings ${id}` }).click();
  const panel = page.locator(".workspace-panel", { hasText: "SOURCE 1:" });
  await panel.waitFor();
  return panel;
}
