// The image tools and the resize dialog on a source image in the workspace.
// A command this build does not carry must say so in the banner; one it
// carries must hand its new file to the workspace.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { openApp, showAsSource, waitFor, writePlainPng } from "./harness.mjs";

let app;
let source;
before(async () => {
  app = await openApp();
  source = writePlainPng(path.join(app.host.dataRoot, "img2img", "tool-source.png"), 64, 48);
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

test("each image tool gives a new source image or says it is not available", async () => {
  const { page } = app;
  for (const [label, command] of tools) {
    const panel = await showAsSource(app, source, `tool ${command}`);
    await panel.getByRole("button", { name: "Image tools" }).click();
    await page.getByRole("menuitem", { name: label }).click();
    const outcome = await waitFor(async () => {
      const alert = page.getByRole("alert");
      if (await alert.count()) return { error: await alert.textContent() };
      const shown = await panel.locator(".file-name").getAttribute("title").catch(() => null);
      if (shown && shown !== source) return { result: shown };
      return null;
    }, { message: `${label} to answer` });
    if (outcome.error !== undefined) {
      // A late start-up line may share the banner; this command's line must be there.
      assert.ok(outcome.error.split("\n").includes(`${command} is not available in this build`), outcome.error);
      await page.getByRole("alert").getByRole("button", { name: "Close error" }).click();
    } else {
      assert.match(outcome.result, /\.png$/);
    }
    // The new image shows before the menu closes: the page still reads its size.
    const menu = page.getByRole("menu", { name: "Image tools menu" });
    await menu.waitFor({ state: "detached", timeout: 5000 }).catch(() => {});
    assert.equal(await menu.count(), 0, "the menu closes after a tool");
  }
  assert.deepEqual(app.errors, []);
});

test("the resize dialog keeps the aspect, marks divisibility and resizes or says why not", async () => {
  const { page } = app;
  const panel = await showAsSource(app, source, "resize");
  await panel.getByRole("button", { name: "Image tools" }).click();
  await page.getByRole("menuitem", { name: "Resize Image" }).click();
  const dialog = page.getByRole("dialog", { name: "Resize image" });
  await dialog.waitFor();
  assert.equal(await page.getByRole("menu", { name: "Image tools menu" }).count(), 0, "the menu closes behind the dialog");
  const sized = await page.waitForFunction(() => !/^1 x 1/.test(document.querySelector(".source-size")?.textContent ?? ""), null, { timeout: 3000 }).then(() => true, () => false);
  if (sized) {
    assert.equal(await dialog.locator(".source-size").textContent(), "64 x 48 = 1.333 0MP");
    await dialog.getByLabel("New width").fill("32");
    assert.equal(await dialog.getByLabel("New height").inputValue(), "24");
  } else {
    // Without the size command the banner says so and the fields start at 1.
    await waitFor(async () => /get_image_metadata is not available in this build/.test((await page.getByRole("alert").textContent().catch(() => "")) ?? ""), { message: "the size banner" });
    await page.getByRole("alert").getByRole("button", { name: "Close error" }).click();
    await dialog.getByLabel("New height").fill("24");
    await dialog.getByLabel("New width").fill("32");
  }
  // 1000 is not a multiple of 16 or 64: two box marks; the lock off keeps the height.
  await dialog.getByRole("button", { name: "Keep aspect ratio" }).click();
  await dialog.getByLabel("New width").fill("1000");
  assert.equal(await dialog.getByLabel("New height").inputValue(), sized ? "24" : "32");
  assert.equal(await dialog.locator(".divisible").first().locator("svg").count(), 2);
  await dialog.getByLabel("New width").fill("32");
  await dialog.getByRole("button", { name: "Resize Image" }).click();
  const outcome = await waitFor(async () => {
    if (await page.getByRole("alert").count()) return { error: await page.getByRole("alert").textContent() };
    if ((await dialog.count()) === 0) return { closed: true };
    return null;
  }, { message: "the resize to answer" });
  if (outcome.error !== undefined) {
    assert.ok(outcome.error.split("\n").includes("image_resize is not available in this build"), outcome.error);
    assert.equal(await dialog.count(), 1, "a failed resize leaves the dialog open");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await dialog.count(), 0);
  } else {
    await page.locator(".workspace-panel", { hasText: "SOURCE 1:" }).waitFor();
    assert.equal(await page.getByLabel("Width", { exact: true }).inputValue(), "32");
  }
  assert.deepEqual(app.errors, []);
});

test("in a narrow workspace the menu of the left image opens where all of it shows", async () => {
  const { page } = app;
  const small = { width: 800, height: 600 };
  for (const size of [small, { width: 1280, height: 800 }]) {
    await page.setViewportSize(size);
    const panel = await showAsSource(app, source, `menu room ${size.width}`);
    await panel.getByRole("button", { name: "Image tools" }).click();
    const menu = page.getByRole("menu", { name: "Image tools menu" });
    await menu.waitFor();
    await page.waitForTimeout(100);
    // Both ends of every entry take a click (nothing cuts them off).
    const cut = await menu.getByRole("menuitem").evaluateAll((items) =>
      items.flatMap((item) => {
        const r = item.getBoundingClientRect();
        return [r.left + 2, r.right - 2]
          .filter((x) => !item.contains(document.elementFromPoint(x, r.top + r.height / 2)))
          .map((x) => `${item.textContent} at x=${Math.round(x)}`);
      }));
    assert.deepEqual(cut, [], `at ${size.width}x${size.height}`);
    await menu.getByRole("button", { name: "Close image tools" }).click();
  }
  assert.deepEqual(app.errors, []);
});

test("the Tech Lab's VAE Encode/Decode sends its source and shows the round trip as its output", async () => {
  const { page, host } = app;
  const answerVae = (value, ok = true) =>
    fetch(`${host.url}/test/shell-answer`, { method: "POST", body: JSON.stringify({ name: "vae_encode_decode", ok, value }) });
  // The gallery's "Src" makes a file the source, with no current render.
  const picture = writePlainPng(path.join(host.renders, "lab-source.png"), 64, 48);
  const tile = page.locator(`[data-path="${picture}"]`);
  await tile.getByRole("button", { name: "More actions for lab-source.png" }).click();
  await tile.getByRole("button", { name: "Use lab-source.png as source" }).click();
  await page.getByRole("button", { name: "Tech Lab", exact: true }).click();
  const lab = page.locator(".tech-lab");
  await lab.getByText("SOURCE:").waitFor();
  assert.equal(await lab.getByText("lab-source.png", { exact: true }).count(), 1, await lab.textContent());
  const button = lab.getByRole("button", { name: "VAE Encode/Decode" });

  // This host has no autoencoder: the real command fails, and the lab keeps
  // its source and shows no output.
  let since = app.invoked.length;
  await button.click();
  await waitFor(() => app.invoked.slice(since).some((c) => c.name === "vae_encode_decode"), { message: "the round trip asked" });
  await app.callsAnswered();
  assert.deepEqual(app.invoked.slice(since).filter((c) => c.name === "vae_encode_decode").map((c) => c.args), [{ file: picture }]);
  assert.equal(await lab.getByText("OUTPUT:").count(), 0);
  assert.equal(await button.isEnabled(), true);
  assert.equal(await lab.getByText("lab-source.png", { exact: true }).count(), 1);

  // The command's answer becomes the output beside the source.
  const roundTrip = writePlainPng(path.join(host.dataRoot, "img2img", "lab-source.png-vae-enc-dec.png"), 64, 48);
  await answerVae(roundTrip);
  since = app.invoked.length;
  await button.click();
  await lab.getByText("OUTPUT:").waitFor();
  assert.deepEqual(app.invoked.slice(since).filter((c) => c.name === "vae_encode_decode").map((c) => c.args), [{ file: picture }]);
  assert.equal(await lab.getByText("lab-source.png-vae-enc-dec.png", { exact: true }).count(), 1);
  assert.match(decodeURIComponent(await lab.getByAltText("Tech Lab output").getAttribute("src")), new RegExp(`${roundTrip}`));
  // The output made the source: a second round trip starts from it.
  await lab.getByRole("button", { name: "Use output as source" }).click();
  assert.equal(await lab.getByText("OUTPUT:").count(), 0);
  await lab.getByText("lab-source.png-vae-enc-dec.png", { exact: true }).waitFor();
  since = app.invoked.length;
  await button.click();
  await lab.getByText("OUTPUT:").waitFor();
  assert.deepEqual(app.invoked.slice(since).filter((c) => c.name === "vae_encode_decode").map((c) => c.args), [{ file: roundTrip }]);
  await fetch(`${host.url}/test/shell-answer`, { method: "POST", body: JSON.stringify({ name: "vae_encode_decode", ok: false, value: "no autoencoder here" }) });
  await lab.getByRole("button", { name: "Close output" }).click();
  await page.getByRole("button", { name: "QIRO IMAGES" }).click();
  assert.deepEqual(app.errors, []);
});
