// The Cloud tab of the gallery against the host's fake web service: the
// outputs of finished network renders as tiles, previewed from the copies
// the stream command writes, full screen, downloaded into the renders
// folder, loaded into the Generate screen, deleted; a video output plays
// from its local copy; failures show where they happened.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { closeBanner, dismissBanner, openApp, plainPngBytes, signInFromSettings, waitFor } from "./harness.mjs";

let app;
const shot = (name) => app.page.screenshot({ path: `${process.env.QIRO_SCREENSHOT_DIR ?? "/tmp"}/${name}.png` });
const png = plainPngBytes(64, 48);
// Not a playable film: the page only has to load the copy into a video
// element with its controls.
const film = Buffer.from("\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom", "binary");

before(async () => {
  app = await openApp({ width: 1280, height: 800 }, { shell: true, clock: true });
  await app.host.webAccount("ada@example.com", "secret", "Ada Lovelace", { available: 10 });
});
after(async () => app?.close());

const cloudTab = () => app.page.getByRole("group", { name: "Gallery location" }).getByRole("button", { name: "Cloud" });
const gallery = () => app.page.getByRole("region", { name: "Cloud gallery" });

// The gallery looks for new outputs every 10 s: the page's clock is moved
// on to its next look until `locator` shows (a look already under way
// when the clock moves lets that one pass).
async function nextRefreshShows(locator) {
  for (let tries = 1; ; tries++) {
    await app.page.clock.fastForward(10_000);
    try {
      await locator.waitFor({ timeout: 2_000 });
      return;
    } catch (e) {
      if (tries === 5) throw e;
    }
  }
}

// A job of the signed-in account that its worker finished with `files`.
async function finishedJob(prompt, files) {
  const created = await app.host.invoke("network_render_create", { input: { render: { status: "QUEUED", img2imgstrength: 0.5, pos: prompt, width: 64, height: 48, pipeline: "SDXL" } } });
  assert.equal(created.ok, true, JSON.stringify(created.value));
  for (const f of files) await app.host.webFile(f.id, f.bytes, f.type, f.name);
  await app.host.webJob(created.value.id, { status: "FINISHED", render_files: files.map((f) => f.id) });
  return created.value.id;
}

test("signed out, the Cloud tab asks for a sign-in and reads nothing", async () => {
  const { page } = app;
  const before = app.invoked.length;
  await cloudTab().click();
  await gallery().getByText("Sign in to view your cloud outputs.").waitFor();
  await page.waitForTimeout(500);
  assert.equal(app.invoked.slice(before).filter((c) => c.name.startsWith("network_render_stream") || c.name === "network_render_get_all").length, 0);
});

test("signed in: an empty gallery says so; a finished job's output shows as a tile from its local copy", async () => {
  const { page } = app;
  await signInFromSettings(page, "ada@example.com", "secret");
  await page.getByRole("button", { name: "QIRO IMAGES" }).click();
  await cloudTab().click();
  await gallery().getByText("No cloud outputs yet.").waitFor();

  await finishedJob("a lighthouse in fog", [{ id: "out-1", bytes: png, type: "image/png", name: "lighthouse.png" }]);
  // Still rendering: never listed.
  const busy = await app.host.invoke("network_render_create", { input: { render: { status: "QUEUED", img2imgstrength: 0.5, pos: "still going" } } });
  await app.host.webJob(busy.value.id, { status: "RENDERING", render_files: ["out-x"] });

  const group = gallery().getByRole("group", { name: "a lighthouse in fog" });
  await nextRefreshShows(group);
  const image = group.locator("img.tile-image");
  await waitFor(async () => (await image.count()) === 1 && (await image.evaluate((i) => i.complete && i.naturalWidth)) === 64,
    { message: "the preview drawn" });
  const shown = new URL(await image.getAttribute("src"), app.host.url).searchParams.get("path");
  assert.match(path.basename(path.dirname(shown)), /^qiro-media-preview-/);
  assert.equal(await gallery().getByRole("group", { name: "still going" }).count(), 0);
  const streams = app.invoked.filter((c) => c.name === "network_render_stream");
  assert.deepEqual(streams.map((c) => [c.args.id, c.args.purpose]), [["out-1", "preview"]]);
  assert.match(streams[0].args.requestId, /^[0-9a-f-]{36}$/);
  // The lease of a loaded preview is given back at once.
  await waitFor(() => app.invoked.some((c) => c.name === "network_render_stream_release" && c.args.requestId === streams[0].args.requestId),
    { message: "the preview's transfer released" });
  // The copy goes with its release; the drawn image stays.
  await waitFor(() => !fs.existsSync(shown), { message: "the preview copy removed" });
  assert.equal(await image.evaluate((i) => i.naturalWidth), 64);
  await shot("cloud-gallery-tile");
  assert.deepEqual(app.errors, []);
});

