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
  // Row 5 answers each question to its whole budget of 10000 tokens: an
  // answer still being written for as long as a test needs.
  cache(path.join(hfHome, "hub"), "unsloth/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q4_K_M.gguf",
    path.join(fixtures, "qwen3-endless-q8_0.gguf"));
  cache(path.join(hfHome, "hub"), "Qwen/Qwen3-0.6B", "tokenizer.json", path.join(fixtures, "tokenizer.json"));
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

// Picks a row of the model list by its name.
async function chooseModel(screen, name) {
  await screen.locator(".chat-model").click();
  await screen.locator(".chat-model-list").getByRole("button", { name, exact: true }).click();
}

// Where the conversation stands: how far its end is below what it shows,
// how far it is scrolled, and how long the newest answer is.
function conversationView(screen) {
  return screen.locator(".chat-conversation").evaluate((el) => {
    const sections = el.querySelectorAll(".chat-section .chat-text");
    return {
      below: el.scrollHeight - el.scrollTop - el.clientHeight,
      top: el.scrollTop,
      overflow: el.scrollHeight - el.clientHeight,
      answer: sections.length > 1 ? sections[sections.length - 1].textContent.length : 0,
    };
  });
}

test("the status says Thinking until text comes, the view follows the answer unless scrolled up, and a question after a clear ends the answer still written", async () => {
  const { page } = app;
  const screen = page.getByRole("region", { name: "TEXT" });
  await page.getByRole("button", { name: "QIRO TEXT" }).click();
  await screen.waitFor();
  // The end of each chat call the page makes from here on, in order.
  const ended = [];
  const mine = new Set();
  page.on("request", (request) => {
    if (new URL(request.url()).pathname === "/invoke/chat") mine.add(request);
  });
  page.on("requestfinished", (request) => {
    if (mine.has(request)) ended.push({ body: request.postData(), at: Date.now() });
  });
  // Every status the line showed, with the length of the answer then.
  await screen.locator(".chat-status").evaluate((status) => {
    window.__statuses = [];
    const conversation = document.querySelector(".chat-conversation");
    const note = () => {
      const texts = conversation.querySelectorAll(".chat-section .chat-text");
      const answer = texts.length > 1 ? texts[texts.length - 1].textContent.length : 0;
      const last = window.__statuses[window.__statuses.length - 1];
      if (!last || last.status !== status.textContent || (last.answer === 0) !== (answer === 0)) {
        window.__statuses.push({ status: status.textContent, answer });
      }
    };
    new MutationObserver(note).observe(document.querySelector(".chat-screen"),
      { subtree: true, childList: true, characterData: true });
  });

  await chooseModel(screen, "Qwen 3 0.6B Q4 GGUF");
  const input = screen.getByRole("textbox", { name: "Message" });
  await input.fill("Tell me everything");
  await screen.getByRole("button", { name: "Send" }).click();
  // The answer grows on screen while it is written, and past what the
  // conversation shows: the view keeps its end in sight.
  await waitFor(async () => (await conversationView(screen)).overflow > 150,
    { timeout: 90_000, message: "the answer to outgrow the view" });
  for (let i = 0; i < 3; i++) {
    const before = (await conversationView(screen)).answer;
    await waitFor(async () => (await conversationView(screen)).answer > before + 20, { timeout: 30_000, message: "more text" });
    assert.ok((await conversationView(screen)).below <= 4, "the view follows the answer's end");
  }
  assert.equal(await screen.locator(".chat-status").textContent(), "Answering");
  await page.screenshot({ path: path.join(process.env.QIRO_SCREENSHOT_DIR ?? os.tmpdir(), "chat-answering.png") });
  const statuses = await page.evaluate(() => window.__statuses);
  const firstText = statuses.findIndex((s) => s.answer > 0);
  assert.ok(firstText > 0, JSON.stringify(statuses));
  assert.ok(statuses.slice(0, firstText).some((s) => s.status === "Thinking"), JSON.stringify(statuses));
  assert.deepEqual(statuses.slice(firstText).filter((s) => s.status === "Thinking"), [], JSON.stringify(statuses));

  // Scrolled up to read: the view stays there while the answer grows, and
  // follows again once scrolled back to the end.
  const conversation = screen.locator(".chat-conversation");
  await conversation.hover();
  await page.mouse.wheel(0, -100_000);
  await waitFor(async () => (await conversationView(screen)).top === 0, { message: "scrolled to the top" });
  const read = (await conversationView(screen)).answer;
  await waitFor(async () => (await conversationView(screen)).answer > read + 40, { timeout: 30_000, message: "more text" });
  assert.equal((await conversationView(screen)).top, 0, "the view stays where the user scrolled");
  await page.mouse.wheel(0, 100_000);
  const back = (await conversationView(screen)).answer;
  await waitFor(async () => (await conversationView(screen)).answer > back + 40, { timeout: 30_000, message: "more text" });
  assert.ok((await conversationView(screen)).below <= 4, "the view follows again");

  // Cleared while the answer is still written: nothing of it shows, and
  // the question asked next ends it; that answer is its own run's alone.
  const cleared = Date.now();
  await screen.getByRole("button", { name: "Clear conversation" }).click();
  assert.equal(await screen.locator(".chat-section").count(), 0);
  assert.equal(await screen.locator(".chat-status").textContent(), "");
  assert.equal(ended.length, 0, "the first answer was still being written");
  await chooseModel(screen, "Qwen 3 8B Uncensor Q4 GGUF");
  const answerAfterClear = async () => {
    await input.fill("Hello");
    await screen.getByRole("button", { name: "Send" }).click();
    await waitFor(async () => (await screen.getByRole("button", { name: "Send" }).count()) === 1,
      { timeout: 60_000, message: "the answer to end" });
    assert.equal(await screen.locator(".chat-status").textContent(), "Ready");
    assert.equal(await screen.locator(".chat-section").count(), 2);
    return screen.locator(".chat-section").nth(1).locator(".chat-text").textContent();
  };
  const asked = await answerAfterClear();
  // The answer still written ended before this one did.
  await waitFor(() => ended.length === 2, { timeout: 30_000, message: "both calls to end" });
  assert.match(ended[0].body, /"repo":"unsloth\/Qwen3-0\.6B-GGUF"/);
  assert.ok(ended[0].at > cleared);
  await screen.getByRole("button", { name: "Clear conversation" }).click();
  // Asked again with nothing else running: the same seed, the same answer.
  assert.equal(await answerAfterClear(), asked);
  assert.deepEqual(app.errors, []);
});
