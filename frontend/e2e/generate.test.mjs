// Generate → queue → gallery, end to end through the test host.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openApp, waitFor } from "./harness.mjs";

let app;
before(async () => {
  app = await openApp();
});
after(async () => app?.close());

const queueCards = () => app.page.locator("article.queue-card");
const tiles = () => app.page.getByTestId("render-item");

async function storedRecord(id) {
  const r = await app.host.invoke("get_render", { id });
  return r.ok ? r.value : null;
}

test("a render set up in the form is queued once, progresses and lands first in the gallery", async () => {
  const { page } = app;
  await page.getByLabel("Prompt", { exact: true }).fill("a lighthouse\non a cliff\nat dusk");
  await page.getByLabel("Steps", { exact: true }).fill("4");
  await page.getByLabel("Steps", { exact: true }).press("Tab");
  await page.getByLabel("Seed", { exact: true }).fill("1234");
  await page.getByLabel("Seed", { exact: true }).press("Tab");

  // Alt+Enter outside a text field, twice in quick succession: one render.
  await page.locator("section.generate-workspace").click();
  await page.keyboard.press("Alt+Enter");
  await page.keyboard.press("Alt+Enter");

  const card = await waitFor(async () => ((await queueCards().count()) > 0 ? queueCards().first() : null), { message: "a queue card" });
  const label = await card.getAttribute("aria-label");
  const id = label.replace("Queue job ", "");
  const stored = await storedRecord(id);
  assert.equal(stored.pos, "a lighthouse on a cliff\nat dusk");
  assert.equal(stored.steps, 4);
  assert.equal(stored.seed, 1234);
  await page.waitForTimeout(1500);
  const queue = (await app.host.invoke("get_queue")).value;
  const mine = queue.filter((r) => r.pos === stored.pos);
  const finishedMeanwhile = (await storedRecord(id))?.status === "FINISHED";
  assert.equal(mine.length + (finishedMeanwhile ? 1 : 0), 1, "a double Alt+Enter submits once");

  // The card follows the render: its step text and status move on.
  await waitFor(async () => /RENDERING|FINISHED/.test((await storedRecord(id))?.status ?? ""), { message: "rendering" });
  const seen = new Set();
  let finishedAt = 0;
  await waitFor(async () => {
    const text = (await card.locator(".card-status").textContent().catch(() => "")) ?? "";
    if (text) seen.add(text);
    const r = await storedRecord(id);
    if (r?.status === "FINISHED" && !finishedAt) finishedAt = Date.now();
    return finishedAt;
  }, { timeout: 60_000, interval: 50, message: "the render to finish" });
  assert.ok([...seen].some((t) => /\d+\/ 4 Steps/.test(t) || /RENDERING/.test(t)), `card showed progress: ${[...seen].join(" | ")}`);

  // The finished file is the first tile within about a second.
  const filename = (await storedRecord(id)).filename;
  await waitFor(async () => (await tiles().first().getAttribute("data-path").catch(() => null)) === filename, { timeout: 5_000, interval: 50, message: "the first tile" });
  const delay = Date.now() - finishedAt;
  assert.ok(delay < 2_500, `the tile appeared ${delay} ms after the render finished`);
  // The finished render leaves the queue panel.
  await waitFor(async () => (await page.locator(`article[aria-label="Queue job ${id}"]`).count()) === 0, { message: "the card to go" });
});

test("pause, resume and cancel never overwrite a finished render", async () => {
  const { page, host } = app;
  const made = await host.invoke("generate", { render: { status: "QUEUED", pos: "held back", steps: 40, width: 64, height: 64, img2imgstrength: 0.5, pipeline: "TEST" } });
  assert.ok(made.ok, JSON.stringify(made.value));
  const queue = (await host.invoke("get_queue")).value;
  const id = queue.find((r) => r.pos === "held back").id;
  const card = page.locator(`article[aria-label="Queue job ${id}"]`);
  await card.waitFor();
  await card.getByRole("button", { name: `Pause queue job ${id}` }).click();
  await waitFor(async () => (await storedRecord(id)).status === "PAUSED" || (await storedRecord(id)).status === "FINISHED", { message: "paused" });
  if ((await storedRecord(id)).status === "PAUSED") {
    await card.getByRole("button", { name: `Resume queue job ${id}` }).click();
    await waitFor(async () => (await storedRecord(id)).status !== "PAUSED", { message: "resumed" });
    assert.notEqual((await storedRecord(id)).status, "ACTIVE");
  }
  await waitFor(async () => (await storedRecord(id)).status === "FINISHED", { timeout: 90_000, message: "finished" });
  const finished = await storedRecord(id);
  // A card that still shows the render (the list has not caught up) may be
  // pressed: the finished record stays as it is.
  const pause = card.getByRole("button", { name: `Pause queue job ${id}` });
  if (await pause.count()) await pause.click({ timeout: 1000 }).catch(() => {});
  await page.waitForTimeout(500);
  assert.deepEqual(await storedRecord(id), finished);
});

test("a queued render's settings load back into the form", async () => {
  const { page, host } = app;
  await host.invoke("generate", { render: { status: "QUEUED", pos: "settings to reload", neg: "blurry", steps: 40, width: 64, height: 48, guidance: 3.5, img2imgstrength: 0.5, pipeline: "SDXL", reponame: "stabilityai/stable-diffusion-xl-base-1.0", bitdepth: 16 } });
  const id = (await host.invoke("get_queue")).value.find((r) => r.pos === "settings to reload").id;
  const card = page.locator(`article[aria-label="Queue job ${id}"]`);
  await card.waitFor();
  await page.getByLabel("Prompt", { exact: true }).fill("something else");
  await card.getByRole("button", { name: `Load queue settings ${id}` }).click();
  assert.equal(await page.getByLabel("Prompt", { exact: true }).inputValue(), "settings to reload");
  assert.equal(await page.getByLabel("Negative prompt", { exact: true }).inputValue(), "blurry");
  assert.equal(await page.getByLabel("Model pipeline", { exact: true }).inputValue(), "SDXL");
  assert.equal(await page.getByLabel("Height", { exact: true }).inputValue(), "48");
  assert.equal(await page.getByLabel("CFG", { exact: true }).inputValue(), "3.5");
  await host.invoke("delete_render", { id });
});

test("a refused render shows the command's message in the banner until it is closed", async () => {
  const { page } = app;
  await page.getByLabel("Height", { exact: true }).fill("1000.5");
  await page.getByLabel("Height", { exact: true }).press("Tab");
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  const banner = page.getByRole("alert");
  await banner.waitFor({ timeout: 5_000 });
  assert.match(await banner.textContent(), /invalid args `render` for command `generate`/);
  // The form keeps its values, so the user can mend and submit again.
  assert.equal(await page.getByLabel("Height", { exact: true }).inputValue(), "1000.5");
  await banner.getByRole("button", { name: "Close error" }).click();
  assert.equal(await page.getByRole("alert").count(), 0);
  await page.getByLabel("Height", { exact: true }).fill("64");
  await page.getByLabel("Height", { exact: true }).press("Tab");
  assert.deepEqual(app.errors, []);
});
