// The local gallery: loading, deleting with confirmation, projects.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { openApp, waitFor, writePlainPng } from "./harness.mjs";

let app;
before(async () => {
  app = await openApp();
  // The gallery runs on the real file commands: none of them may be missing.
  for (const name of ["list_render_dir", "create_render_project", "png_load_metadata"]) {
    assert.ok(await app.host.available(name), `${name} is bound`);
  }
});

after(async () => app?.close());

const tilePaths = () => app.page.getByTestId("render-item").evaluateAll((els) => els.map((e) => e.getAttribute("data-path")));

test("files of the renders folder show newest first; a tile loads into the workspace", async () => {
  const { page, host } = app;
  const older = writePlainPng(path.join(host.renders, "older.png"));
  const now = Date.now() / 1000;
  fs.utimesSync(older, now - 60, now - 60);
  const newer = writePlainPng(path.join(host.renders, "newer.png"), 48, 32);
  await waitFor(async () => JSON.stringify(await tilePaths()) === JSON.stringify([newer, older]), { message: "two tiles in order" });
  await page.getByRole("button", { name: "Load newer.png" }).click();
  // The workspace shows the file as the current render, highlighted in the gallery.
  await page.getByText("RENDER:").waitFor();
  await waitFor(async () => (await page.locator(`[data-path="${newer}"]`).evaluate((e) => getComputedStyle(e).backgroundColor)) === "rgba(253, 254, 255, 0.24)", { message: "the active tile" });
});

test("deleting a tile asks first; Cancel keeps the file", async () => {
  const { page, host } = app;
  const file = path.join(host.renders, "older.png");
  const tile = page.locator(`[data-path="${file}"]`);
  await tile.getByRole("button", { name: "More actions for older.png" }).click();
  await tile.getByRole("button", { name: "Delete older.png" }).click();
  const confirm = tile.getByRole("group", { name: "Delete render confirmation" });
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await page.waitForTimeout(1500);
  assert.ok(fs.existsSync(file));
  await tile.getByRole("button", { name: "Delete older.png" }).click();
  await confirm.getByRole("button", { name: "Delete file" }).click();
  await waitFor(async () => !(await tilePaths()).includes(file), { message: "the tile to go" });
  assert.equal(fs.existsSync(file), false);
});

test("a project is created, chosen, filled by a move, and navigation stops at the renders folder", async () => {
  const { page, host } = app;
  const project = page.getByLabel("Project", { exact: true });
  // A name with a path in it is refused before anything is created.
  await page.getByRole("button", { name: "New project" }).click();
  await page.getByLabel("Project name").fill("../escape");
  await page.getByRole("button", { name: "CREATE" }).click();
  await page.getByRole("alert").waitFor();
  assert.match(await page.getByRole("alert").textContent(), /one folder name/);
  await page.getByRole("alert").getByRole("button", { name: "Close error" }).click();
  assert.equal(fs.existsSync(path.join(host.dataRoot, "escape")), false);

  await page.getByLabel("Project name").fill("Cats");
  await page.getByLabel("Project name").press("Enter");
  const cats = path.join(host.renders, "Cats");
  await waitFor(async () => (await project.locator("option").allTextContents()).includes("Cats"), { timeout: 8_000, message: "the new project among the options" });

  const file = path.join(host.renders, "newer.png");
  const tile = page.locator(`[data-path="${file}"]`);
  await tile.getByRole("button", { name: "More actions for newer.png" }).click();
  await tile.getByLabel("Move newer.png to project").selectOption({ label: "Cats" });
  await waitFor(async () => !(await tilePaths()).includes(file), { message: "the moved tile to leave" });
  assert.ok(fs.existsSync(path.join(cats, "newer.png")));

  await project.selectOption({ label: "Cats" });
  await waitFor(async () => JSON.stringify(await tilePaths()) === JSON.stringify([path.join(cats, "newer.png")]), { message: "the project's files" });
  // ".." from a project goes back to the renders folder, and no higher.
  await project.selectOption("..");
  await waitFor(async () => (await project.inputValue()) === "/", { message: "back at the top" });
  await project.selectOption("..");
  await page.waitForTimeout(1200);
  assert.equal(await project.inputValue(), "/");
  assert.deepEqual(app.errors, []);
});

test("a finished render loads back from its tile with its settings and size", async () => {
  const { page, host } = app;
  await host.invoke("generate", { render: { status: "QUEUED", pos: "a red kite over dunes", steps: 2, width: 80, height: 48, guidance: 2.5, seed: 77, img2imgstrength: 0.5, pipeline: "SDXL", reponame: "stabilityai/stable-diffusion-xl-base-1.0", bitdepth: 16 } });
  const id = (await host.invoke("get_queue")).value.find((r) => r.pos === "a red kite over dunes").id;
  await waitFor(async () => (await host.invoke("get_render", { id })).value.status === "FINISHED", { timeout: 30_000, message: "the render" });
  const file = (await host.invoke("get_render", { id })).value.filename;
  await waitFor(async () => (await tilePaths())[0] === file, { message: "its tile first" });
  await page.getByLabel("Prompt", { exact: true }).fill("something else");
  await page.getByRole("button", { name: `Load ${path.basename(file)}` }).click();
  await waitFor(async () => (await page.getByLabel("Prompt", { exact: true }).inputValue()) === "a red kite over dunes", { message: "the prompt" });
  assert.equal(await page.getByLabel("Model pipeline", { exact: true }).inputValue(), "SDXL");
  assert.equal(await page.getByLabel("CFG", { exact: true }).inputValue(), "2.5");
  assert.equal(await page.getByLabel("Seed", { exact: true }).inputValue(), "77");
  // The stand-in writes the size it was asked for, capped at 160 pixels.
  assert.equal(await page.getByLabel("Width", { exact: true }).inputValue(), "80");
});
