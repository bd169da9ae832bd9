// Starts the test host (a program linking the app's command dispatcher, with
// a fresh data root) and a headless Chromium on the page it serves.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { once } from "node:events";
import zlib from "node:zlib";
import { chromium } from "playwright-core";

const here = path.dirname(new URL(import.meta.url).pathname);
export const frontendDir = path.resolve(here, "..");

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (CTest sets it: run the browser tests through ctest -L frontend)`);
  return v;
}

export async function startHost() {
  const hostBinary = required("QIRO_FRONTEND_HOST");
  const dist = required("QIRO_FRONTEND_DIST");
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "qiro-frontend-"));
  const dataRoot = path.join(work, "QIRO");
  // The preview copies of cloud outputs go to the temporary folder: the
  // test's own, removed with it.
  const tmp = path.join(work, "tmp");
  fs.mkdirSync(tmp);
  // HOME too is the test's own: the host keeps its per-user key file there.
  const child = spawn(hostBinary, ["--dist", dist, "--data-root", dataRoot], {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, HOME: work, TMPDIR: tmp },
  });
  let buffered = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the test host did not start within 30 s")), 30_000);
    child.on("exit", (code) => reject(new Error(`the test host exited with ${code}`)));
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      const m = buffered.match(/listening (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  child.stdout.resume();
  return {
    url,
    dataRoot,
    renders: path.join(dataRoot, "renders"),
    // Calls a command the way the page does; resolves {ok, value}.
    async invoke(name, args = {}) {
      const res = await fetch(`${url}/invoke/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      return { ok: res.ok, value: text ? JSON.parse(text) : null };
    },
    // Adds an account to the host's fake web service; `more` may hold
    // {admin, available}.
    async webAccount(email, password, displayName, more = {}) {
      await fetch(`${url}/test/web-account`, {
        method: "POST",
        body: JSON.stringify({ email, password, display_name: displayName, ...more }),
      });
    },
    // That account's user record as the fake web service holds it now.
    async webUser(email) {
      const res = await fetch(`${url}/test/web-accounts?email=${encodeURIComponent(email)}`);
      return res.ok ? res.json() : null;
    },
    // The fake web service answers `method` on `path` with this from now on.
    async webScript(method, path, status, body) {
      await fetch(`${url}/test/web-script`, { method: "POST", body: JSON.stringify({ method, path, status, body }) });
    },
    // The host waits `ms` before it takes up each later call of the command
    // `name`, as a busy machine would (0: at once again).
    async slowCommand(name, ms) {
      await fetch(`${url}/test/slow-command`, { method: "POST", body: JSON.stringify({ name, ms }) });
    },
    // Copies `patch` over the fake service's job `id`, as its worker would
    // (status, render_files).
    async webJob(id, patch) {
      const res = await fetch(`${url}/test/web-job?id=${encodeURIComponent(id)}`, { method: "POST", body: JSON.stringify(patch) });
      if (!res.ok) throw new Error(`web-job ${id}: ${await res.text()}`);
    },
    // Copies `patch` over the fake service's farm `id` (worker_ids, as the
    // service links a worker to its farm).
    async webFarm(id, patch) {
      const res = await fetch(`${url}/test/web-farm?id=${encodeURIComponent(id)}`, { method: "POST", body: JSON.stringify(patch) });
      if (!res.ok) throw new Error(`web-farm ${id}: ${await res.text()}`);
    },
    // The fake service serves `bytes` as the output file `id`, with that
    // content type and attachment name.
    async webFile(id, bytes, type, name) {
      const q = new URLSearchParams({ id, ...(type ? { type } : {}), ...(name ? { name } : {}) });
      await fetch(`${url}/test/web-file?${q}`, { method: "POST", body: bytes });
    },
    // Plants a worker record in `email`'s account; resolves its id.
    async webWorker(email, worker) {
      const res = await fetch(`${url}/test/web-worker?email=${encodeURIComponent(email)}`, { method: "POST", body: JSON.stringify(worker) });
      return res.json();
    },
    // False when this build answers the command with its not-available text.
    async available(name) {
      const r = await this.invoke(name, {});
      return !(r.ok === false && r.value === `${name} is not available in this build`);
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await once(child, "exit");
      }
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}

const chromiumOptions = {
  executablePath: process.env.QIRO_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
  ],
};

// One Chromium for a file whose tests each want a fresh browser: give it
// to startBrowser as `chromium`, and close it after the last test.
export function launchChromium() {
  return chromium.launch(chromiumOptions);
}