test("the full-screen preview opens from the tile, keeps Tab inside and closes on Escape back to the tile", async () => {
  const { page } = app;
  const tile = gallery().getByRole("button", { name: "Open fullscreen" });
  await tile.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Cloud fullscreen preview" });
  await dialog.waitFor();
  const big = dialog.getByRole("img", { name: "a lighthouse in fog" });
  await waitFor(async () => (await big.count()) === 1 && (await big.evaluate((i) => i.naturalWidth)) === 64, { message: "the full-screen image" });
  const close = dialog.getByRole("button", { name: "Close fullscreen preview" });
  await page.keyboard.press("Tab");
  assert.equal(await close.evaluate((b) => b === document.activeElement), true);
  await page.keyboard.press("Tab");
  assert.equal(await close.evaluate((b) => b === document.activeElement), true, "the only button keeps the focus");
  await shot("cloud-fullscreen");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await tile.evaluate((t) => t === document.activeElement), true, "focus back on the tile");

  // A click on the image closes it too.
  await tile.click();
  await dialog.waitFor();
  await waitFor(async () => (await big.count()) === 1, { message: "the image again" });
  await big.click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(app.errors, []);
});

test("a full-screen preview that cannot be fetched says why in the dialog and on the banner; Retry preview shows it", async () => {
  const { page, host } = app;
  const tile = gallery().getByRole("button", { name: "Open fullscreen" });
  const dialog = page.getByRole("dialog", { name: "Cloud fullscreen preview" });
  await host.webScript("GET", "/network_renders_file/out-1", 404, JSON.stringify("output is gone"));
  await tile.click();
  const failed = dialog.getByRole("alert");
  await failed.waitFor();
  // The stream command's own words for a refused fetch.
  assert.match(await failed.textContent(), /Media request failed/);
  // A click on the message leaves the dialog open; Escape closes it even
  // from the retry button.
  await failed.locator("p").click();
  assert.equal(await dialog.count(), 1);
  await failed.getByRole("button", { name: "Retry preview" }).focus();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await dismissBanner(page, /Media request failed/);

  await tile.click();
  await failed.waitFor();
  await host.webScript("GET", "/network_renders_file/out-1", 0, "");
  await failed.getByRole("button", { name: "Retry preview" }).click();
  const big = dialog.getByRole("img", { name: "a lighthouse in fog" });
  await waitFor(async () => (await big.count()) === 1 && (await big.evaluate((i) => i.naturalWidth)) === 64, { message: "the image after the retry" });
  assert.equal(await dialog.getByRole("alert").count(), 0);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await closeBanner(page);
  assert.deepEqual(app.errors, []);
});

test("Download saves the output in the renders folder; a refused one says so under the tile", async () => {
  const { page, host } = app;
  const group = gallery().getByRole("group", { name: "a lighthouse in fog" });
  await group.getByRole("button", { name: "Download" }).click();
  await group.getByRole("status").filter({ hasText: "Saved lighthouse.png in the renders folder." }).waitFor();
  assert.deepEqual(fs.readFileSync(path.join(host.renders, "lighthouse.png")), png);
  assert.equal(await group.locator("img.tile-image").count(), 1, "the preview stays");

  await host.webScript("GET", "/network_renders_file/out-1", 403, JSON.stringify("Forbidden"));
  await group.getByRole("button", { name: "Download" }).click();
  await group.getByRole("alert").filter({ hasText: "You do not have access to this output." }).waitFor();
  // The banner says it too.
  await dismissBanner(page, "You do not have access to this output.");
  await host.webScript("GET", "/network_renders_file/out-1", 0, "");
  assert.deepEqual(app.errors, []);
});

test("Load generation settings saves the output and loads the job's record into the Generate screen", async () => {
  const { page, host } = app;
  const group = gallery().getByRole("group", { name: "a lighthouse in fog" });
  await group.getByRole("button", { name: "Load generation settings" }).click();
  await waitFor(async () => (await page.getByLabel("Prompt", { exact: true }).inputValue()) === "a lighthouse in fog", { message: "the job's prompt" });
  // Saved again: the second copy takes a free name beside the first.
  assert.ok(fs.existsSync(path.join(host.renders, "lighthouse (1).png")));
  assert.deepEqual(app.errors, []);
});

