// The error banner as a user reads it: a long text of several lines keeps
// its lines apart and inside the window, and the banner never hides the
// field or button the user is working with (the sign-in fields while the
// update check's failure shows, the Generate button after a failed press,
// a local repository's delete button under the Model Manager's "No Token").
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { cacheHubRepo, hostHubCache } from "./filled.mjs";
import { launchChromium, openPage, startHost, waitFor } from "./harness.mjs";

let host;
let chromium;
before(async () => {
  chromium = await launchChromium();
  host = await startHost();
  for (const id of ["google/gemma-3-4b-it-qat-q4_0-gguf", "stabilityai/stable-diffusion-xl-base-1.0", "qiro-test/tiny-sdxl"]) {
    cacheHubRepo(hostHubCache(host), id, { "README.md": Buffer.from(`# ${id}\n`) });
  }
});
after(async () => {
  await chromium?.close();
  await host?.stop();
});

// The host answers the shell command `name` this way from now on.
const setShell = (answer) => fetch(`${host.url}/test/shell-answer`, { method: "POST", body: JSON.stringify(answer) });

const open = (viewport) => openPage(host, viewport, chromium);

const longError = [
  "Could not reach the Hugging Face HUB at https://huggingface.co/api/models/stabilityai/stable-diffusion-xl-base-1.0/revision/main: connection refused",
  "Showing the files already in the local cache.",
  "The download of unet/diffusion_pytorch_model.fp16.safetensors stopped after 1,234 MB; downloading again resumes it.",
].join("\n");

const sizes = [[1920, 1080], [1280, 800], [800, 600]];

for (const [width, height] of sizes) {
  test(`at ${width}x${height} a long error of several lines keeps its lines apart and inside the window`, async () => {
    const browser = await open({ width, height });
    try {
      const { page } = browser;
      await setShell({ name: "plugin:window|minimize", ok: false, value: longError });
      await page.locator(".titlebar").getByRole("button", { name: "Minimize" }).click();
      const banner = page.locator(".error-banner");
      await waitFor(async () => (await banner.count()) && (await banner.textContent()).includes("resumes it"), { message: "the long error in the banner" });
      await page.waitForTimeout(100);
      const m = await banner.evaluate((el) => {
        const text = el.querySelector("span");
        const range = document.createRange();
        range.selectNodeContents(text);
        // One box per line: the fragments of a line share its top.
        const lines = [];
        for (const r of range.getClientRects()) {
          const line = lines.find((l) => Math.abs(l.top - r.top) < 1);
          if (line) line.bottom = Math.max(line.bottom, r.bottom);
          else lines.push({ top: r.top, bottom: r.bottom });
        }
        lines.sort((a, b) => a.top - b.top);
        const style = getComputedStyle(text);
        return {
          fontSize: parseFloat(style.fontSize),
          lineHeight: parseFloat(style.lineHeight),
          lines,
          box: el.getBoundingClientRect().toJSON(),
          scroll: { height: (el.querySelector(".error-text") ?? el).scrollHeight, client: (el.querySelector(".error-text") ?? el).clientHeight },
          view: { width: innerWidth, height: innerHeight },
        };
      });
      const where = JSON.stringify(m);
      assert.ok(m.lineHeight >= m.fontSize, `line height ${m.lineHeight} px under a ${m.fontSize} px font; ${where}`);
      assert.ok(m.lines.length >= 3, `three lines at least; ${where}`);
      for (let i = 1; i < m.lines.length; i++) {
        assert.ok(m.lines[i].top >= m.lines[i - 1].bottom - 0.5, `line ${i + 1} over line ${i}; ${where}`);
      }
      assert.ok(m.box.top >= 0 && m.box.bottom <= m.view.height && m.box.left >= 0 && m.box.right <= m.view.width, `the banner inside the window; ${where}`);
      // What does not fit scrolls inside the banner: its end can be read.
      if (m.scroll.height > m.scroll.client + 1) {
        const last = await banner.evaluate((el) => {
          const scroller = el.querySelector(".error-text") ?? el;
          scroller.scrollTo(0, scroller.scrollHeight);
          const range = document.createRange();
          range.selectNodeContents(el.querySelector("span"));
          const rects = [...range.getClientRects()];
          const b = scroller.getBoundingClientRect();
          return { last: rects.at(-1).bottom, bottom: b.bottom };
        });
        assert.ok(last.last <= last.bottom + 0.5, `the last line in view once scrolled; ${JSON.stringify(last)}`);
      }
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await setShell({ name: "plugin:window|minimize", value: null });
    }
  });
}