// `locale`, when given, is the page's locale (numbers, dates); else the
// machine's. With `chromium` (from launchChromium) the page gets a fresh
// context of that browser, as new as a browser of its own and far quicker
// to start; otherwise Chromium is started for it.
export async function startBrowser(viewport = { width: 1280, height: 800 }, { locale, chromium: shared } = {}) {
  const contextOptions = { viewport, ...(locale ? { locale } : {}) };
  const profile = shared ? null : fs.mkdtempSync(path.join(os.tmpdir(), "qiro-chromium-"));
  const context = shared
    ? await shared.newContext(contextOptions)
    : await chromium.launchPersistentContext(profile, { ...chromiumOptions, ...contextOptions });
  const errors = [];
  // The commands the page called, in order: { name, at (milliseconds),
  // args (the argument object), answered (true once the host's answer has
  // reached the page) }. A call is listed as the page sends it: what the
  // host does for it is done only once it is answered (see answeredCall).
  const invoked = [];
  // Command calls sent and not yet answered, each with its entry in
  // `invoked`, and when the last was sent and the last answered.
  const unanswered = new Map();
  let lastSent = 0;
  let lastAnswered = 0;
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => errors.push(e.message));
  const answered = (request) => {
    const call = unanswered.get(request);
    if (!call) return;
    unanswered.delete(request);
    call.answered = true;
    lastAnswered = Date.now();
  };
  page.on("requestfinished", answered);
  page.on("requestfailed", answered);
  page.on("request", (request) => {
    const called = new URL(request.url()).pathname.match(/^\/invoke\/([^/]+)$/);
    if (!called) return;
    lastSent = Date.now();
    let args = null;
    try {
      args = JSON.parse(request.postData() ?? "null");
    } catch {
      // Not JSON: left out.
    }
    const call = { name: decodeURIComponent(called[1]), at: Date.now(), args, answered: false };
    unanswered.set(request, call);
    invoked.push(call);
  });
  return {
    context,
    page,
    errors,
    invoked,
    // The page's first call of `name` after its first `from` calls, once
    // the host has answered it: what the call stored can be read from then
    // on. On a busy machine the answer can come seconds after the call.
    answeredCall(name, from = 0, { timeout = 30_000, message = `the page's ${name} answered` } = {}) {
      return waitFor(() => {
        const call = invoked.slice(from).find((c) => c.name === name);
        return call?.answered ? call : null;
      }, { timeout, message });
    },
    // Resolves once every command call the page made is answered, none was
    // sent for `quietMs` and the page has drawn what the last answer
    // changed.
    async callsAnswered(quietMs = 300) {
      await waitFor(() => unanswered.size === 0 && Date.now() - lastSent >= quietMs && Date.now() - lastAnswered >= 100,
        { timeout: 30_000, interval: 50, message: "the page's calls answered" });
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    },
    async close() {
      await context.close();
      if (profile) fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Plays the desktop shell's part of the bridge in `page` (call before it
// loads): commands still go to the test host at `base`, and the test
// sends the shell's events with `emitDragDrop`.
export async function playShell(page, base) {
  await page.addInitScript((base) => {
    const listeners = new Map();
    window.__QIRO_BRIDGE__ = {
      async invoke(name, args) {
        const res = await fetch(`${base}/invoke/${encodeURIComponent(name)}`, { method: "POST", body: JSON.stringify(args) });
        const text = await res.text();
        const value = text ? JSON.parse(text) : null;
        if (!res.ok) throw value;
        return value;
      },
      convertFileSrc: (p) => `${base}/file?path=${encodeURIComponent(p)}`,
      async listen(event, handler) {
        listeners.set(event, handler);
        return () => listeners.delete(event);
      },
    };
    window.__shellEmit = (event, payload) => listeners.get(event)?.(payload);
  }, base);
}

// A native drag event at a point of the page, in the window's physical
// pixels, as the shell delivers it.
export async function emitDragDrop(page, type, point, paths) {
  await page.evaluate(([type, point, paths]) => {
    const r = window.devicePixelRatio;
    window.__shellEmit("qiro://drag-drop", { type, paths, position: { x: point.x * r, y: point.y * r } });
  }, [type, point, paths]);
}

// A host and a page, opened together; `close` ends both. With `shell` in
// `options` the page also gets the shell's part of the bridge (playShell);
// with `clock` its timers run on Playwright's clock, which runs in real time
// until a test moves it on (page.clock.fastForward).
export async function openApp(viewport, { shell = false, clock = false, ...options } = {}) {
  const host = await startHost();
  let browser;
  let startupBanner;
  try {
    browser = await startBrowser(viewport, options);
    if (clock) await browser.page.clock.install();
    if (shell) await playShell(browser.page, host.url);
    await browser.page.goto(host.url);
    await browser.page.getByRole("button", { name: "Generate", exact: true }).waitFor();
    // Commands this build lacks are named once in the banner at start, as
    // the page's first calls are answered; the tests read it and then begin
    // with a clear banner.
    const alert = browser.page.getByRole("alert");
    await browser.callsAnswered();
    startupBanner = (await alert.count()) ? await alert.textContent() : "";
    await closeBanner(browser.page);
  } catch (e) {
    // Nothing is left running when the page does not come up.
    await browser?.close();
    await host.stop();
    throw e;
  }
  return {
    host,
    startupBanner,
    ...browser,
    async close() {
      await browser.close();
      await host.stop();
    },
  };
}

// A fresh page of a shared Chromium (from launchChromium) on a running
// host, loaded, its first calls answered and the start-up banner closed.
export async function openPage(host, viewport, chromium) {
  const browser = await startBrowser(viewport, { chromium });
  await browser.page.goto(host.url);
  await browser.page.getByRole("button", { name: "Generate", exact: true }).waitFor();
  await browser.callsAnswered();
  await closeBanner(browser.page);
  return browser;
}

// Boxes of the page that hide or scroll content sideways and have content
// wider than themselves: a part of the window cut off at its side. Text
// that ends in an ellipsis on purpose, form fields and the navigation bar
// (which may scroll sideways) are left out.
export function clippedSideways(page) {
  return page.evaluate(() =>
    [document.documentElement, ...document.body.querySelectorAll("*")]
      .filter((el) => el === document.documentElement || getComputedStyle(el).overflowX !== "visible")
      .filter((el) => getComputedStyle(el).textOverflow !== "ellipsis")
      .filter((el) => !el.matches("input, select, textarea, .navigation-bar"))
      .filter((el) => el.getClientRects().length > 0 && el.scrollWidth > el.clientWidth + 1)
      .map((el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.split(" ").join(".") : ""} ${el.scrollWidth} > ${el.clientWidth}`),
  );
}

export async function waitFor(fn, { timeout = 15_000, interval = 100, message = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// A small valid PNG (RGB gradient), written without any render record.
export function writePlainPng(file, width = 40, height = 24) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([(x * 6) & 255, (y * 9) & 255, 140], 1 + x * 3);
    rows.push(row);
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))), chunk("IEND", Buffer.alloc(0)),
  ]));
  return file;
}

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

// Closes the error banner if it shows.
export async function closeBanner(page) {
  const alert = page.getByRole("alert");
  if (await alert.count()) await alert.getByRole("button", { name: "Close error" }).click();
}

// Waits for the error banner to show `text` (a pattern) and closes it.
export async function dismissBanner(page, text) {
  const banner = page.locator(".error-banner").filter({ hasText: text });
  await banner.waitFor();
  await banner.getByRole("button", { name: "Close error" }).click();
}

// Signs in from the Settings screen's card and waits for the status bar to
// show the account.
export async function signInFromSettings(page, email, password) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const card = page.getByRole("region", { name: "Sign in to QIRO" });
  await card.getByLabel("Email").fill(email);
  await card.getByLabel("Password", { exact: true }).fill(password);
  await card.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.locator(".status-bar .status-account").waitFor();
}

// The bytes of a plain PNG (as writePlainPng writes it).
export function plainPngBytes(width = 40, height = 24) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "qiro-png-")), "p.png");
  writePlainPng(file, width, height);
  const bytes = fs.readFileSync(file);
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
  return bytes;
}

// A paused render that names `file` as its source, loaded from its queue
// card: the file shows in the workspace as source image 1, whose panel is
// answered.
export async function showAsSource({ page, host }, file, tag) {
  await host.invoke("generate", { render: { status: "PAUSED", pos: tag, img2img: file, img2imgstrength: 0.5, width: 64, height: 48 } });
  const id = (await host.invoke("get_queue")).value.find((r) => r.pos === tag).id;
  await page.getByRole("button", { name: `Load queue settings ${id}` }).click();
  const panel = page.locator(".workspace-panel", { hasText: "SOURCE 1:" });
  await panel.waitFor();
  return panel;
}
