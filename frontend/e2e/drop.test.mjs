// Files dropped on the workspace from the desktop. The desktop shell
// delivers native drops with their paths; here the test plays the shell's
// part of the bridge (commands still go to the test host).
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { emitDragDrop, openApp, waitFor, writePlainPng } from "./harness.mjs";

let app;
let host;
let page;
let image;
before(async () => {
  app = await openApp(undefined, { shell: true });
  ({ host, page } = app);
  image = writePlainPng(path.join(host.dataRoot, "img2img", "dropped.png"), 40, 30);
});
after(async () => app?.close());

const emit = (type, point, paths) => emitDragDrop(page, type, point, paths);
async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}
const overlay = () => page.getByRole("group", { name: "Load dropped image" });

test("two files are refused in the banner; a drag shows the overlay until it leaves", async () => {
  const workspace = page.locator("section.generate-workspace");
  const mid = await centre(workspace);
  await emit("drop", mid, [image, image]);
  await page.getByRole("alert").waitFor();
  assert.ok((await page.getByRole("alert").textContent()).split("\n").includes("Drop one image at a time."));
  assert.equal(await overlay().count(), 0);
  await page.getByRole("alert").getByRole("button", { name: "Close error" }).click();

  await emit("enter", mid, [image]);
  await overlay().waitFor();
  assert.match(await overlay().textContent(), /Drop an image on an option/);
  await emit("over", { x: 1, y: 1 });
  assert.equal(await overlay().count(), 0, "outside the workspace the overlay goes");
  await emit("over", mid);
  await emit("leave", mid);
  assert.equal(await overlay().count(), 0);
});

test("a drop straight onto an action runs it; a failure keeps the file waiting; Escape closes", async () => {
  const workspace = page.locator("section.generate-workspace");
  const prompt = page.getByLabel("Prompt", { exact: true });
  await prompt.focus();
  await emit("over", await centre(workspace), [image]);
  const add = overlay().getByRole("button", { name: /Add source image/ });
  assert.match(await add.textContent(), /Use source image 1; keep existing sources/);
  await emit("drop", await centre(add), [image]);
  const outcome = await waitFor(async () => {
    if (await page.locator(".workspace-panel", { hasText: "SOURCE 1:" }).count()) return "loaded";
    const err = overlay().locator(".drop-error");
    if (await err.count()) return await err.textContent();
    return null;
  }, { message: "the drop to load" });
  if (outcome === "loaded") {
    assert.equal(await overlay().count(), 0);
  } else {
    // Without the size command the overlay shows the command's own text and
    // the file stays, waiting for another choice.
    assert.equal(outcome, "get_image_metadata is not available in this build");
    assert.match(await overlay().textContent(), /Choose how to load this image/);
    assert.match(await overlay().textContent(), /dropped\.png/);
    await page.keyboard.press("Escape");
    assert.equal(await overlay().count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Prompt");
  }
});

test("with both sources set, adding is disabled and each source can be replaced", async () => {
  await host.invoke("generate", { render: { status: "PAUSED", pos: "two sources", img2img: image, img2img2: image, img2imgstrength: 0.5 } });
  const id = (await host.invoke("get_queue")).value.find((r) => r.pos === "two sources").id;
  await page.getByRole("button", { name: `Load queue settings ${id}` }).click();
  await page.locator(".workspace-panel", { hasText: "SOURCE 2:" }).waitFor();
  await emit("drop", await centre(page.locator("section.generate-workspace")), [image]);
  const add = overlay().getByRole("button", { name: /Add source image/ });
  assert.equal(await add.isDisabled(), true);
  assert.match(await add.textContent(), /Both source slots are in use/);
  assert.equal(await overlay().getByRole("button", { name: "Replace source image 1" }).count(), 1);
  assert.equal(await overlay().getByRole("button", { name: "Replace source image 2" }).count(), 1);
  await overlay().getByRole("button", { name: "Cancel" }).click();
  assert.equal(await overlay().count(), 0);
  assert.deepEqual(app.errors, []);
});
