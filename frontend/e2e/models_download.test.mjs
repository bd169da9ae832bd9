// Downloads from the Model Manager over the host's fake hub, whose file host
// sends one file slowly with a stall in the middle and cuts another part-way:
// the file's row shows bytes, percent and rate while it runs and says when
// nothing arrives; the cut download says how far it got and names the hub
// the user set, and its partial file is marked in the row and in LOCAL until
// the next download resumes it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { openApp, waitFor } from "./harness.mjs";

const shots = process.env.QIRO_SCREENSHOT_DIR ?? "/tmp";
const repo = "qiro-test/big-weights";
let app;
let host;
let page;
let addresses;
before(async () => {
  // The host's own fake hub and a cache beside its data root.
  delete process.env.HF_ENDPOINT;
  delete process.env.HF_HOME;
  app = await openApp(undefined, { shell: true });
  ({ host, page } = app);
  addresses = await (await fetch(`${host.url}/test/hub`)).json();
  // A stored token, so that the banner is left to the downloads.
  const hfHome = path.join(path.dirname(host.dataRoot), "huggingface");
  fs.mkdirSync(hfHome, { recursive: true });
  fs.writeFileSync(path.join(hfHome, "token"), "hf_download_test_token");
  await page.getByRole("button", { name: "MODEL BROWSER" }).click();
  await page.getByRole("heading", { name: "Model & Finetune Manager" }).waitFor();
  const field = page.getByLabel("Repository", { exact: true });
  await field.fill(repo);
  await field.press("Enter");
});
after(async () => app?.close());

const fileRow = (name) => page.locator(`[data-file="${name}"]`);
const textOf = async (locator) => ((await locator.count()) > 0 ? ((await locator.first().textContent()) ?? "").trim() : "");
// The busy icon: an SVG whose title says what it shows.
const busy = (row) => row.locator("svg title", { hasText: "Downloading" });
const barWidth = async (row) => parseFloat(await row.locator(".file-progress").evaluate((e) => e.style.width));

test("a slow download shows its bytes, percent and rate, and a stall says how long nothing came", async () => {
  const row = fileRow("slow.safetensors");
  await row.locator(".repo-file-sizes").getByText("3 MB", { exact: true }).waitFor({ timeout: 10_000 });
  await row.getByRole("button", { name: "Download slow.safetensors" }).click();

  // Part-way, before the stall: the bytes received of the whole, the
  // percent and a rate that is not nothing, on the row and on its bar.
  const status = row.locator(".download-status");
  let seen;
  await waitFor(async () => {
    // One look at the row, so that its parts come from the same reading.
    const now = await row.evaluate((e) => ({
      said: e.querySelector(".download-status")?.textContent?.trim() ?? "",
      sizes: e.querySelector(".repo-file-sizes")?.textContent?.trim() ?? "",
      bar: parseFloat(e.querySelector(".file-progress")?.style.width ?? "0"),
    }));
    const m = /^(\d+)% · ([\d.]+) (B|kB|MB)\/s$/.exec(now.said);
    // The host stalls at 2.2 MB of 3 MB (73%).
    if (!m || Number(m[1]) < 1 || Number(m[1]) > 72 || Number(m[2]) === 0) return false;
    seen = { ...now, percent: Number(m[1]) };
    return true;
  }, { timeout: 15_000, message: "bytes, percent and rate part-way" });
  assert.match(seen.sizes, /^[\d.]+ (kB|MB) \/ 3 MB$/, JSON.stringify(seen));
  assert.ok(seen.bar > 0 && seen.bar < 100, JSON.stringify(seen));
  assert.ok(seen.bar >= seen.percent && seen.bar < seen.percent + 1, JSON.stringify(seen));
  assert.equal(await busy(row).count(), 1);
  await page.screenshot({ path: `${shots}/model-manager-downloading.png` });

  // Then the host stops sending for 8 s: the row says for how long nothing came,
  // so a stall is not taken for a slow link.
  await waitFor(async () => /^\d+% · [\d.]+ (B|kB|MB)\/s · nothing received for \d+ s$/.test(await textOf(status)), {
    timeout: 20_000, message: "the stall",
  });
  await page.screenshot({ path: `${shots}/model-manager-download-stalled.png` });

  // Then the rest comes, and the row is that of a file on disk.
  await row.getByRole("button", { name: "Delete slow.safetensors" }).waitFor({ timeout: 30_000 });
  await row.locator(".repo-file-sizes").getByText("3 MB / 3 MB", { exact: true }).waitFor({ timeout: 7_000 });
  await status.waitFor({ state: "detached", timeout: 5_000 });
  assert.deepEqual(app.errors, []);
});

test("a cut download says how far it got and names the hub; its partial file is marked until a download resumes it", async () => {
  const row = fileRow("cut.safetensors");
  await row.getByRole("button", { name: "Download cut.safetensors" }).click();
  const alert = page.getByRole("alert");
  const said = `The download of cut.safetensors from the Hugging Face HUB at ${addresses.hub} stopped after 1.2 MB of 2 MB: ` +
    "the connection closed before the end of the body. Downloading it again resumes from there.";
  await waitFor(async () => (await textOf(alert)).includes(said), { timeout: 15_000, message: "the banner's account of the cut" });
  assert.ok(!(await textOf(alert)).includes(addresses.files), "the banner names the file server");

  // The row keeps what arrived: an amber bar at about half, and what to do.
  const status = row.locator(".download-status");
  await status.getByText("Incomplete: 1.2 MB of 2 MB downloaded. Downloading again resumes it.", { exact: true }).waitFor({ timeout: 5_000 });
  assert.equal(await row.locator(".file-progress").getAttribute("data-incomplete"), "true");
  assert.equal(await barWidth(row), 60);
  assert.equal(await textOf(row.locator(".repo-file-sizes")), "1.2 MB / 2 MB");
  assert.equal(await busy(row).count(), 0);
  await alert.getByRole("button", { name: "Close error" }).click();

  // LOCAL lists the repository with its partial file marked.
  await page.getByRole("button", { name: "LOCAL", exact: true }).click();
  const local = page.locator(`.repository-row[data-repo="${repo}"]`);
  const mark = local.locator(".incomplete-mark");
  await mark.getByText("Incomplete: 1 file, 1.2 MB so far", { exact: true }).waitFor({ timeout: 7_000 });
  await page.screenshot({ path: `${shots}/model-manager-incomplete.png` });

  // Downloading again resumes it; then nothing is marked.
  await row.getByRole("button", { name: "Download cut.safetensors" }).click();
  await row.getByRole("button", { name: "Delete cut.safetensors" }).waitFor({ timeout: 15_000 });
  await row.locator(".repo-file-sizes").getByText("2 MB / 2 MB", { exact: true }).waitFor({ timeout: 7_000 });
  await status.waitFor({ state: "detached", timeout: 5_000 });
  await mark.waitFor({ state: "detached", timeout: 7_000 });
  const folder = (await host.invoke("hf_repo_to_local_folder", { reponame: repo })).value;
  assert.equal((await host.invoke("file_metadata", { path: `${folder}/cut.safetensors` })).value.size, 2_000_000);
  assert.equal(await textOf(page.getByRole("alert")), "");
});
