// Every dialog and menu of the page closes on Escape and gives the focus
// back to the control that opened it; Escape closes the topmost one only.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { openApp, showAsSource, waitFor, writePlainPng } from "./harness.mjs";

let app;
let source;
const shot = (name) => app.page.screenshot({ path: `${process.env.QIRO_SCREENSHOT_DIR ?? "/tmp"}/${name}.png` });
before(async () => {
  app = await openApp();
  source = writePlainPng(path.join(app.host.dataRoot, "img2img", "escape-source.png"), 64, 48);
});
after(async () => app?.close());

// What holds the focus: its role and accessible name, as a test names it.
const focused = () =>
  app.page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "nothing";
    return `${el.getAttribute("role") ?? el.tagName.toLowerCase()} ${el.getAttribute("aria-label") ?? el.textContent?.trim() ?? ""}`;
  });

test("the FX menu and the resize dialog close on Escape, the focus back on FX", async () => {
  const { page } = app;
  const panel = await showAsSource(app, source, "escape fx");
  const fx = panel.getByRole("button", { name: "Image tools" });
  const menu = page.getByRole("menu", { name: "Image tools menu" });

  await fx.click();
  await menu.waitFor();
  assert.equal(await focused(), "menuitem Invert Image RGB", "the menu takes the focus");
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached", timeout: 2000 });
  assert.equal(await focused(), "button Image tools");
  assert.equal(await fx.getAttribute("aria-expanded"), "false");

  // From the keyboard alone: Enter on FX, then on "Resize Image".
  await page.keyboard.press("Enter");
  await menu.waitFor();
  await menu.getByRole("menuitem", { name: "Resize Image" }).focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Resize image" });
  await dialog.waitFor();
  assert.equal(await focused(), "input New width", "the dialog takes the focus");
  await shot("resize-dialog-focused");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached", timeout: 2000 });
  assert.equal(await focused(), "button Image tools");
  assert.equal(await menu.count(), 0);
  assert.deepEqual(app.errors, []);
});

test("the full-screen viewer closes on Escape and nothing else hears the key", async () => {
  const { page, host } = app;
  const file = writePlainPng(path.join(host.renders, "escape-full.png"), 48, 32);
  const tile = page.locator(`[data-path="${file}"]`);
  await tile.waitFor();
  // A menu of the tile stays open under the viewer: one Escape closes the
  // viewer only, the next the menu.
  const more = tile.getByRole("button", { name: "More actions for escape-full.png" });
  await more.click();
  await tile.locator(".tile-more").waitFor();
  await tile.locator("img.tile-image").click();
  const viewer = page.getByRole("dialog", { name: "Full screen image" });
  await viewer.waitFor();
  await page.keyboard.press("Escape");
  await viewer.waitFor({ state: "detached", timeout: 2000 });
  assert.equal(await tile.locator(".tile-more").count(), 1, "the tile's menu stays open under the viewer");
  await page.keyboard.press("Escape");
  await tile.locator(".tile-more").waitFor({ state: "detached", timeout: 2000 });
  assert.equal(await more.getAttribute("aria-expanded"), "false");
  assert.equal(await focused(), "button More actions for escape-full.png");
});

test("a confirmation over a tile's menu closes first, then the menu, each giving the focus back", async () => {
  const { page, host } = app;
  const file = writePlainPng(path.join(host.renders, "escape-confirm.png"), 48, 32);
  const tile = page.locator(`[data-path="${file}"]`);
  await tile.waitFor();
  await tile.getByRole("button", { name: "More actions for escape-confirm.png" }).click();
  await tile.getByRole("button", { name: "Delete escape-confirm.png" }).click();
  const confirm = tile.getByRole("group", { name: "Delete render confirmation" });
  await confirm.waitFor();
  await waitFor(async () => (await focused()) === "button Cancel", { message: "Cancel to take the focus" });
  await page.keyboard.press("Escape");
  await confirm.waitFor({ state: "detached", timeout: 2000 });
  assert.equal(await focused(), "button Delete escape-confirm.png");
  assert.equal(await tile.locator(".tile-more").count(), 1);
  await page.keyboard.press("Escape");
  await tile.locator(".tile-more").waitFor({ state: "detached", timeout: 2000 });
  assert.equal(await focused(), "button More actions for escape-confirm.png");
  assert.ok((await page.locator(`[data-path="${file}"]`).count()) === 1, "Escape deletes nothing");
});

test("the title bar's File menu closes on Escape, the focus back on File", async () => {
  const { page } = app;
  const file = page.getByRole("button", { name: "File", exact: true });
  const dropdown = page.locator("#dropdown-file");
  await file.click();
  await waitFor(() => dropdown.evaluate((e) => e.classList.contains("show")), { message: "the File menu" });
  assert.equal(await file.getAttribute("aria-expanded"), "true");
  assert.equal(await focused(), "menuitem Open");
  await page.keyboard.press("Escape");
  assert.equal(await dropdown.evaluate((e) => e.classList.contains("show")), false);
  assert.equal(await dropdown.isVisible(), false);
  assert.equal(await file.getAttribute("aria-expanded"), "false");
  assert.equal(await focused(), "button File");
  // With nothing open, Escape changes nothing and the next press still works.
  await page.keyboard.press("Escape");
  await file.click();
  await waitFor(() => dropdown.evaluate((e) => e.classList.contains("show")), { message: "the File menu again" });
  await page.keyboard.press("Escape");
  assert.equal(await dropdown.isVisible(), false);
});

test("the chat's model list closes on Escape", async () => {
  const { page } = app;
  await page.getByRole("button", { name: "QIRO TEXT" }).click();
  const chooser = page.locator(".chat-model");
  await chooser.click();
  await page.locator(".chat-model-list").waitFor();
  await page.keyboard.press("Escape");
  await page.locator(".chat-model-list").waitFor({ state: "detached", timeout: 2000 });
  assert.equal(await chooser.getAttribute("aria-expanded"), "false");
  await page.getByRole("button", { name: "QIRO IMAGES" }).click();
  assert.deepEqual(app.errors, []);
});
