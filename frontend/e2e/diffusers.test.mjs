// The Generate screen's default pipeline through the real Python back end:
// without an environment the card says why the set-up failed; with the
// test environment (the system python3 and the stand-ins of torch and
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
  // No package index here: the set-up's pip fails at once.
  process.env.PIP_NO_INDEX = "1";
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

test("without an environment the card names what is missing, set-up output included", async () => {
  const id = await submit("a fox without python");
  const r = await ended(id);
  assert.equal(r.pipeline, "DIFFUSERS_Z-IMAGE");
  assert.equal(r.status, "ERROR");
  assert.match(r.notes, /^The Python environment could not be set up: .*setup-linux\.sh ended with exit status 1/);
  assert.match(r.notes, /torch/);
  await waitFor(async () => ((await app.page.getByText("The Python environment could not be set up", { exact: false }).count()) > 0), { message: "the error on the card" });
  assert.equal(fs.existsSync(path.join(app.host.dataRoot, ".venv")), false);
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
