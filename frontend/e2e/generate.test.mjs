// Generate → queue → gallery, end to end through the test host.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openApp, waitFor } from "./harness.mjs";

let app;
const shot = (name) => app.page.screenshot({ path: `${process.env.QIRO_SCREENSHOT_DIR ?? "/tmp"}/${name}.png` });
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

let rendered;

test("a render set up in the form is queued once and its card follows it to the end", async () => {
  const { page } = app;
  await page.getByLabel("Prompt", { exact: true }).fill("a lighthouse\non a cliff\nat dusk");
  await page.getByLabel("Steps", { exact: true }).fill("8");
  await page.getByLabel("Steps", { exact: true }).press("Tab");
  await page.getByLabel("Seed", { exact: true }).fill("1234");
  await page.getByLabel("Seed", { exact: true }).press("Tab");

  // Alt+Enter outside a text field, twice in quick succession: one render.
  await page.locator("section.generate-workspace").click();
  await page.keyboard.press("Alt+Enter");
  await page.keyboard.press("Alt+Enter");

  const card = await waitFor(async () => ((await queueCards().count()) > 0 ? queueCards().first() : null), { message: "a queue card" });
  const id = (await card.getAttribute("aria-label")).replace("Queue job ", "");
  const stored = await storedRecord(id);
  assert.equal(stored.pos, "a lighthouse on a cliff\nat dusk");
  assert.equal(stored.steps, 8);
  assert.equal(stored.seed, 1234);
  assert.equal(await storedRecord(String(Number(id) + 1)), null, "a double Alt+Enter submits once");

  // The card shows the steps as the render stores them.
  const seen = new Set();
  let finishedAt = 0;
  await waitFor(async () => {
    const text = await card.locator(".card-status").textContent({ timeout: 200 }).catch(() => "");
    if (text) seen.add(text.trim());
    const r = await storedRecord(id);
    if (r?.status === "FINISHED") finishedAt = Date.now();
    return finishedAt;
  }, { timeout: 60_000, interval: 50, message: "the render to finish" });
  assert.ok([...seen].some((t) => /^[1-8]\/ 8 Steps\s*RENDERING$/.test(t)), `the card showed progress: ${[...seen].join(" | ")}`);
  // A finished render leaves the queue panel.
  await waitFor(async () => (await page.locator(`article[aria-label="Queue job ${id}"]`).count()) === 0, { message: "the card to go" });
  rendered = { id, finishedAt, filename: (await storedRecord(id)).filename };
  assert.equal(await storedRecord(String(Number(id) + 1)), null, "still one render");
});

test("the finished PNG is the first tile of the gallery within about a second", async () => {
  assert.ok(await app.host.available("list_render_dir"), "list_render_dir is bound");
  await waitFor(async () => (await tiles().first().getAttribute("data-path").catch(() => null)) === rendered.filename, { timeout: 5_000, interval: 50, message: "the first tile" });
  const delay = Date.now() - rendered.finishedAt;
  assert.ok(delay < 2_500, `the tile appeared ${delay} ms after the render finished`);
});

test("pause and resume write only the status, and never touch a finished render", async () => {
  const { page, host } = app;
  const made = await host.invoke("generate", { render: { status: "QUEUED", pos: "held back", steps: 8, width: 64, height: 64, img2imgstrength: 0.5, pipeline: "TEST" } });
  assert.ok(made.ok, JSON.stringify(made.value));
  const id = (await host.invoke("get_queue")).value.find((r) => r.pos === "held back").id;
  const card = page.locator(`article[aria-label="Queue job ${id}"]`);
  await card.waitFor();
  await card.getByRole("button", { name: `Pause queue job ${id}` }).click();
  await waitFor(async () => ["PAUSED", "FINISHED"].includes((await storedRecord(id)).status), { message: "paused" });
  if ((await storedRecord(id)).status === "PAUSED") {
    const paused = await storedRecord(id);
    assert.equal(paused.pos, "held back");
    await page.waitForTimeout(1000);
    assert.equal((await storedRecord(id)).status, "PAUSED", "a paused render is not rendered on");
    await card.getByRole("button", { name: `Resume queue job ${id}` }).click();
    await waitFor(async () => (await storedRecord(id)).status !== "PAUSED", { message: "resumed" });
    assert.notEqual((await storedRecord(id)).status, "ACTIVE");
  }
  await waitFor(async () => (await storedRecord(id)).status === "FINISHED", { timeout: 90_000, message: "finished" });
  const finished = await storedRecord(id);
  const pause = card.getByRole("button", { name: `Pause queue job ${id}` });
  if (await pause.count()) await pause.click({ timeout: 1000 }).catch(() => {});
  await page.waitForTimeout(500);
  assert.deepEqual(await storedRecord(id), finished);
});

