// The Generate screen's default pipeline through the real Python back end:
// without an environment and with no package index to reach, the set-up
// fails at once and the card says so in two sentences, naming the log; with
// the test environment (the system python3 and the stand-ins of torch and
// diffusers) the render lands in the gallery.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { frontendDir, openApp, waitFor } from "./harness.mjs";

const sourceRoot = path.resolve(frontendDir, "..");
const standins = path.join(sourceRoot, "tools", "diffusers_standins");

let app;
before(async () => {
  process.env.QIRO_HOST_DIFFUSERS_RESOURCES = sourceRoot;
  // A package index on a closed loopback port, as on a machine offline.
  delete process.env.PIP_NO_INDEX;
  process.env.PIP_INDEX_URL = "http://127.0.0.1:9/simple";
  process.env.PIP_DISABLE_PIP_VERSION_CHECK = "1";
  app = await openApp();
});
after(async () => app?.close());

async function storedRecord(id) {
  const r = await app.host.invoke("get_render", { id });
  return r.ok ? r.value : null;
}

async function submit(prompt) {
  const { page } = app;
  await page.getByLabel("Prompt", { exact: true }).fill(prompt);
  await page.getByLabel("Steps", { exact: true }).fill("3");
  await page.getByLabel("Steps", { exact: true }).press("Tab");
  await page.locator("section.generate-workspace").click();
  await page.keyboard.press("Alt+Enter");
  // The render's id, from the stored records.
  // A refused listing is printed and asked again: once, under six tests on
  // two cores, its answer was not a list, and the reply is what tells why.
  return waitFor(async () => {
    const got = await app.host.invoke("get_queue");
    if (!got.ok || !Array.isArray(got.value)) {
      console.error(`get_queue answered ${JSON.stringify(got)}`);
      return null;
    }
    return got.value.find((r) => r.pos === prompt)?.id ?? null;
  }, { message: `the render of "${prompt}" to be queued` });
}

async function ended(id) {
  return waitFor(async () => {
    const r = await storedRecord(id);
    return r && (r.status === "FINISHED" || r.status === "ERROR") ? r : null;
  }, { timeout: 120_000, interval: 200, message: `render ${id} to end` });
}

test("without an environment or a package index the card says what failed and what to do", async () => {
  const id = await submit("a fox without python");
  const r = await ended(id);
  assert.equal(r.pipeline, "DIFFUSERS_Z-IMAGE");
  assert.equal(r.status, "ERROR");
  const log = path.join(app.host.dataRoot, "python-setup.log");
  assert.equal(
    r.notes,
    "The Python environment could not be set up: the package index http://127.0.0.1:9/simple cannot be reached " +
      "(connection refused). The native pipelines (SDXL, Flux, SD3, Z-Image) need no Python; once the index answers, " +
      `Reinstall Python Env in Settings, or a restart of QIRO, tries again (the whole output: ${log}).`,
  );
  assert.match(fs.readFileSync(log, "utf8"), /cannot be reached \(connection refused\)/);
  const card = app.page.locator(".card-notes", { hasText: "need no Python" });
  await waitFor(async () => (await card.count()) > 0, { message: "the note on the card" });
  await card.first().scrollIntoViewIfNeeded();
  await app.page.screenshot({ path: path.join(process.env.QIRO_SCREENSHOT_DIR ?? "/tmp", "python-setup-failed.png") });
  assert.equal(fs.existsSync(path.join(app.host.dataRoot, ".venv")), false);

  // The next render gets the same note without a second set-up (queued
  // through the command: a second key press this soon is the key guard's).
  const written = fs.statSync(log).mtimeMs;
  const queued = await app.host.invoke("generate", {
    render: { status: "QUEUED", pos: "a second fox", steps: 3, width: 64, height: 64, seed: 5, img2imgstrength: 0.5, pipeline: r.pipeline, reponame: r.reponame },
  });
  assert.ok(queued.ok, JSON.stringify(queued.value));
  const second = await waitFor(async () => (await app.host.invoke("get_queue")).value?.find?.((x) => x.pos === "a second fox")?.id ?? null, { message: "the second render to be queued" });
  const again = await ended(second);
  assert.equal(again.notes, r.notes);
  assert.equal(fs.statSync(log).mtimeMs, written);
});

test("with the test environment the default pipeline renders into the gallery", async () => {
  const venv = path.join(app.host.dataRoot, ".venv");
  const sitePackages = path.join(venv, "lib", "python3.11", "site-packages");
  fs.mkdirSync(path.join(venv, "bin"), { recursive: true });
  fs.symlinkSync("/usr/bin/python3", path.join(venv, "bin", "python3"));
  fs.mkdirSync(sitePackages, { recursive: true });
  for (const pkg of ["torch", "diffusers"]) fs.cpSync(path.join(standins, pkg), path.join(sitePackages, pkg), { recursive: true });

  const id = await submit("a fox with python");
  const r = await ended(id);
  assert.equal(r.status, "FINISHED", r.notes ?? "");
  assert.equal(r.step, 3);
  assert.ok(fs.statSync(r.filename).size > 0);
  await waitFor(async () => (await app.page.getByTestId("render-item").first().getAttribute("data-path").catch(() => null)) === r.filename, { timeout: 10_000, interval: 100, message: "the render's tile" });
});
