// Screenshots of each work panel at the restored window's size (800x600)
// and the two sizes users have most.
// They are written to QIRO_SCREENSHOT_DIR; with QIRO_UPDATE_BASELINES=1 they
// also replace the reviewed baselines in e2e/baselines.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fillHubCache, holdConversation, openLocalList } from "./filled.mjs";
import { clippedSideways, closeBanner, frontendDir, plainPngBytes, startBrowser, startHost, waitFor, writePlainPng } from "./harness.mjs";

const outDir = process.env.QIRO_SCREENSHOT_DIR ?? path.join(frontendDir, "e2e", "out");
const baselineDir = path.join(frontendDir, "e2e", "baselines");
let host;
let sourceId;
before(async () => {
  host = await startHost();
  // Long-named repositories in the hub cache and the tiny chat model: the
  // Model Manager's list and the chat are shown with content in them.
  fillHubCache(host);
  await host.webAccount("ada@example.com", "secret", "Ada Lovelace", { available: 42.5 });
  writePlainPng(path.join(host.renders, "gradient-a.png"), 96, 64);
  const source = writePlainPng(path.join(host.dataRoot, "img2img", "gradient-b.png"), 64, 96);
  // Paused renders stay in the queue, so their cards are there to see; the
  // second one carries a source image to load into the workspace.
  await host.invoke("generate", { render: { status: "PAUSED", pos: "a quiet harbour at dawn, mist over the water", steps: 30, width: 1024, height: 1024, guidance: 1, img2imgstrength: 0.5, pipeline: "DIFFUSERS_Z-IMAGE" } });
  await host.invoke("generate", { render: { status: "PAUSED", pos: "an old tram in the rain, neon reflections", steps: 30, width: 832, height: 1216, guidance: 1, img2img: source, img2imgstrength: 0.5, pipeline: "DIFFUSERS_Z-IMAGE" } });
  sourceId = (await host.invoke("get_queue")).value.find((r) => r.img2img).id;
});
after(async () => host?.stop());

// The host answers the shell command `name` this way from now on.
const setShell = (answer) => fetch(`${host.url}/test/shell-answer`, { method: "POST", body: JSON.stringify(answer) });

const longError = [
  "Could not reach the Hugging Face HUB at https://huggingface.co/api/models/stabilityai/stable-diffusion-xl-base-1.0/revision/main: connection refused",
  "Showing the files already in the local cache.",
].join("\n");

// The cloud screens need an account of the fake web service with a finished
// network render, a job still queued, a cluster and the GPU catalogue.
let cloudReady = false;
async function signInWithCloudData() {
  const login = await host.invoke("api_login", { input: { email: "ada@example.com", password: "secret" } });
  assert.equal(login.ok, true, JSON.stringify(login.value));
  if (cloudReady) return;
  cloudReady = true;
  const render = { status: "QUEUED", img2imgstrength: 0.5, width: 96, height: 64, steps: 9, guidance: 1, pipeline: "DIFFUSERS_Z-IMAGE" };
  const done = await host.invoke("network_render_create", { input: { render: { ...render, pos: "a lighthouse on a cliff at dusk" } } });
  await host.webFile("out-lighthouse", plainPngBytes(96, 64), "image/png", "lighthouse.png");
  await host.webJob(done.value.id, { status: "FINISHED", render_files: ["out-lighthouse"] });
  await host.invoke("network_render_create", { input: { render: { ...render, pos: "a paper boat on a pond" } } });
  await host.invoke("farm_create", { name: "Studio cluster" });
  const offer = (id, name, price, availability, memory) => ({
    id, name, manufacturer: "NVIDIA", memory, secure: true, community: true,
    price: { secure: price, community: price / 2 }, nelCloudPrice: { secure: price, community: price / 2 },
    maxCount: { secure: 8, community: 8 }, availability, dataCenters: [{ id: "EU-NO-1", name: "Oslo", availability }],
  });
  await host.webScript("GET", "/workers/available_cloud_gpus", 200, JSON.stringify({
    gpus: [offer("NVIDIA RTX 4090", "RTX 4090", 0.69, "HIGH", 24), offer("NVIDIA A100", "A100 80GB", 1.89, "LOW", 80)],
  }));
}

