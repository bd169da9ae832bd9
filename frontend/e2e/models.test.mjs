// The Model Manager against the host's fake model hub: search, open a
// repository, download a file into the hub cache and find it in LOCAL.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openApp, waitFor } from "./harness.mjs";

const shots = process.env.QIRO_SCREENSHOT_DIR ?? "/tmp";
let app;
let host;
let page;
before(async () => {
  // The host's own fake hub and a cache beside its data root.
  delete process.env.HF_ENDPOINT;
  delete process.env.HF_HOME;
  app = await openApp(undefined, { shell: true });
  ({ host, page } = app);
});
after(async () => app?.close());

const row = (id) => page.locator(`.repository-row[data-repo="${id}"]`);
const fileRow = (name) => page.locator(`[data-file="${name}"]`);

test("search, open a repository, download a file and find it in LOCAL", async () => {
  await page.getByRole("button", { name: "MODEL BROWSER" }).click();
  await page.getByRole("heading", { name: "Model & Finetune Manager" }).waitFor();
  // Without a stored token the banner says so.
  await waitFor(async () => /No Token/.test((await page.getByRole("alert").textContent().catch(() => "")) ?? ""), { message: "the token banner" });
  await page.getByRole("alert").getByRole("button", { name: "Close error" }).click();

  // The opening search (empty text) lists both published repositories.
  await page.getByRole("button", { name: "SEARCH", exact: true }).click();
  await row("qiro-test/flux-lora").waitFor();
  const search = page.getByRole("textbox", { name: "Search models" });
  await search.fill("tiny");
  await search.press("Enter");
  await waitFor(async () => (await row("qiro-test/flux-lora").count()) === 0, { message: "the narrowed search" });
  assert.equal(await row("qiro-test/tiny-sdxl").count(), 1);
  const searched = app.invoked.filter((c) => c.name === "hf_list_models").map((c) => c.args.params);
  assert.deepEqual(searched.at(-1), { search: "tiny", author: null, filter: null, sort: "downloads", direction: "-1", limit: null, full: null, config: null });

  await row("qiro-test/tiny-sdxl").click();
  assert.equal(await page.getByLabel("Repository", { exact: true }).inputValue(), "qiro-test/tiny-sdxl");
  const view = page.locator(".repository-view");
  await view.getByRole("heading", { name: "tiny-sdxl", exact: true }).waitFor();
  await view.locator(".detected-pipeline", { hasText: "SDXL" }).waitFor();
  await view.getByText("Downloads: 1234").waitFor();
  assert.equal(await view.getByText("Gated Model requires HF Token").count(), 0);
  await view.getByText(/Total Repository Size: 0 GB/).waitFor();
  await fileRow("README.md").waitFor();
  const weights = fileRow("unet/tiny.safetensors");
  await weights.getByText("300 kB").waitFor();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.screenshot({ path: `${shots}/model-manager-1280.png` });
  // Nothing of the names is cut or broken at this size: the file name on
  // one line, the preview's pipeline whole in its select.
  const lines = await weights.locator(".repo-file-name").evaluate((e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    return range.getClientRects().length;
  });
  assert.equal(lines, 1, "the file name on one line");
  const pipeline = await page.getByLabel("Model preview pipeline").evaluate((s) => {
    const style = getComputedStyle(s);
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const text = s.options[s.selectedIndex]?.text ?? "";
    return { text, need: Math.ceil(ctx.measureText(text).width + parseFloat(style.paddingLeft)), width: s.clientWidth };
  });
  assert.ok(pipeline.text !== "" && pipeline.need <= pipeline.width, JSON.stringify(pipeline));

  // Download: the row polls the cached file until it is whole.
  await weights.getByRole("button", { name: "Download unet/tiny.safetensors" }).click();
  await weights.getByRole("button", { name: "Delete unet/tiny.safetensors" }).waitFor({ timeout: 10_000 });
  await weights.getByText("300 kB / 300 kB").waitFor();
  await waitFor(async () => (await weights.locator(".file-progress").evaluate((e) => e.style.width)) === "100%", { message: "a full bar" });
  const folder = (await host.invoke("hf_repo_to_local_folder", { reponame: "qiro-test/tiny-sdxl" })).value;
  assert.equal((await host.invoke("file_metadata", { path: `${folder}/unet/tiny.safetensors` })).value.size, 300_000);

  // The cache now holds the repository: LOCAL lists it within one read.
  await search.fill("");
  await search.press("Enter");
  await page.getByRole("button", { name: "LOCAL", exact: true }).click();
  await row("qiro-test/tiny-sdxl").waitFor({ timeout: 7_000 });
  assert.equal(await row("qiro-test/tiny-sdxl").evaluate((e) => e.style.background), "rgba(255, 255, 255, 0.06)");
  // A row opens from the keyboard as by a click.
  await page.getByRole("button", { name: "Clear repository" }).click();
  await row("qiro-test/tiny-sdxl").focus();
  await page.keyboard.press("Enter");
  assert.equal(await page.getByLabel("Repository", { exact: true }).inputValue(), "qiro-test/tiny-sdxl");
  await fileRow("unet/tiny.safetensors").waitFor();

  // Use Lora appends, every click.
  const lora = weights.getByRole("button", { name: /Use Lora|Lora Active/ });
  await lora.click();
  await weights.getByRole("button", { name: "Lora Active" }).waitFor();
  await lora.click();

  // Delete brings the download button back at the next read.
  await weights.getByRole("button", { name: "Delete unet/tiny.safetensors" }).click();
  await weights.getByRole("button", { name: "Download unet/tiny.safetensors" }).waitFor({ timeout: 7_000 });

  await page.setViewportSize({ width: 800, height: 600 });
  await page.screenshot({ path: `${shots}/model-manager-800.png` });
  await page.setViewportSize({ width: 1280, height: 800 });

  // Load Finetune: the Generate screen with this repository, both LoRAs on.
  // The file is chosen from the keyboard.
  await fileRow("unet/tiny.safetensors").getByRole("button", { name: "unet/tiny.safetensors", exact: true }).focus();
  await page.keyboard.press("Enter");
  await page.locator(".activefileitme[data-file='unet/tiny.safetensors']").waitFor();
  assert.equal(await fileRow("unet/tiny.safetensors").getByRole("button", { name: "unet/tiny.safetensors", exact: true }).getAttribute("aria-pressed"), "true");
  await view.getByRole("button", { name: "Load Finetune" }).click();
  await page.getByRole("heading", { name: "Model & Finetune Manager" }).waitFor({ state: "detached" });
  // The preview beside the repository shows the generate record's model.
  await page.getByRole("button", { name: "MODEL BROWSER" }).click();
  const preview = page.locator(".model-preview");
  await preview.getByText("qiro-test/tiny-sdxl").waitFor();
  assert.equal(await preview.getByLabel("Model preview pipeline").inputValue(), "SDXL");
  await fileRow("unet/tiny.safetensors").getByRole("button", { name: "Lora Active" }).waitFor();
});

