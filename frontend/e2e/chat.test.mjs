// The TEXT screen against the real chat command: a tiny random-weight model
// in a hub cache of the test's own (no hub is ever asked), the answer
// streamed into the page and rendered as sanitised Markdown.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { openApp, waitFor } from "./harness.mjs";

const fixtures = process.env.QIRO_CHAT_FIXTURES;
const commit = "0123456789abcdef0123456789abcdef01234567";

// The files of one repository at "main", as the hub client caches them.
function cache(hub, repo, file, from) {
  const dir = path.join(hub, `models--${repo.replace("/", "--")}`);
  fs.mkdirSync(path.join(dir, "refs"), { recursive: true });
  fs.mkdirSync(path.join(dir, "snapshots", commit), { recursive: true });
  fs.writeFileSync(path.join(dir, "refs", "main"), commit);
  fs.copyFileSync(from, path.join(dir, "snapshots", commit, file));
}

let app;
let hfHome;
before(async () => {
  hfHome = fs.mkdtempSync(path.join(os.tmpdir(), "qiro-chat-hub-"));
  // The screen starts on row 1 of the model list: a Qwen 3 model.
  cache(path.join(hfHome, "hub"), "mradermacher/Qwen3-8B-abliterated-GGUF", "Qwen3-8B-abliterated.Q4_K_M.gguf",
    path.join(fixtures, "qwen3-chatty-q8_0.gguf"));
  cache(path.join(hfHome, "hub"), "Qwen/Qwen3-8B", "tokenizer.json", path.join(fixtures, "tokenizer.json"));
  process.env.HF_HOME = hfHome;
  process.env.HF_ENDPOINT = "http://127.0.0.1:9";
  app = await openApp();
});
after(async () => {
  await app?.close();
  if (hfHome) fs.rmSync(hfHome, { recursive: true, force: true });
});

test("starts on the CPU without a GPU; a GPU request says to choose CPU, a CPU one streams its answer", async () => {
  const { page } = app;
  // A fixed seed for every request, so the sampled answer is the same in
  // every run.
  await page.evaluate(() => {
    Math.random = () => 0.25;
  });
  await page.getByRole("button", { name: "QIRO TEXT" }).click();
  const screen = page.getByRole("region", { name: "TEXT" });
  await screen.waitFor();
  assert.match(await screen.locator(".chat-model").textContent(), /mradermacher\/Qwen3-8B-abliterated-GGUF/);

  // This machine has no GPU: the screen starts with "CPU" pressed.
  await waitFor(async () => (await screen.getByRole("button", { name: "CPU" }).getAttribute("aria-pressed")) === "true",
    { message: "CPU pressed" });
  assert.equal(await screen.getByRole("button", { name: "GPU" }).getAttribute("aria-pressed"), "false");
  await screen.getByRole("button", { name: "GPU" }).click();

  const input = screen.getByRole("textbox", { name: "Message" });
  await input.fill("Say <b>hi</b>\n<script>window.__chatScript = 1</script><img src=x onerror=\"window.__chatImg = 1\">\n\n```python\ndef f():\n    return 1\n```");
  await screen.getByRole("button", { name: "Send" }).click();
  await waitFor(async () => /^Error: no usable GPU \(.*\); choose CPU and send the message again$/.test(
    (await screen.locator(".chat-status").textContent()) ?? ""), { message: "the no-GPU status" });
  // A failed run keeps the send button waiting until the input is cleared.
  assert.equal(await screen.getByRole("button", { name: "Waiting" }).count(), 1);

  // The user's turn is rendered, with its active content removed.
  const first = screen.locator(".chat-section").first();
  assert.equal(await first.locator("b").textContent(), "hi");
  assert.equal(await first.locator("script").count(), 0);
  assert.equal(await first.locator("img").count(), 1);
  assert.equal(await first.locator("img").getAttribute("onerror"), null);
  assert.equal(await page.evaluate(() => [window.__chatScript, window.__chatImg]).then((v) => v.join()), ",");
  assert.equal(await first.locator("code.hljs.language-python .hljs-keyword").first().textContent(), "def");
  assert.doesNotMatch(await first.textContent(), /no_think/);

  await screen.getByRole("button", { name: "Clear message" }).click();
  await screen.getByRole("button", { name: "CPU" }).click();
  await input.fill("Hello");
  await screen.getByRole("button", { name: "Send" }).click();
  await waitFor(async () => (await screen.getByRole("button", { name: "Send" }).count()) === 1,
    { timeout: 120_000, message: "the answer to end" });
  assert.equal(await screen.locator(".chat-status").textContent(), "Ready");
  const sections = screen.locator(".chat-section");
  // The first turn, its (empty) failed answer left out, the second turn and
  // the streamed answer.
  assert.equal(await sections.count(), 3);
  const answer = (await sections.nth(2).locator(".chat-text").textContent()) ?? "";
  assert.ok(answer.length > 0, "an answer was streamed");
  await page.screenshot({ path: path.join(process.env.QIRO_SCREENSHOT_DIR ?? os.tmpdir(), "chat.png") });

  // Leaving the screen keeps the conversation.
  await page.getByRole("button", { name: "QIRO IMAGES" }).click();
  await page.getByRole("button", { name: "QIRO TEXT" }).click();
  assert.equal(await screen.locator(".chat-section").count(), 3);

  await screen.getByRole("button", { name: "Clear conversation" }).click();
  assert.equal(await screen.locator(".chat-section").count(), 0);
  assert.deepEqual(app.errors, []);
});