const panels = [
  ["generate", async () => {}],
  ["generate-source", async (page) => {
    await page.getByRole("button", { name: `Load queue settings ${sourceId}` }).click();
    await page.getByText("SOURCE 1:").waitFor();
  }],
  ["generate-wide", async (page) => {
    await page.getByRole("button", { name: "Toggle wide layout" }).click();
  }],
  ["settings", async (page) => {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByLabel("Your Default Render Location").waitFor();
  }],
  ["tech-lab", async (page) => {
    await page.getByRole("button", { name: `Load queue settings ${sourceId}` }).click();
    // The queued render's output is not written yet: only its source goes to the lab.
    await page.getByRole("button", { name: "Close current render" }).click();
    await page.getByRole("button", { name: "Tech Lab" }).click();
    await page.getByText("SOURCE:").waitFor();
  }],
  ["resize-dialog", async (page) => {
    await page.getByRole("button", { name: `Load queue settings ${sourceId}` }).click();
    await page.locator(".workspace-panel", { hasText: "SOURCE 1:" }).getByRole("button", { name: "Image tools" }).click();
    await page.getByRole("menuitem", { name: "Resize Image" }).click();
    await page.getByRole("dialog", { name: "Resize image" }).waitFor();
  }],
  ["image-tools-menu", async (page) => {
    await page.getByRole("button", { name: `Load queue settings ${sourceId}` }).click();
    await page.locator(".workspace-panel", { hasText: "SOURCE 1:" }).getByRole("button", { name: "Image tools" }).click();
    await page.getByRole("menu", { name: "Image tools menu" }).waitFor();
  }],
  ["model-browser", async (page) => {
    await openLocalList(page);
  }],
  // The banner with a long text of several lines, over a filled form.
  ["error-banner", async (page) => {
    await page.getByRole("button", { name: `Load queue settings ${sourceId}` }).click();
    await page.getByText("SOURCE 1:").waitFor();
    await closeBanner(page);
    await setShell({ name: "plugin:window|minimize", ok: false, value: longError });
    await page.locator(".titlebar").getByRole("button", { name: "Minimize" }).click();
    return { banner: "local cache", after: () => setShell({ name: "plugin:window|minimize", value: null }) };
  }],
  // The update check's failure while the user signs in.
  ["settings-update-failure", async (page) => {
    await closeBanner(page);
    await setShell({ name: "plugin:updater|check", ok: false, value: "error sending request for url (https://updates.invalid/latest.json)" });
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const card = page.getByRole("region", { name: "Sign in to QIRO" });
    await card.getByLabel("Email").fill("ada@example.com");
    await page.getByRole("alert").filter({ hasText: "updates.invalid" }).waitFor();
    await card.getByLabel("Password", { exact: true }).click();
    return { banner: "updates.invalid", after: () => setShell({ name: "plugin:updater|check", value: null }) };
  }],
  ["chat", async (page) => {
    await holdConversation(page);
  }],
];

// Signed in, each after the page has seen the account.
const cloudPanels = [
  ["cloud-gallery", async (page) => {
    await page.getByRole("group", { name: "Gallery location" }).getByRole("button", { name: "Cloud" }).click();
    const image = page.getByRole("region", { name: "Cloud gallery" }).locator("img.tile-image");
    await waitFor(async () => (await image.count()) === 1 && (await image.evaluate((i) => i.complete && i.naturalWidth > 0)), { message: "the cloud tile" });
  }],
  ["cloud-fullscreen", async (page) => {
    await page.getByRole("group", { name: "Gallery location" }).getByRole("button", { name: "Cloud" }).click();
    await page.getByRole("button", { name: "Open fullscreen" }).click();
    const big = page.getByRole("dialog", { name: "Cloud fullscreen preview" }).getByRole("img");
    await waitFor(async () => (await big.count()) === 1 && (await big.evaluate((i) => i.complete && i.naturalWidth > 0)), { message: "the full-screen image" });
  }],
  ["network-submit", async (page) => {
    await page.getByLabel("Render location").selectOption("Network");
    await page.getByLabel("Prompt", { exact: true }).fill("a paper boat on a pond");
    await page.locator("article.job-card").first().waitFor();
  }],
  ["network-settings", async (page) => {
    await page.getByRole("button", { name: "Network settings" }).click();
    await page.getByRole("listitem", { name: "Cluster Studio cluster" }).waitFor();
    await page.getByRole("list", { name: "GPU catalog" }).getByRole("article").first().waitFor();
  }],
];

for (const [width, height] of [[800, 600], [1280, 800], [1920, 1080]]) {
  test(`work panels at ${width}x${height}`, async () => {
    fs.mkdirSync(outDir, { recursive: true });
    const browser = await startBrowser({ width, height });
    try {
      const { page } = browser;
      for (const [name, prepare, cloud] of [...panels, ...cloudPanels.map(([n, p]) => [n, p, true])]) {
        if (cloud) await signInWithCloudData();
        await page.goto(host.url);
        if (cloud) await page.locator(".status-bar .status-account").waitFor();
        await page.getByLabel("Seed", { exact: true }).fill("4242");
        await page.getByLabel("Seed", { exact: true }).press("Tab");
        await waitFor(async () => (await page.locator("article.queue-card:not(.job-card)").count()) === 2, { message: "the queue cards" });
        if (await host.available("list_render_dir")) await page.getByTestId("render-item").first().waitFor();
        const kept = await prepare(page);
        await page.waitForTimeout(300);
        if (kept?.banner) {
          await page.getByRole("alert").filter({ hasText: kept.banner }).waitFor();
          // The banner settles where it hides the least.
          await page.waitForTimeout(700);
        } else {
          // The start-up banner of commands this build lacks is not part of the layout.
          await closeBanner(page);
        }
        // Nothing may stick out sideways or be cut off at its side.
        assert.deepEqual(await clippedSideways(page), [], `${name} at ${width}x${height}`);
        const file = path.join(outDir, `${name}-${width}x${height}.png`);
        await page.screenshot({ path: file });
        if (process.env.QIRO_UPDATE_BASELINES === "1") {
          fs.mkdirSync(baselineDir, { recursive: true });
          fs.copyFileSync(file, path.join(baselineDir, path.basename(file)));
        }
        await kept?.after?.();
      }
      assert.deepEqual(browser.errors, []);
    } finally {
      // The next size starts signed out and rendering locally again.
      await host.invoke("api_logout");
      const settings = (await host.invoke("get_qiro_settings")).value;
      if (settings.render_location !== "Local") {
        const account = { ...settings.tovanel_settings, password: "", api_key: "" };
        await host.invoke("update_qiro_settings", { newSettings: { ...settings, tovanel_settings: account, render_location: "Local" } });
      }
      await browser.close();
    }
  });
}
