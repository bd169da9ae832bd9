// Screenshots of each work panel at the two window sizes users have most.
// They are written to QIRO_SCREENSHOT_DIR; with QIRO_UPDATE_BASELINES=1 they
// also replace the reviewed baselines in e2e/baselines.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { frontendDir, startBrowser, startHost, waitFor, writePlainPng } from "./harness.mjs";

const outDir = process.env.QIRO_SCREENSHOT_DIR ?? path.join(frontendDir, "e2e", "out");
const baselineDir = path.join(frontendDir, "e2e", "baselines");
let host;
before(async () => {
  host = await startHost();
  writePlainPng(path.join(host.renders, "gradient-a.png"), 96, 64);
  writePlainPng(path.join(host.renders, "gradient-b.png"), 64, 96);
  // A paused render stays in the queue, so its card is there to see.
  await host.invoke("generate", { render: { status: "PAUSED", pos: "a quiet harbour at dawn, mist over the water", steps: 200, width: 64, height: 64, guidance: 1, img2imgstrength: 0.5, pipeline: "DIFFUSERS_Z-IMAGE" } });
});
after(async () => host?.stop());

const panels = [
  ["generate", async () => {}],
  ["generate-render", async (page) => {
    await page.getByRole("button", { name: "Load gradient-a.png" }).click();
    await page.getByText("RENDER:").waitFor();
    await page.getByLabel("Prompt", { exact: true }).fill("a quiet harbour at dawn, mist over the water");
  }],
  ["generate-wide", async (page) => {
    await page.getByRole("button", { name: "Toggle wide layout" }).click();
  }],
  ["settings", async (page) => {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByLabel("Your Default Render Location").waitFor();
  }],
  ["tech-lab", async (page) => {
    await page.getByRole("button", { name: "Load gradient-b.png" }).click();
    await page.getByRole("button", { name: "Tech Lab" }).click();
    await page.getByText("SOURCE:").waitFor();
  }],
  ["resize-dialog", async (page) => {
    await page.getByRole("button", { name: "Load gradient-a.png" }).click();
    await page.locator(".workspace-panel", { hasText: "RENDER:" }).getByRole("button", { name: "Image tools" }).click();
    await page.getByRole("menuitem", { name: "Resize Image" }).click();
    await page.getByRole("dialog", { name: "Resize image" }).waitFor();
  }],
  ["model-browser", async (page) => {
    await page.getByRole("button", { name: "MODEL BROWSER" }).click();
  }],
];

for (const [width, height] of [[1280, 800], [1920, 1080]]) {
  test(`work panels at ${width}x${height}`, async () => {
    fs.mkdirSync(outDir, { recursive: true });
    for (const [name, prepare] of panels) {
      const browser = await startBrowser({ width, height });
      try {
        const { page } = browser;
        await page.goto(host.url);
        await page.getByLabel("Seed", { exact: true }).fill("4242");
        await page.getByLabel("Seed", { exact: true }).press("Tab");
        await page.getByTestId("render-item").nth(1).waitFor();
        await waitFor(async () => (await page.locator("article.queue-card").count()) > 0, { message: "the queue card" });
        await prepare(page);
        await page.waitForTimeout(400);
        // Nothing may stick out sideways at either size.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${name} overflows by ${overflow} px`);
        const file = path.join(outDir, `${name}-${width}x${height}.png`);
        await page.screenshot({ path: file });
        if (process.env.QIRO_UPDATE_BASELINES === "1") {
          fs.mkdirSync(baselineDir, { recursive: true });
          fs.copyFileSync(file, path.join(baselineDir, path.basename(file)));
        }
        assert.deepEqual(browser.errors, [], name);
      } finally {
        await browser.close();
      }
    }
  });
}
