// The window's frame as a user meets it: the Generate screen's room for
// images at small and large window sizes, and the title bar's failures in
// the error banner.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { clippedSideways, closeBanner, emitDragDrop, launchChromium, playShell, startBrowser, startHost, waitFor, writePlainPng } from "./harness.mjs";

let host;
let chromium;
let sourceId;
before(async () => {
  chromium = await launchChromium();
  host = await startHost();
  const source = writePlainPng(path.join(host.dataRoot, "img2img", "layout-source.png"), 64, 96);
  await host.invoke("generate", { render: { status: "PAUSED", pos: "a narrow street at noon", steps: 30, width: 832, height: 1216, guidance: 1, img2img: source, img2imgstrength: 0.5, pipeline: "DIFFUSERS_Z-IMAGE" } });
  sourceId = (await host.invoke("get_queue")).value.find((r) => r.img2img).id;
});
after(async () => {
  await chromium?.close();
  await host?.stop();
});

// The host answers the shell command `name` this way from now on.
const setShell = (answer) => fetch(`${host.url}/test/shell-answer`, { method: "POST", body: JSON.stringify(answer) });

async function open(viewport, { clock = false, shell = false } = {}) {
  const browser = await startBrowser(viewport, { chromium });
  if (clock) await browser.page.clock.install();
  if (shell) await playShell(browser.page, host.url);
  await browser.page.goto(host.url);
  await browser.page.getByRole("button", { name: "Generate", exact: true }).waitFor();
  return browser;
}

// Sizes and places of the Generate screen's parts, in CSS pixels.
function measure(page) {
  return page.evaluate(() => {
    const box = (el) => (el ? el.getBoundingClientRect().toJSON() : null);
    const form = document.querySelector(".generate-form");
    return {
      em: parseFloat(getComputedStyle(form).fontSize),
      formColumn: box(document.querySelector(".form-column")),
      formWide: box(document.querySelector(".form-wide")),
      workspace: box(document.querySelector(".generate-workspace")),
      main: box(document.querySelector("main")),
      panels: [...document.querySelectorAll(".workspace-panel")].map(box),
    };
  });
}