test("a model deep link opens that repository; the view keeps it when reopened", async () => {
  await page.evaluate(() => window.__shellEmit("deep-link://new-url", ["qiro://model/qiro-test/flux-lora"]));
  await page.getByRole("heading", { name: "Model & Finetune Manager" }).waitFor();
  assert.equal(await page.getByLabel("Repository", { exact: true }).inputValue(), "qiro-test/flux-lora");
  const view = page.locator(".repository-view");
  await view.getByRole("heading", { name: "flux-lora", exact: true }).waitFor();
  await fileRow("lora.safetensors").getByText("2.05 kB").waitFor();
  // The plain model information names no pipeline and says nothing of gating.
  await view.getByText("Gated Model requires HF Token").waitFor();
  assert.equal(await view.getByRole("button", { name: "Load Finetune" }).count(), 0);

  await page.getByRole("button", { name: "QIRO IMAGES" }).click();
  await page.getByRole("button", { name: "MODEL BROWSER" }).click();
  await view.getByRole("heading", { name: "flux-lora", exact: true }).waitFor();
  // A repository field without an owner is kept; the view only loads.
  await page.getByLabel("Repository", { exact: true }).fill("nothing-here");
  await page.getByLabel("Repository", { exact: true }).press("Enter");
  await view.getByText("Loading files from the Hugging Face HUB").waitFor();
  await page.getByRole("button", { name: "Clear repository" }).click();
  await view.waitFor({ state: "detached" });
});

test("the token panel saves a token and never shows it", async () => {
  await page.getByRole("button", { name: "Hugging Face Settings" }).click();
  const panel = page.locator(".hub-token-panel");
  await panel.getByText("Your Token:").waitFor();
  assert.equal(await panel.locator(".masked-token").textContent(), "");
  await panel.getByRole("link", { name: "Documentation on HF Tokens" }).waitFor();
  assert.equal(await panel.getByRole("link", { name: "Stable Diffusion 3.5 Large" }).getAttribute("target"), "_blank");
  await panel.getByRole("button", { name: "Update your HF Token" }).click();
  await panel.getByLabel("HF Token").fill("hf_fixturetoken123");
  await panel.getByRole("button", { name: "Save" }).click();
  await panel.waitFor({ state: "detached" });
  // The native side answers the stored token masked already.
  assert.match((await host.invoke("get_huggingface_token")).value, /^hf_\*+n123$/);
  await page.getByRole("button", { name: "Hugging Face Settings" }).click();
  await waitFor(async () => ((await panel.locator(".masked-token").textContent()) ?? "").length > 0, { message: "the masked token" });
  assert.doesNotMatch(await page.locator(".model-manager").innerText(), /fixturetoken/);
});