test("a video output plays from its local copy with controls", async () => {
  await finishedJob("a film of waves", [{ id: "out-video", bytes: film, type: "video/mp4", name: "waves.mp4" }]);
  const group = gallery().getByRole("group", { name: "a film of waves" });
  await nextRefreshShows(group);
  const video = group.locator("video");
  await video.waitFor();
  assert.equal(await video.getAttribute("controls"), "");
  assert.equal(await video.getAttribute("aria-label"), "waves.mp4");
  const copy = new URL(await video.getAttribute("src"), app.host.url).searchParams.get("path");
  assert.deepEqual(fs.readFileSync(copy), film);
  // A video keeps its lease while it is shown: no release yet.
  const opened = app.invoked.filter((c) => c.name === "network_render_stream" && c.args.id === "out-video").at(-1);
  assert.equal(app.invoked.some((c) => c.name === "network_render_stream_release" && c.args.requestId === opened.args.requestId), false);
  assert.equal(await group.getByRole("button", { name: "Open fullscreen" }).count(), 0, "a video has no full-screen button");
  assert.deepEqual(app.errors, []);
});

test("a failed list shows its message with Retry gallery, which brings the tiles back", async () => {
  const { page, host } = app;
  await page.reload();
  await page.getByRole("button", { name: "Generate", exact: true }).waitFor();
  await host.webScript("GET", "/network_renders", 500, JSON.stringify("database is resting"));
  await cloudTab().click();
  const alert = gallery().getByRole("alert");
  await alert.waitFor({ timeout: 15_000 });
  assert.match(await alert.textContent(), /500|database is resting/);
  await dismissBanner(page, /500|database is resting/);
  await shot("cloud-gallery-error");
  await host.webScript("GET", "/network_renders", 0, "");
  await gallery().getByRole("button", { name: "Retry gallery" }).click();
  await gallery().getByRole("group", { name: "a lighthouse in fog" }).waitFor();
  assert.equal(await gallery().getByRole("alert").count(), 0);
});

test("deleting asks first, counts the job's outputs, and removes the job at the service", async () => {
  const { page, host } = app;
  const id = await finishedJob("three takes", ["a", "b", "c"].map((n) => ({ id: `take-${n}`, bytes: png, type: "image/png", name: `take-${n}.png` })));
  const group = gallery().getByRole("group", { name: "three takes" });
  await nextRefreshShows(group);
  await waitFor(async () => (await group.getByTestId("render-item").count()) === 3, { message: "three tiles" });
  const second = group.getByTestId("render-item").nth(1);
  await second.getByRole("button", { name: "More render actions" }).click();
  await second.getByRole("button", { name: "Delete cloud render" }).click();
  const confirm = second.getByRole("group", { name: "Delete cloud render confirmation" });
  await confirm.waitFor();
  assert.match(await confirm.textContent(), /Delete this cloud render\? All 3 outputs from this render will be removed from the gallery\./);
  assert.equal(await confirm.getByRole("button", { name: "Cancel" }).evaluate((b) => b === document.activeElement), true);

  // Another device added an output meanwhile: the first press updates the count.
  await host.webJob(id, { render_files: ["take-a", "take-b", "take-c", "take-d"] });
  await confirm.getByRole("button", { name: "Delete render" }).click();
  await confirm.getByText("The outputs changed. Review the updated output count before deleting.").waitFor();
  assert.match(await confirm.textContent(), /All 4 outputs/);
  await confirm.getByRole("button", { name: "Delete render" }).click();
  await group.waitFor({ state: "detached" });
  const gone = await host.invoke("network_render_get_by_id", { id });
  assert.equal(gone.ok, false);
  assert.match(JSON.stringify(gone.value), /404/);
  assert.deepEqual(app.errors, []);
});

test("signing out empties the Cloud tab", async () => {
  const { page } = app;
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("button", { name: "Logout" }).click();
  await page.getByRole("button", { name: "QIRO IMAGES" }).click();
  await gallery().getByText("Sign in to view your cloud outputs.").waitFor();
  assert.equal(await gallery().getByTestId("render-item").count(), 0);
});
