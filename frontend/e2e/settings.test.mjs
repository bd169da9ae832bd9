// The settings screen against the stored settings record.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openApp, waitFor } from "./harness.mjs";

let app;
before(async () => {
  app = await openApp();
});
after(async () => app?.close());

const stored = async () => (await app.host.invoke("get_qiro_settings")).value;

test("a fresh installation shows the stored defaults; each control writes its own field", async () => {
  const { page } = app;
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const location = page.getByLabel("Your Default Render Location");
  await waitFor(async () => (await location.inputValue()) === "Local", { message: "the stored location" });
  assert.equal(await page.locator("#autoDownloadImages").isChecked(), true);
  const before = await stored();

  await page.locator("#serverRenderWorker").check();
  await waitFor(async () => (await stored()).serve_render_worker === true, { message: "the stored flag" });
  // The status bar's NR button, shown with the system information, follows
  // within one settings poll.
  const nr = page.locator(".status-bar").getByRole("button", { name: "NR" });
  const withSystemInfo = await app.host.available("system_info");
  if (withSystemInfo) {
    await waitFor(async () => (await nr.getAttribute("aria-pressed")) === "true", { timeout: 3_500, message: "NR active" });
  } else {
    assert.match(app.startupBanner, /system_info is not available in this build/);
    assert.equal(await nr.count(), 0);
  }

  await location.selectOption("Network");
  await waitFor(async () => (await stored()).render_location === "Network", { message: "the stored location" });
  const after = await stored();
  assert.deepEqual({ ...after, render_location: before.render_location, serve_render_worker: before.serve_render_worker }, before);

  if (withSystemInfo) {
    await nr.click();
    await waitFor(async () => !(await page.locator("#serverRenderWorker").isChecked()), { timeout: 3_500, message: "the box to follow" });
  } else {
    await page.locator("#serverRenderWorker").uncheck();
  }
  await waitFor(async () => (await stored()).serve_render_worker === false, { message: "NR off" });
  await location.selectOption("Local");
  await waitFor(async () => (await stored()).render_location === "Local", { message: "back to Local" });
});

test("refreshing the catalogue reports a failure and keeps the built-in models", async () => {
  const { page } = app;
  await page.getByRole("button", { name: "Refresh models" }).click();
  const status = page.locator(".refresh-models").getByRole("status");
  await waitFor(async () => /Keeping the last available catalog\.$/.test((await status.textContent()) ?? ""), { message: "the refresh status" });
  await page.getByRole("button", { name: "QIRO IMAGES" }).click();
  assert.equal(await page.getByLabel("Model pipeline").inputValue(), "DIFFUSERS_Z-IMAGE");
  assert.deepEqual(app.errors, []);
});