test("cancelling a running render stops it; deleting a card removes its record", async () => {
  const { page, host } = app;
  await host.invoke("generate", { render: { status: "QUEUED", pos: "to cancel", steps: 8, width: 64, height: 64, img2imgstrength: 0.5, pipeline: "TEST" } });
  const id = (await host.invoke("get_queue")).value.find((r) => r.pos === "to cancel").id;
  const card = page.locator(`article[aria-label="Queue job ${id}"]`);
  // After a step, so that there is an image to keep.
  await waitFor(async () => (await storedRecord(id)).step >= 1, { message: "a step rendered" });
  await card.getByRole("button", { name: `Cancel queue job ${id}` }).click();
  await waitFor(async () => (await storedRecord(id)).status === "CANCEL", { message: "cancelled" });
  const step = (await storedRecord(id)).step;
  await page.waitForTimeout(1000);
  assert.deepEqual([(await storedRecord(id)).status, (await storedRecord(id)).step], ["CANCEL", step], "the render stopped");
  // The image it reached is in the gallery, marked as cut short; the
  // finished render's tile is not.
  const file = (await storedRecord(id)).filename;
  const tile = page.locator(`[data-path="${file}"]`);
  const badge = tile.getByLabel("Cancelled render, not finished");
  await badge.waitFor({ timeout: 5_000 });
  assert.equal(await badge.textContent(), "Cancelled");
  assert.match(await tile.locator("img").getAttribute("alt"), /cancelled before it finished$/);
  assert.equal(await page.locator(`[data-path="${rendered.filename}"]`).getByText("Cancelled").count(), 0);
  await shot("gallery-cancelled-render");
  await card.getByRole("button", { name: `Delete queue job ${id}` }).click();
  await waitFor(async () => (await storedRecord(id)) === null, { message: "the record to go" });
  assert.equal(await card.count(), 0);
  // Without its queue record, after a reload, the file itself says so.
  await page.reload();
  await badge.waitFor({ timeout: 10_000 });
  await page.locator(`[data-path="${rendered.filename}"] img`).waitFor();
  assert.equal(await page.locator(`[data-path="${rendered.filename}"]`).getByText("Cancelled").count(), 0);
});

test("steps above the cap say at the field that renders use 250, and 250 are sent", async () => {
  const { page } = app;
  const steps = page.getByLabel("Steps", { exact: true });
  const cap = page.locator("#steps-cap");
  await steps.fill("250");
  assert.equal(await cap.count(), 0, "250 is within the cap");
  // While typing, before the value is committed.
  await steps.fill("300");
  await cap.waitFor({ timeout: 2_000 });
  assert.equal(await cap.textContent(), "250 at most: renders use 250 steps");
  assert.equal(await steps.getAttribute("aria-describedby"), "steps-cap");
  await shot("generate-steps-cap");
  await steps.press("Tab");
  assert.equal(await steps.inputValue(), "300", "the field keeps what was typed");
  await cap.waitFor();
  // Beside the field, on its line.
  const [field, hint] = await Promise.all([steps.boundingBox(), cap.boundingBox()]);
  assert.ok(Math.abs(field.y + field.height / 2 - (hint.y + hint.height / 2)) < field.height, `hint ${JSON.stringify(hint)} beside field ${JSON.stringify(field)}`);
  await page.getByLabel("Prompt", { exact: true }).fill("capped steps");
  const queued = app.invoked.length;
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  await waitFor(() => app.invoked.slice(queued).some((c) => c.name === "generate"), { message: "the submission" });
  assert.equal(app.invoked.slice(queued).find((c) => c.name === "generate").args.render.steps, 250);
  const id = await waitFor(async () => (await app.host.invoke("get_queue")).value.find((r) => r.pos === "capped steps")?.id, { message: "the record" });
  assert.equal((await storedRecord(id)).steps, 250);
  await app.host.invoke("delete_render", { id });
  await steps.fill("8");
  await steps.press("Tab");
  assert.equal(await cap.count(), 0);
});

test("a queued render's settings load back into the form", async () => {
  const { page, host } = app;
  await host.invoke("generate", { render: { status: "PAUSED", pos: "settings to reload", neg: "blurry", steps: 40, width: 64, height: 48, guidance: 3.5, img2imgstrength: 0.5, pipeline: "SDXL", reponame: "stabilityai/stable-diffusion-xl-base-1.0", bitdepth: 16 } });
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
