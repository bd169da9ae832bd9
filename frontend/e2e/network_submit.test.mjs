// A render sent to the network from the Generate screen, signed in to the
// host's fake web service: the job is created with the file names of its
// two source images, both images are uploaded into their slots, and the
// queue panel shows the job's card with the sources from the local files.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { dismissBanner, emitDragDrop, openApp, plainPngBytes, signInFromSettings, waitFor, writePlainPng } from "./harness.mjs";

let app;
let firstJob;
const shot = (name) => app.page.screenshot({ path: `${process.env.QIRO_SCREENSHOT_DIR ?? "/tmp"}/${name}.png` });
before(async () => {
  app = await openApp({ width: 1280, height: 800 }, { shell: true });
  await app.host.webAccount("ada@example.com", "secret", "Ada Lovelace", { available: 10 });
});
after(async () => app?.close());

async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

async function addSource(file) {
  const { page } = app;
  await emitDragDrop(page, "over", await centre(page.locator("section.generate-workspace")), [file]);
  const add = page.getByRole("group", { name: "Load dropped image" }).getByRole("button", { name: /Add source image/ });
  await emitDragDrop(page, "drop", await centre(add), [file]);
}

test("signed out, Generate with Network says to sign in first and sends nothing", async () => {
  const { page, host } = app;
  await page.getByLabel("Render location").selectOption("Network");
  // The form takes the location from its next settings read.
  await waitFor(async () => (await host.invoke("get_qiro_settings")).value.render_location === "Network", { message: "Network stored" });
  await page.waitForTimeout(2500);
  await page.getByLabel("Prompt", { exact: true }).fill("a harbour at dusk");
  const before = app.invoked.length;
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  await dismissBanner(page, "Sign in before submitting a render");
  const sent = app.invoked.slice(before).map((c) => c.name);
  assert.equal(sent.filter((n) => n === "network_render_create" || n === "generate").length, 0, sent.join(", "));
  // Nothing to resolve: Generate stays ready for after the sign-in.
  assert.equal(await page.getByRole("region", { name: "Cloud submission status" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Generate", exact: true }).isDisabled(), false);
  assert.deepEqual(app.errors, []);
});

test("Generate with Network creates the job, uploads both references and shows the job's card", async () => {
  const { page, host } = app;
  const first = writePlainPng(path.join(host.dataRoot, "img2img", "harbour.png"), 48, 32);
  const second = writePlainPng(path.join(host.dataRoot, "img2img", "style guide.png"), 24, 40);

  await signInFromSettings(page, "ada@example.com", "secret");

  await page.getByRole("button", { name: "QIRO IMAGES" }).click();
  await page.getByLabel("Render location").selectOption("Network");
  await waitFor(async () => (await host.invoke("get_qiro_settings")).value.render_location === "Network", { message: "Network stored" });
  await page.waitForTimeout(2500);

  await addSource(first);
  await page.locator(".workspace-panel", { hasText: "SOURCE 1:" }).waitFor();
  await addSource(second);
  await page.locator(".workspace-panel", { hasText: "SOURCE 2:" }).waitFor();
  await page.getByLabel("Prompt", { exact: true }).fill("a harbour at dusk");

  const before = app.invoked.length;
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  // The job's card may poll the job meanwhile: only the create and the
  // uploads are in a fixed order, and a read of the job follows them.
  const since = () => app.invoked.slice(before);
  const sent = () => since().filter((c) => c.name === "network_render_create" || c.name === "network_render_upload_reference");
  await waitFor(() => sent().length === 3, { message: "the create and both uploads" });
  const [create, upload1, upload2] = sent();
  assert.deepEqual([create, upload1, upload2].map((c) => c.name), [
    "network_render_create", "network_render_upload_reference", "network_render_upload_reference",
  ]);
  const job = upload1.args.id;
  assert.match(job, /^job-\d+$/);
  firstJob = job;
  await waitFor(() => since().some((c) => c.name === "network_render_get_by_id" && c.args.id === job && c.at >= upload2.at),
    { message: "the job re-read after its uploads" });
  const render = create.args.input.render;
  assert.equal(render.img2img, "harbour.png");
  assert.equal(render.img2img2, "style guide.png");
  assert.equal(render.pos, "a harbour at dusk");
  assert.equal(render.status, "QUEUED");
  assert.deepEqual(upload1.args, { id: job, slot: 1, path: first });
  assert.deepEqual(upload2.args, { id: job, slot: 2, path: second });
  assert.equal(app.invoked.slice(before).filter((c) => c.name === "generate").length, 0, "no local render");

  // The service holds the bytes of each file in its own slot.
  for (const [slot, file] of [[1, first], [2, second]]) {
    const saved = await host.invoke("network_render_retry_reference", { id: job, slot });
    assert.equal(saved.ok, true, JSON.stringify(saved.value));
    assert.deepEqual(fs.readFileSync(saved.value), fs.readFileSync(file), `slot ${slot}`);
  }

  // The card comes with the panel's next id poll; the job left PAUSED once
  // both references were in.
  if ((await page.getByRole("button", { name: "Show queue" }).count()) > 0) await page.getByRole("button", { name: "Show queue" }).click();
  const jobCard = page.getByRole("article", { name: `Queue job ${job}` });
  await jobCard.waitFor({ timeout: 10_000 });
  await waitFor(async () => (await jobCard.locator(".status-text").textContent()) === "QUEUED", { message: "the card's status" });
  assert.match(await jobCard.textContent(), /a harbour at dusk/);
  const sources = jobCard.locator("img.card-image, .card-image img");
  const srcs = await waitFor(async () => {
    const all = await sources.evaluateAll((imgs) => imgs.map((i) => decodeURIComponent(i.getAttribute("src") ?? "")));
    return all.length === 2 ? all : null;
  }, { message: "two source images on the card" });
  assert.ok(srcs[0].includes(first) && srcs[1].includes(second), srcs.join(", "));
  assert.equal(await page.getByRole("region", { name: "Cloud submission status" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Generate", exact: true }).isDisabled(), false);
  await jobCard.scrollIntoViewIfNeeded();
  await shot("network-submit-job-card");
  assert.deepEqual(app.errors, []);
});

test("a job no worker takes says that no worker of the farms is active, until one is", async () => {
  const { page, host } = app;
  const jobCard = page.getByRole("article", { name: `Queue job ${firstJob}` });
  const note = jobCard.getByRole("note");
  await note.waitFor({ timeout: 15_000 });
  assert.equal(await note.textContent(),
    "No active worker in your farms: this render waits until one takes it. Turn NR on at a machine of one of your farms, or add a GPU under Network settings.");
  assert.equal(await jobCard.locator(".status-text").textContent(), "QUEUED");
  await shot("network-job-card-no-worker");
  // A worker that stopped answering a minute ago serves nothing either.
  const now = Date.now();
  await host.webWorker("ada@example.com", { name: "Silent PC", kind: "PEER", status: "ACTIVE", updated_at: now - 120_000, created_at: now - 3_600_000 });
  await page.waitForTimeout(6_000);
  assert.equal(await note.count(), 1);
  await host.webWorker("ada@example.com", { name: "Studio PC", kind: "PEER", status: "ACTIVE", updated_at: Date.now(), created_at: now - 3_600_000 });
  await note.waitFor({ state: "detached", timeout: 15_000 });
  assert.equal(await jobCard.locator(".status-text").textContent(), "QUEUED");
  assert.deepEqual(app.errors, []);
});

test("a refused upload leaves the job retryable from the queue panel; the retry sends slot 2 only", async () => {
  const { page, host } = app;
  await host.webScript("POST", "/network_renders_img2img2", 500, JSON.stringify("storage is full"));
  const before = app.invoked.length;
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  const panel = page.getByRole("region", { name: "Cloud submission status" });
  await panel.waitFor();
  assert.match(await panel.textContent(), /Job: job-\d+/);
  assert.equal(await page.getByRole("button", { name: "Generate", exact: true }).isDisabled(), true);
  await shot("network-submit-retry");

  await host.webScript("POST", "/network_renders_img2img2", 0, "");
  const retryFrom = app.invoked.length;
  await panel.getByRole("button", { name: "Retry reference uploads" }).click();
  const uploads = () => app.invoked.slice(retryFrom).filter((c) => c.name === "network_render_upload_reference");
  await waitFor(async () => uploads().length > 0 && (await panel.count()) === 0 &&
    !(await page.getByRole("button", { name: "Generate", exact: true }).isDisabled()), { message: "the retry to complete" });
  assert.deepEqual(uploads().map((c) => c.args.slot), [2]);
  assert.equal(app.invoked.slice(before).filter((c) => c.name === "network_render_create").length, 1);
  assert.equal(await page.getByRole("button", { name: "Generate", exact: true }).isDisabled(), false);
  assert.deepEqual(app.errors, []);
});

test("after a reload the card knows only the file names; Retry preview fetches each source from the service", async () => {
  const { page, host } = app;
  await page.reload();
  await page.getByRole("button", { name: "Generate", exact: true }).waitFor();
  if ((await page.getByRole("button", { name: "Show queue" }).count()) > 0) await page.getByRole("button", { name: "Show queue" }).click();
  const jobCard = page.getByRole("article", { name: `Queue job ${firstJob}` });
  await jobCard.waitFor({ timeout: 10_000 });
  const retries = jobCard.getByRole("button", { name: "Retry preview" });
  await waitFor(async () => (await retries.count()) === 2, { message: "two sources that cannot be shown" });
  const from = app.invoked.length;
  await retries.first().click();
  await waitFor(async () => (await retries.count()) === 1, { message: "source 1 shown" });
  await retries.first().click();
  await waitFor(async () => (await retries.count()) === 0, { message: "source 2 shown" });
  const asked = app.invoked.slice(from).filter((c) => c.name === "network_render_retry_reference").map((c) => c.args);
  assert.deepEqual(asked, [{ id: firstJob, slot: 1 }, { id: firstJob, slot: 2 }]);
  const shown = await jobCard.locator("img.card-image").evaluateAll((imgs) =>
    imgs.map((i) => ({ path: new URL(i.src).searchParams.get("path"), width: i.naturalWidth })));
  assert.equal(shown.length, 2);
  // Each copy is a file of the data root holding the bytes that were sent.
  const sent = [fs.readFileSync(path.join(host.dataRoot, "img2img", "harbour.png")), fs.readFileSync(path.join(host.dataRoot, "img2img", "style guide.png"))];
  shown.forEach((img, i) => {
    assert.ok(img.width > 0, `source ${i + 1} drawn`);
    assert.ok(img.path.startsWith(fs.realpathSync(host.dataRoot)), img.path);
    assert.deepEqual(fs.readFileSync(img.path), sent[i]);
  });
  await jobCard.scrollIntoViewIfNeeded();
  await shot("network-submit-reference-retry");
  assert.deepEqual(app.errors, []);
});

test("the job's card follows its worker to FINISHED, and its output opens in the Cloud gallery and full screen", async () => {
  const { page, host } = app;
  const jobCard = page.getByRole("article", { name: `Queue job ${firstJob}` });
  // Finished jobs are off the panel's filters by default.
  await page.getByRole("button", { name: "Toggle queue filters" }).click();
  await page.getByRole("button", { name: "Toggle FINISHED queue jobs" }).click();
  const job = JSON.parse(JSON.stringify((await host.invoke("network_render_get_by_id", { id: firstJob })).value));
  await host.webJob(firstJob, { status: "RENDERING", render: { ...job.render, step: 4, steps: 9 } });
  await waitFor(async () => (await jobCard.locator(".status-text").textContent()) === "RENDERING", { message: "RENDERING on the card" });
  assert.equal(await jobCard.locator(".step-text").textContent(), "4/ 9 Steps");

  await host.webFile("out-harbour", plainPngBytes(80, 60), "image/png", "harbour-render.png");
  await host.webJob(firstJob, { status: "FINISHED", render_files: ["out-harbour"], render: { ...job.render, step: 9, steps: 9 } });
  await waitFor(async () => (await jobCard.locator(".status-text").textContent()) === "FINISHED", { message: "FINISHED on the card" });
  await jobCard.scrollIntoViewIfNeeded();
  await shot("network-submit-finished");

  await page.getByRole("group", { name: "Gallery location" }).getByRole("button", { name: "Cloud" }).click();
  const gallery = page.getByRole("region", { name: "Cloud gallery" });
  const group = gallery.getByRole("group", { name: "a harbour at dusk" });
  await group.waitFor({ timeout: 15_000 });
  const tile = group.getByRole("button", { name: "Open fullscreen" });
  await tile.waitFor({ timeout: 15_000 });
  await tile.click();
  const dialog = page.getByRole("dialog", { name: "Cloud fullscreen preview" });
  const big = dialog.getByRole("img", { name: "a harbour at dusk" });
  await waitFor(async () => (await big.count()) === 1 && (await big.evaluate((i) => i.naturalWidth)) === 80, { message: "the output full screen" });
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(app.errors, []);
});

test("a pause the service refuses says so on the banner, and the card keeps the job's status", async () => {
  const { page, host } = app;
  const jobCard = page.getByRole("article", { name: `Queue job ${firstJob}` });
  await host.webScript("PUT", `/network_renders/${firstJob}`, 500, JSON.stringify("jobs are read-only today"));
  await jobCard.getByRole("button", { name: `Pause queue job ${firstJob}` }).click();
  await dismissBanner(page, /500|read-only/);
  await waitFor(async () => (await jobCard.locator(".status-text").textContent()) === "FINISHED", { message: "the service's status back on the card" });
  assert.equal((await host.invoke("network_render_get_by_id", { id: firstJob })).value.status, "FINISHED");
  await host.webScript("PUT", `/network_renders/${firstJob}`, 0, "");
  assert.deepEqual(app.errors, []);
});

test("a create whose answer is lost blocks Generate until the user has checked the recent jobs", async () => {
  const { page, host } = app;
  await page.getByRole("button", { name: "QIRO IMAGES" }).click();
  // No sources this time: the form's workspace is emptied first.
  for (const slot of [2, 1]) {
    const close = page.getByRole("button", { name: `Close source image ${slot}` });
    if (await close.count()) await close.click();
  }
  await page.getByLabel("Prompt", { exact: true }).fill("a lost request");
  await host.webScript("POST", "/network-render", 502, JSON.stringify("gateway timed out"));
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  const panel = page.getByRole("region", { name: "Cloud submission status" });
  await panel.getByText("The create response was lost or invalid.", { exact: false }).first().waitFor();
  await dismissBanner(page, /502|gateway timed out|create response was lost/);
  assert.equal(await page.getByRole("button", { name: "Generate", exact: true }).isDisabled(), true);
  assert.equal(await panel.getByRole("button", { name: "Retry reference uploads" }).count(), 0);
  await host.webScript("POST", "/network-render", 0, "");

  await panel.getByRole("button", { name: "Check recent jobs" }).click();
  const recent = panel.getByRole("group", { name: "Recent cloud jobs" });
  await recent.waitFor();
  // The jobs of this account, newest first, each with its status and prompt.
  assert.match(await recent.textContent(), new RegExp(`${firstJob} · FINISHED · a harbour at dusk`));
  await panel.getByRole("button", { name: "I checked my jobs; allow a new submission" }).click();
  await panel.waitFor({ state: "detached" });
  await waitFor(async () => !(await page.getByRole("button", { name: "Generate", exact: true }).isDisabled()), { message: "Generate ready again" });
  assert.deepEqual(app.errors, []);
});