for (const [width, height, arrangement] of [[800, 600, "stacked"], [1024, 700, "stacked"], [1280, 800, "side by side"], [1920, 1080, "side by side"]]) {
  test(`at ${width}x${height} the workspace is usable and nothing sticks out sideways`, async () => {
    const browser = await open({ width, height });
    try {
      const { page } = browser;
      // With nothing in the workspace the whole form of the starting
      // pipeline shows, Generate button and render location included,
      // without a scrollbar, and the workspace's hint stays whole above or
      // beside it.
      const formBox = page.locator(".form-column, .form-wide");
      const form = await formBox.boundingBox();
      for (const name of ["Generate", "Render location"]) {
        const b = await page.getByRole(name === "Generate" ? "button" : "combobox", { name, exact: true }).boundingBox();
        assert.ok(b.y + b.height <= form.y + form.height + 0.5, `${name} at ${b.y + b.height} px, form ends at ${form.y + form.height}`);
      }
      assert.ok(await formBox.evaluate((el) => el.scrollHeight <= el.clientHeight + 1), "the form does not scroll");
      const hint = await page.locator(".workspace-empty").boundingBox();
      const empty = await page.locator("section.generate-workspace").boundingBox();
      assert.ok(hint.y >= empty.y && hint.y + hint.height <= empty.y + empty.height + 0.5, "the hint inside the workspace");
      await page.getByRole("button", { name: `Load queue settings ${sourceId}` }).click();
      await page.getByText("SOURCE 1:").waitFor();
      await page.getByText("RENDER:").waitFor();
      const m = await measure(page);
      assert.deepEqual(await clippedSideways(page), []);
      // The workspace is never narrower than the form at its widest.
      assert.ok(m.workspace.width >= 22 * m.em - 1, `workspace ${m.workspace.width} px < 22em (${22 * m.em} px)`);
      assert.ok(m.workspace.right <= m.main.right + 0.5 && m.workspace.left >= m.main.left - 0.5, "workspace inside the work area");
      for (const p of m.panels) assert.ok(p.width > 0 && p.right <= m.workspace.right + 0.5, "each panel inside the workspace");
      if (arrangement === "side by side") {
        assert.ok(m.formColumn, "the form stands beside the workspace");
        assert.ok(m.formColumn.width <= 22 * m.em + 0.5, `form column ${m.formColumn.width} px > 22em`);
        assert.ok(m.formColumn.right <= m.workspace.left + 0.5, "the form on the left of the workspace");
        // Source and render one above the other.
        assert.ok(m.panels[1].top >= m.panels[0].bottom - 0.5, "panels stacked");
      } else {
        assert.equal(m.formColumn, null, "no side column where it would squeeze the workspace");
        assert.ok(m.formWide.top >= m.workspace.bottom - 0.5, "the form under the workspace");
        assert.ok(m.workspace.height >= 0.4 * m.main.height, `workspace ${m.workspace.height} px high of ${m.main.height}`);
        // Source and render side by side, each keeping a usable share.
        assert.ok(m.panels[1].left >= m.panels[0].right - 0.5, "panels side by side");
        // The seed stays with the narrow arrangement's form.
        assert.equal(await page.getByLabel("Seed", { exact: true }).count(), 1);
      }

      // A pipeline with a bit depth: the model's name keeps room to be read
      // and the depth's heading stays beside its selector.
      await page.getByLabel("Model pipeline").selectOption("SDXL");
      const model = await page.getByLabel("Model", { exact: true }).boundingBox();
      assert.ok(model.width >= 12 * m.em - 0.5, `model selector ${model.width} px`);
      const bits = await page.getByRole("heading", { name: "BITS" }).boundingBox();
      const depth = await page.getByLabel("Bit depth").boundingBox();
      assert.ok(bits.y < depth.y + depth.height && depth.y < bits.y + bits.height && bits.x < depth.x, "BITS beside its selector");
      assert.deepEqual(await clippedSideways(page), []);

      // The wide arrangement fits too: its form grid never spans more
      // columns than the window holds.
      await page.getByRole("button", { name: "Toggle wide layout" }).click();
      const wide = await measure(page);
      assert.deepEqual(await clippedSideways(page), []);
      assert.ok(wide.formWide && wide.formWide.right <= wide.main.right + 0.5);
      assert.equal(await page.getByLabel("Seed", { exact: true }).count(), 0);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });
}

test("resizing across the stacking width keeps the same form, its focus and what was typed", async () => {
  const browser = await open({ width: 1280, height: 800 });
  try {
    const { page } = browser;
    const arrangement = () => page.evaluate(() => (document.querySelector(".form-wide") ? "stacked" : document.querySelector(".form-column") ? "side by side" : "none"));
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
    // A mark on the form's element: a form built anew would not carry it.
    await page.locator(".generate-form").evaluate((el) => (el.dataset.kept = "yes"));
    const prompt = page.getByLabel("Prompt", { exact: true });
    await prompt.click();
    await page.keyboard.type("a ferry crossing");
    assert.equal(await arrangement(), "side by side");

    await page.setViewportSize({ width: 1000, height: 800 });
    await waitFor(async () => (await arrangement()) === "stacked", { message: "the stacked arrangement" });
    assert.equal(await page.locator(".generate-form").getAttribute("data-kept"), "yes", "the same form");
    assert.equal(await focused(), "Prompt");
    assert.equal(await prompt.inputValue(), "a ferry crossing");
    // Typing goes on where it stopped.
    await page.keyboard.type(" at night");
    assert.equal(await prompt.inputValue(), "a ferry crossing at night");

    // A width typed but not yet committed survives the way back and is
    // rounded when it is committed.
    const width = page.getByLabel("Width", { exact: true });
    await width.fill("1100");
    await page.setViewportSize({ width: 1280, height: 800 });
    await waitFor(async () => (await arrangement()) === "side by side", { message: "the side-by-side arrangement" });
    assert.equal(await page.locator(".generate-form").getAttribute("data-kept"), "yes", "the same form");
    assert.equal(await focused(), "Width");
    assert.equal(await width.inputValue(), "1100");
    await width.press("Tab");
    assert.equal(await width.inputValue(), "1104");
    assert.equal(await prompt.inputValue(), "a ferry crossing at night");
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

// An empty workspace keeps only its hint's room and two sources leave it
// a little over half the screen: either way a dropped image's overlay
// must show, and take a click on, every choice.
for (const [label, sources] of [["the empty workspace", []], ["a workspace with both sources", ["layout-one.png", "layout-two.png"]]]) {
  test(`at 800x600 an image dropped on ${label} gets room for all its choices`, async () => {
    const browser = await open({ width: 800, height: 600 }, { shell: true });
    try {
      const { page } = browser;
      if (sources.length) {
        const [img2img, img2img2] = sources.map((name) => writePlainPng(path.join(host.dataRoot, "img2img", name), 64, 96));
        await host.invoke("generate", { render: { status: "PAUSED", pos: label, steps: 30, width: 832, height: 1216, img2img, img2img2, img2imgstrength: 0.5, pipeline: "DIFFUSERS_Z-IMAGE" } });
        const id = (await host.invoke("get_queue")).value.find((r) => r.pos === label).id;
        await page.getByRole("button", { name: `Load queue settings ${id}` }).click();
        await page.getByText("SOURCE 2:").waitFor();
      }
      const image = writePlainPng(path.join(host.dataRoot, "img2img", "layout-drop.png"), 40, 30);
      const ws = await page.locator("section.generate-workspace").boundingBox();
      await emitDragDrop(page, "drop", { x: ws.x + ws.width / 2, y: ws.y + ws.height / 2 }, [image]);
      const overlay = page.getByRole("group", { name: "Load dropped image" });
      await overlay.waitFor();
      await page.waitForTimeout(200);
      const room = await page.locator("section.generate-workspace").boundingBox();
      const names = ["Add source image", ...(sources.length ? ["Replace source image 1", "Replace source image 2"] : []), "Load image", "Cancel"];
      assert.equal(await overlay.getByRole("button").count(), names.length);
      for (const name of names) {
        const button = overlay.getByRole("button", { name });
        const b = await button.boundingBox();
        assert.ok(b.y >= room.y && b.y + b.height <= room.y + room.height, `${name} inside the workspace (${b.y}..${b.y + b.height} of ${room.y}..${room.y + room.height})`);
        assert.ok(await button.evaluate((el) => {
          const r = el.getBoundingClientRect();
          return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
        }), `${name} takes a click`);
      }
      const heading = await overlay.getByRole("heading", { name: "Choose how to load this image" }).boundingBox();
      assert.ok(heading.y >= room.y, "the overlay's heading in view");
      await overlay.getByRole("button", { name: "Cancel" }).click();
      assert.equal(await overlay.count(), 0);
    } finally {
      await browser.close();
    }
  });
}

test("the page draws in the Nunito face it carries, at 16 px", async () => {
  const browser = await open({ width: 1280, height: 800 });
  try {
    const fonts = await browser.page.evaluate(async () => {
      await document.fonts.ready;
      const root = getComputedStyle(document.documentElement);
      return {
        faces: [...document.fonts].map((f) => `${f.family}:${f.status}`),
        family: root.fontFamily,
        size: root.fontSize,
        line: root.lineHeight,
        drawn: document.fonts.check("16px Nunito"),
      };
    });
    assert.deepEqual(fonts.faces, ["Nunito:loaded"]);
    assert.ok(fonts.drawn);
    assert.match(fonts.family, /^Nunito, Avenir, Helvetica, Arial, sans-serif$/);
    assert.equal(fonts.size, "16px");
    assert.equal(fonts.line, "22px");
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

test("title bar failures show in the error banner, which clears itself after 20 s", async () => {
  const browser = await open({ width: 1280, height: 800 }, { clock: true });
  try {
    const { page } = browser;
    const alert = page.getByRole("alert");
    // Commands the build lacks may be named at start; begin from a clear banner.
    await page.waitForTimeout(1500);
    await closeBanner(page);

    // The test host has no window: one button's command is refused as the
    // shell refuses it, the other's is unknown to the host.
    await setShell({ name: "plugin:window|minimize", ok: false, value: "Command plugin:window|minimize not allowed by ACL" });
    await page.clock.pauseAt(Date.now() + 1_000);
    for (const [button, text] of [["Minimize", "Command plugin:window|minimize not allowed by ACL"], ["Maximize", "plugin:window|toggle_maximize"]]) {
      await page.locator(".titlebar").getByRole("button", { name: button }).click();
      await waitFor(async () => (await alert.count()) && (await alert.textContent()).includes(text), { message: `the ${button} failure in the banner` });
    }
    await page.clock.fastForward(19_000);
    assert.equal(await alert.count(), 1, "still shown before 20 s");
    await page.clock.fastForward(1_500);
    await waitFor(async () => (await alert.count()) === 0, { message: "the banner to clear" });

    // The file menu opens from its trigger and closes on Open.
    await page.locator(".titlebar").getByRole("button", { name: "File" }).click();
    const openItem = page.getByRole("menuitem", { name: "Open" });
    await openItem.waitFor();
    await openItem.click();
    await waitFor(async () => !(await openItem.isVisible()), { message: "the menu to close" });
    assert.equal(await alert.count(), 0, "Open does nothing else");
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

test("each Generate failure keeps the banner for its own 20 s; an older press never clears a newer text", async () => {
  const browser = await open({ width: 1280, height: 800 }, { clock: true });
  try {
    const { page } = browser;
    const alert = page.getByRole("alert");
    const shows = (text) => waitFor(async () => (await alert.count()) && (await alert.textContent()).includes(text), { message: `"${text}" in the banner` });
    await page.waitForTimeout(1500);
    await closeBanner(page);
    // From here only fastForward moves the page's time, however slowly the
    // machine runs the steps between.
    await page.clock.pauseAt(Date.now() + 1_000);

    // First press: the command refuses a fractional height.
    await page.getByLabel("Height", { exact: true }).fill("1000.5");
    await page.getByLabel("Height", { exact: true }).press("Tab");
    await page.getByRole("button", { name: "Generate", exact: true }).click();
    await shows("invalid args `render` for command `generate`");

    // Second press 15 s later, with the host gone for this command.
    await page.clock.fastForward(15_000);
    await page.route("**/invoke/generate", (route) => route.abort());
    await page.getByRole("button", { name: "Generate", exact: true }).click();
    await shows("Could not reach the QIRO host");
    await page.unroute("**/invoke/generate");

    // The first press's 20 s have run out; the second text stays.
    await page.clock.fastForward(6_000);
    await page.waitForTimeout(300);
    assert.match(await alert.textContent(), /Could not reach the QIRO host/);
    await page.clock.fastForward(13_000);
    await page.waitForTimeout(300);
    assert.equal(await alert.count(), 1, "still shown 19 s after it was set");
    await page.clock.fastForward(1_500);
    await waitFor(async () => (await alert.count()) === 0, { message: "the banner to clear 20 s after the second press" });
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

test("opening Settings checks for updates: an offer is installed and the program restarts; a failure is shown", async () => {
  const browser = await open({ width: 1280, height: 800 });
  try {
    const { page, invoked } = browser;
    const alert = page.getByRole("alert");
    const bannerShows = (text) => waitFor(async () => (await alert.count()) && (await alert.textContent()).includes(text), { message: `"${text}" in the banner` });

    await setShell({ name: "plugin:updater|check", ok: false, value: "error sending request for url (https://updates.invalid/latest.json)" });
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await bannerShows("error sending request for url (https://updates.invalid/latest.json)");
    assert.ok(!invoked.some((c) => c.name === "plugin:updater|download_and_install"));

    await setShell({ name: "plugin:updater|check", value: { rid: 1, available: true, currentVersion: "0.12.0", version: "0.13.0", date: "2026-12-01", body: "Faster renders", rawJson: {} } });
    await setShell({
      name: "plugin:updater|download_and_install",
      value: null,
      pieces: [{ event: "Started", data: { contentLength: 3000 } }, { event: "Progress", data: { chunkLength: 3000 } }, { event: "Finished" }],
    });
    await setShell({ name: "plugin:process|restart", value: null });
    // Each opening of the screen checks again.
    await page.getByRole("button", { name: "QIRO IMAGES" }).click();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await bannerShows("update installed");
    const names = invoked.map((c) => c.name);
    const install = names.lastIndexOf("plugin:updater|download_and_install");
    assert.ok(install > names.lastIndexOf("plugin:updater|check") && names.lastIndexOf("plugin:process|restart") > install, names.join(", "));
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
    await setShell({ name: "plugin:updater|check", value: null });
  }
});
