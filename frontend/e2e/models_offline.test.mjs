// The Model Manager with a model hub that cannot be reached (its address a
// closed port on 127.0.0.1) and a hub cache that already holds one
// repository: the view and the banner say so, with the error and the
// address, and the cached files stay usable.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { cacheHubRepo } from "./filled.mjs";
import { openApp, waitFor } from "./harness.mjs";

const shots = process.env.QIRO_SCREENSHOT_DIR ?? "/tmp";

// A port nothing listens on: bound once, then closed.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

let app;
let page;
let hubAddress;
let hfHome;
before(async () => {
  hubAddress = `http://127.0.0.1:${await closedPort()}`;
  hfHome = fs.mkdtempSync(path.join(os.tmpdir(), "qiro-hf-offline-"));
  cacheHubRepo(path.join(hfHome, "hub"), "qiro-test/tiny-sdxl", {
    "README.md": Buffer.from("# tiny sdxl\n".repeat(100)),
    "unet/tiny.safetensors": Buffer.alloc(3000, 7),
  });
  // A stored token, so that the screen's only failure is the hub's: without
  // one its "No Token" takes the banner too, and whichever comes last stays.
  fs.writeFileSync(path.join(hfHome, "token"), "hf_offline_test_token");
  // The test host keeps a hub address and a cache it is given.
  process.env.HF_ENDPOINT = hubAddress;
  process.env.HF_HOME = hfHome;
  app = await openApp(undefined, { shell: true });
  page = app.page;
});
after(async () => {
  await app?.close();
  delete process.env.HF_ENDPOINT;
  delete process.env.HF_HOME;
  if (hfHome) fs.rmSync(hfHome, { recursive: true, force: true });
});

const alert = () => page.getByRole("alert");
const bannerSays = (pattern, message) =>
  waitFor(async () => pattern.test((await alert().textContent({ timeout: 200 }).catch(() => "")) ?? ""), { message });
const fileRow = (name) => page.locator(`[data-file="${name}"]`);

test("the search says the hub cannot be reached, with its address", async () => {
  await page.getByRole("button", { name: "MODEL BROWSER" }).click();
  await page.getByRole("heading", { name: "Model & Finetune Manager" }).waitFor();
  const unreachable = new RegExp(`Could not reach the Hugging Face HUB at ${hubAddress}: `);
  await bannerSays(unreachable, "the search's failure on the banner");
  await page.getByRole("button", { name: "SEARCH", exact: true }).click();
  await page.locator(".model-lists .hub-unreachable", { hasText: unreachable }).waitFor();
  await alert().getByRole("button", { name: "Close error" }).click();
});

test("a cached repository shows the hub's error and address, and the files the cache holds", async () => {
  await page.getByRole("button", { name: "LOCAL", exact: true }).click();
  const row = page.locator('.repository-row[data-repo="qiro-test/tiny-sdxl"]');
  await row.waitFor({ timeout: 7_000 });
  await row.click();
  const view = page.locator(".repository-view");
  const said = `Could not reach the Hugging Face HUB at ${hubAddress}: Connection refused`;
  await view.locator(".hub-unreachable", { hasText: said }).waitFor();
  await view.getByText("Showing the files already in the local cache.").waitFor();
  await bannerSays(new RegExp(said.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")), "the view's failure on the banner");
  assert.equal(await view.getByText("Loading files from the Hugging Face HUB").count(), 0);

  // Both cached files, with their sizes on disk and nothing from the hub.
  const sizes = (name) => fileRow(name).locator(".repo-file-sizes");
  await sizes("README.md").getByText("1.2 kB", { exact: true }).waitFor({ timeout: 7_000 });
  await sizes("unet/tiny.safetensors").getByText("3 kB", { exact: true }).waitFor();
  await fileRow("unet/tiny.safetensors").getByRole("button", { name: "Use Lora" }).waitFor();
  await page.screenshot({ path: `${shots}/model-manager-offline.png` });

  // A file deleted while offline cannot come back: the download says why.
  await fileRow("README.md").getByRole("button", { name: "Delete README.md" }).click();
  const download = fileRow("README.md").getByRole("button", { name: "Download README.md" });
  await download.waitFor({ timeout: 7_000 });
  await alert().getByRole("button", { name: "Close error" }).click().catch(() => {});
  await download.click();
  await bannerSays(new RegExp(`^Could not download README\\.md: Could not reach the Hugging Face HUB at ${hubAddress}: `), "the download's failure on the banner");
  assert.equal(await fileRow("README.md").locator("svg title", { hasText: "Downloading" }).count(), 0);
});

test("a repository the cache does not hold says so, and trying again asks the hub again", async () => {
  const field = page.getByLabel("Repository", { exact: true });
  await field.fill("qiro-test/not-cached");
  await field.press("Enter");
  const view = page.locator(".repository-view");
  await view.getByRole("heading", { name: "not-cached", exact: true }).waitFor();
  await view.getByText("Nothing of this repository is in the local cache yet.").waitFor();
  assert.equal(await view.locator("[data-file]").count(), 0);
  const asked = () => app.invoked.filter((c) => c.name === "hf_repo_files" && c.args?.reponame === "qiro-test/not-cached").length;
  const before = asked();
  await view.getByRole("button", { name: "Try again" }).click();
  await waitFor(async () => asked() > before, { message: "a second request" });
  await view.getByText("Nothing of this repository is in the local cache yet.").waitFor();
  assert.deepEqual(app.errors, []);
});
