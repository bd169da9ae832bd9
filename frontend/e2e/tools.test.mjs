// The image tools and the resize dialog on a render in the workspace. A
// command this build does not carry must say so in the banner; one it
// carries must hand its new file to the workspace.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { openApp, waitFor, writePlainPng } from "./harness.mjs";

let app;
before(async () => {
  app = await openApp();
});
after(async () => app?.close());

const tools = [
  ["Invert Image RGB", "invert_image"],
  ["Add Noise", "add_noise_to_image"],
  ["Luma Map", "luma_map"],
  ["Find Edges", "find_edges"],
  ["Gaussian Blur", "gaussian_blur"],
  ["Rotate Image 90", "rotate_image"],
];

async function showAsRender(file) {
  const { page } = app;
  await page.getByRole("button", { name: `Load ${path.basename(file)}` }).click();
  await page.getByText("RENDER:").waitFor();
}

test("each image tool gives a new source image or says it is not available", async () => {
  const { page, host } = app;
  const file = writePlainPng(path.join(host.renders, "tool-source.png"), 32, 24);
  await page.getByRole("button", { name: "Load tool-source.png" }).waitFor();
  for (const [label, command] of tools) {
    await showAsRender(file);
    const bar = page.locator(".workspace-panel", { hasText: "RENDER:" });
    await bar.getByRole("button", { name: "Image tools" }).click();
    await page.getByRole("menuitem", { name: label }).click();
    const outcome = await waitFor(async () => {
      const alert = page.getByRole("alert");
      if (await alert.count()) return { error: await alert.textContent() };
      const source = page.locator(".workspace-panel", { hasText: "SOURCE 1:" });
      if (await source.count()) return { source: await source.locator(".file-name").getAttribute("title") };
      return null;
    }, { message: `${label} to answer` });
    if (outcome.error !== undefined) {
      assert.equal(outcome.error, `${command} is not available in this build`);
      await page.getByRole("alert").getByRole("button", { name: "Close error" }).click();
    } else {
      assert.notEqual(outcome.source, file, `${label} made a new file`);
      // The result replaced the render as the first source.
      assert.equal(await page.locator(".workspace-panel", { hasText: "RENDER:" }).count(), 0);
      await page.locator(".workspace-panel", { hasText: "SOURCE 1:" }).getByRole("button", { name: "Close source image 1" }).click();
    }
    assert.equal(await page.getByRole("menu", { name: "Image tools menu" }).count(), 0, "the menu closes after a tool");
  }
});

test("the resize dialog keeps the aspect, marks divisibility and resizes or says why not", async () => {
  const { page, host } = app;
  const file = writePlainPng(path.join(host.renders, "resize-source.png"), 64, 48);
  await page.getByRole("button", { name: "Load resize-source.png" }).waitFor();
  await showAsRender(file);
  const bar = page.locator(".workspace-panel", { hasText: "RENDER:" });
  await bar.getByRole("button", { name: "Image tools" }).click();
  await page.getByRole("menuitem", { name: "Resize Image" }).click();
  const dialog = page.getByRole("dialog", { name: "Resize image" });
  await dialog.waitFor();
  const sized = await page.waitForFunction(() => !/^1 x 1/.test(document.querySelector(".source-size")?.textContent ?? ""), null, { timeout: 3000 }).then(() => true, () => false);
  if (sized) {
    assert.equal(await dialog.locator(".source-size").textContent(), "64 x 48 = 1.333 0MP");
    await dialog.getByLabel("New width").fill("32");
    assert.equal(await dialog.getByLabel("New height").inputValue(), "24");
  } else {
    // Without the size command the fields start at 1; the lock still works.
    await dialog.getByLabel("New height").fill("24");
    await dialog.getByLabel("New width").fill("32");
  }
  await dialog.getByRole("button", { name: "Keep aspect ratio" }).click();
  await dialog.getByLabel("New width").fill("1000");
  assert.equal(await dialog.getByLabel("New height").inputValue(), sized ? "24" : "32");
  await dialog.getByLabel("New width").fill("32");
  await dialog.getByRole("button", { name: "Resize Image" }).click();
  const outcome = await waitFor(async () => {
    if (await page.getByRole("alert").count()) return { error: await page.getByRole("alert").textContent() };
    if ((await dialog.count()) === 0) return { closed: true };
    return null;
  }, { message: "the resize to answer" });
  if (outcome.error !== undefined) {
    assert.equal(outcome.error, "image_resize is not available in this build");
    assert.equal(await dialog.count(), 1, "a failed resize leaves the dialog open");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await dialog.count(), 0);
  } else {
    await page.locator(".workspace-panel", { hasText: "SOURCE 1:" }).waitFor();
    assert.equal(await page.getByLabel("Width", { exact: true }).inputValue(), "32");
  }
  assert.deepEqual(app.errors, []);
});