// The controls whose centre something else covers; the banner finds its
// place after the screen under it has settled, so this waits (up to 10 s,
// for a busy machine) for none to be covered before it answers.
async function covered(page, locators) {
  let last = [];
  await waitFor(async () => (last = await uncovered(page, locators)).length === 0, { timeout: 10_000, message: "uncovered controls" }).catch(() => {});
  return last;
}

// Each control's centre hit by nothing but the control itself.
function uncovered(page, locators) {
  return Promise.all(locators.map(async ([name, locator]) => {
    const hit = await locator.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { ok: !!at && (el === at || el.contains(at)), at: at ? `${at.tagName.toLowerCase()}.${at.className}` : "nothing" };
    });
    return hit.ok ? null : `${name} under ${hit.at}`;
  })).then((all) => all.filter(Boolean));
}

for (const [width, height] of [[800, 600], [1280, 800]]) {
  test(`at ${width}x${height} the update check's failure leaves the sign-in fields free to use`, async () => {
    const browser = await open({ width, height });
    try {
      const { page } = browser;
      await setShell({ name: "plugin:updater|check", ok: false, value: "error sending request for url (https://updates.invalid/latest.json)" });
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const banner = page.getByRole("alert");
      await waitFor(async () => (await banner.count()) && (await banner.textContent()).includes("updates.invalid"), { message: "the update check's failure" });
      const card = page.getByRole("region", { name: "Sign in to QIRO" });
      const controls = [
        ["Email", card.getByLabel("Email")],
        ["Password", card.getByLabel("Password", { exact: true })],
        ["Sign in", card.getByRole("button", { name: "Sign in", exact: true })],
      ];
      assert.deepEqual(await covered(page, controls), [], "before any field is used");
      // The user types into the fields while the text still shows.
      await card.getByLabel("Email").click();
      await page.keyboard.type("ada@example.com");
      await card.getByLabel("Password", { exact: true }).click();
      await page.keyboard.type("secret");
      assert.deepEqual(await covered(page, controls), [], "while the fields are used");
      assert.equal(await banner.count(), 1, "the banner still shows");
      assert.equal(await card.getByLabel("Email").inputValue(), "ada@example.com");
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await setShell({ name: "plugin:updater|check", value: null });
    }
  });
}

test("at 800x600 a failed Generate press leaves the Generate button and the form's fields free", async () => {
  const browser = await open({ width: 800, height: 600 });
  try {
    const { page } = browser;
    await page.getByLabel("Height", { exact: true }).fill("1000.5");
    await page.getByLabel("Height", { exact: true }).press("Tab");
    const generate = page.getByRole("button", { name: "Generate", exact: true });
    await generate.click();
    const banner = page.getByRole("alert");
    await waitFor(async () => (await banner.count()) && (await banner.textContent()).includes("invalid args"), { message: "the refusal in the banner" });
    assert.deepEqual(await covered(page, [["Generate", generate], ["Seed", page.getByLabel("Seed", { exact: true })], ["Render location", page.getByLabel("Render location")]]), []);
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

test("at 800x600 the Model Manager's No Token text leaves the local repositories' delete buttons free", async () => {
  const browser = await open({ width: 800, height: 600 });
  try {
    const { page } = browser;
    await page.getByRole("button", { name: "MODEL BROWSER" }).click();
    await waitFor(async () => /No Token/.test((await page.getByRole("alert").textContent().catch(() => "")) ?? ""), { message: "the token banner" });
    const rows = page.locator(".repository-row");
    await waitFor(async () => (await rows.count()) === 3, { message: "the local rows" });
    await page.waitForTimeout(300);
    const buttons = [];
    for (let i = 0; i < 3; i++) {
      const row = rows.nth(i);
      if (!(await row.evaluate((el) => { const r = el.getBoundingClientRect(); const l = el.parentElement.getBoundingClientRect(); return r.top >= l.top && r.bottom <= l.bottom; }))) continue;
      buttons.push([await row.getAttribute("data-repo"), row.getByRole("button", { name: /^Delete / })]);
    }
    assert.ok(buttons.length >= 2, "rows in view");
    assert.deepEqual(await covered(page, buttons), []);
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});
