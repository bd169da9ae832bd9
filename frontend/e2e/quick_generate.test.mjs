// Quick generate under the Model Manager's preview: a local render queued
// with the chosen prompt and seed, followed through the queue; with the
// render location Network, a job at the fake web service and its local copy
// in the queue under the job's id.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { dismissBanner, openApp, signInFromSettings, waitFor } from "./harness.mjs";

let app;
const shot = (name) => app.page.screenshot({ path: `${process.env.QIRO_SCREENSHOT_DIR ?? "/tmp"}/${name}.png` });
const quick = () => app.page.getByRole("group", { name: "Quick generate" });

before(async () => {
  app = await openApp({ width: 1280, height: 800 }, { shell: true });
  await app.host.webAccount("ada@example.com", "secret", "Ada Lovelace", { available: 10 });
});
after(async () => app?.close());

async function openModel() {
  await app.page.evaluate(() => window.__shellEmit("deep-link://new-url", ["qiro://model/qiro-test/tiny-sdxl"]));
  await quick().waitFor();
}

test("signed out and local: Generate queues the prompt and seed, and the control follows the render", async () => {
  const { page } = app;
  await openModel();
  await quick().getByRole("textbox", { name: "Quick prompt" }).fill("a red kite\nover hills\nat noon");
  await quick().getByRole("spinbutton", { name: "Quick seed" }).fill("4242");
  await quick().getByRole("spinbutton", { name: "Quick seed" }).press("Tab");
  const from = app.invoked.length;
  await quick().getByRole("button", { name: "Generate", exact: true }).click();
  const sent = await waitFor(() => app.invoked.slice(from).find((c) => c.name === "generate"), { message: "the render queued" });
  const render = sent.args.render;
  assert.equal(render.status, "QUEUED");
  assert.equal(render.pos, "a red kite over hills\nat noon");
  assert.equal(render.seed, 4242);
  assert.equal(render.id, undefined);
  assert.equal(app.invoked.slice(from).filter((c) => c.name === "network_render_create").length, 0);
  // The stand-in pipeline renders it; the control shows where it is, then
  // the saved file.
  await quick().getByText(/^File is saved at /).waitFor({ timeout: 30_000 });
  await shot("quick-generate-local");
  assert.deepEqual(app.errors, []);
});

test("signed out with the render location Network, Generate says to sign in and queues nothing", async () => {
  const { page, host } = app;
  await page.getByRole("button", { name: "QIRO IMAGES" }).click();
  await page.getByLabel("Render location").selectOption("Network");
  await waitFor(async () => (await host.invoke("get_qiro_settings")).value.render_location === "Network", { message: "Network stored" });
  await openModel();
  // The control reads the location with the settings, every 2 s.
  await page.waitForTimeout(2500);
  await quick().getByRole("textbox", { name: "Quick prompt" }).fill("a grey kite");
  const from = app.invoked.length;
  await waitFor(async () => !(await quick().getByRole("button", { name: "Generate", exact: true }).isDisabled()), { message: "Generate ready" });
  await quick().getByRole("button", { name: "Generate", exact: true }).click();
  await dismissBanner(page, "Sign in before submitting a render");
  const sent = app.invoked.slice(from).map((c) => c.name);
  assert.equal(sent.filter((n) => n === "network_render_create" || n === "generate").length, 0, sent.join(", "));
  assert.deepEqual(app.errors, []);
});

test("with the render location Network, the job is created and its local copy queued under its id", async () => {
  const { page, host } = app;
  await signInFromSettings(page, "ada@example.com", "secret");
  await openModel();
  await page.waitForTimeout(2500);
  await quick().getByRole("textbox", { name: "Quick prompt" }).fill("a blue kite");
  // The host takes up the local copy late, as a busy machine does: the
  // queue holds it only once the call is answered.
  await host.slowCommand("generate", 1500);
  const from = app.invoked.length;
  await quick().getByRole("button", { name: "Generate", exact: true }).click();
  const copy = await app.answeredCall("generate", from, { message: "the local copy" });
  await host.slowCommand("generate", 0);
  const create = app.invoked.slice(from).find((c) => c.name === "network_render_create");
  assert.ok(create, "the job was created first");
  assert.equal(create.args.input.render.pos, "a blue kite");
  assert.equal(copy.args.render.status, "NETWORK");
  assert.match(copy.args.render.id, /^job-\d+$/);
  const job = (await host.invoke("network_render_get_by_id", { id: copy.args.render.id })).value;
  assert.equal(job.render.pos, "a blue kite");
  const queue = (await host.invoke("get_queue")).value;
  assert.ok(queue.some((r) => r.id === copy.args.render.id && r.status === "NETWORK"), JSON.stringify(queue.map((r) => [r.id, r.status])));
  assert.deepEqual(app.errors, []);
});

test("a refused create shows the service's message on the banner and queues nothing", async () => {
  const { page, host } = app;
  await host.webScript("POST", "/network-render", 422, JSON.stringify("render is not acceptable"));
  await quick().getByRole("textbox", { name: "Quick prompt" }).fill("a green kite");
  const from = app.invoked.length;
  await waitFor(async () => !(await quick().getByRole("button", { name: "Generate", exact: true }).isDisabled()), { message: "Generate ready" });
  await quick().getByRole("button", { name: "Generate", exact: true }).click();
  const banner = page.getByRole("alert").filter({ hasText: /422|not acceptable/ });
  await banner.waitFor();
  assert.equal(app.invoked.slice(from).filter((c) => c.name === "generate").length, 0);
  await host.webScript("POST", "/network-render", 0, "");
});
