// The advanced sampler options of the Generate form: which controls each
// pipeline gets, what their resets store, the controls that follow the
// noise amount, and what a submission then carries.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openApp, waitFor } from "./harness.mjs";

let app;
before(async () => {
  app = await openApp();
});
after(async () => app?.close());

const toggle = () => app.page.getByRole("button", { name: "Advanced sampler options" });
const panel = () => app.page.locator("section.advanced-sampler");
const pipeline = (name) => app.page.getByLabel("Model pipeline").selectOption(name);
const field = (label) => panel().getByLabel(label, { exact: true });
const headings = () => panel().evaluate((s) => [...s.querySelectorAll(".sampler-heading, h5, h6")].filter((e) => e.getClientRects().length > 0).map((e) => e.textContent));
const samplerOptions = () => field("Sampler").locator("option").allTextContents();

// Generate, and the render the page sent (its queued copy is taken away).
async function submitted() {
  const { page, host } = app;
  const since = app.invoked.length;
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  const call = await waitFor(() => app.invoked.slice(since).find((c) => c.name === "generate"), { message: "the submission" });
  await app.callsAnswered();
  const queued = (await host.invoke("get_queue")).value.filter((r) => r.pos === call.args.render.pos);
  for (const r of queued) await host.invoke("delete_render", { id: r.id });
  return call.args.render;
}

test("the panel opens from its toggle; SDXL gets momentum and its samplers, Python pipelines nothing", async () => {
  const { page } = app;
  // The form starts on a Python pipeline: no toggle, no panel.
  assert.match(await page.getByLabel("Model pipeline").inputValue(), /^DIFFUSERS_/);
  assert.equal(await toggle().count(), 0);
  assert.equal(await panel().count(), 0);

  await pipeline("SDXL");
  assert.equal(await toggle().getAttribute("aria-expanded"), "false", "collapsed when the form is made");
  assert.equal(await panel().isVisible(), false);
  await toggle().click();
  assert.equal(await toggle().getAttribute("aria-expanded"), "true");
  await panel().waitFor();
  assert.deepEqual(await headings(), ["MOMENTUM", "STEPS", "WEIGHT", "SAMPLER"]);
  // The model's default sampler stays offered beside the pipeline's own
  // until the sampler is reset.
  await page.getByRole("button", { name: "Reset sampler" }).click();
  assert.deepEqual(await samplerOptions(), ["Default", "QIRO_V1", "DDIM", "DDPM", "EULER_ANCESTRAL"]);

  // Away to a Python pipeline and back: the panel comes back as it was left.
  await pipeline("DIFFUSERS_Z-IMAGE");
  assert.equal(await toggle().count(), 0);
  assert.equal(await panel().count(), 0);
  await pipeline("SD35_LARGE");
  await panel().waitFor();
  assert.equal(await toggle().getAttribute("aria-expanded"), "true");
  assert.deepEqual(await samplerOptions(), ["Default", "LINEAR", "EXPONENTIAL"]);
  assert.deepEqual(await headings(), [
    "STARTING NOISE", "STEP NOISE", "SAMPLES PER STEP", "MOMENTUM", "STEPS", "WEIGHT", "DIVERGENCE", "SAMPLER", "TIME SHIFT",
    "STARTING NOISE", "MEAN", "STDEV",
  ]);
  await toggle().click();
  assert.equal(await panel().isVisible(), false);
  await toggle().click();
  assert.deepEqual(app.errors, []);
});

test("with the noise amount at 0 the step noise and the divergence are disabled until it is raised", async () => {
  const { page } = app;
  await pipeline("SD35_LARGE");
  const noise = page.getByLabel("Noise amount", { exact: true });
  const followers = () => Promise.all(["Step noise", "Noise divergence", "Noise divergence value"].map((l) => field(l).isDisabled()));
  await noise.fill("0");
  assert.deepEqual(await followers(), [true, true, true]);
  assert.equal(await field("Starting noise").isDisabled(), false);
  await noise.fill("0.1");
  assert.deepEqual(await followers(), [false, false, false]);
  // The slider and the number both store the divergence.
  await field("Noise divergence value").fill("-7");
  assert.equal(await field("Noise divergence").inputValue(), "-7");
  await field("Step noise").selectOption("StudentT");
  await page.getByLabel("Prompt", { exact: true }).fill("divergence");
  const sent = await submitted();
  assert.equal(sent.noise_divergence, -7);
  assert.equal(sent.step_noise, "StudentT");
  assert.equal(sent.eta, 0.1);
  await page.getByRole("button", { name: "Reset noise divergence" }).click();
  assert.equal(await field("Noise divergence value").inputValue(), "0");
});

test("samples per step show the model evaluations of the render", async () => {
  const { page } = app;
  await pipeline("SD35_LARGE");
  await page.getByLabel("Steps", { exact: true }).fill("28");
  await page.getByLabel("Steps", { exact: true }).press("Tab");
  const evaluations = panel().locator(".evaluations");
  assert.equal(await field("Samples per step").inputValue(), "1", "absent reads as 1");
  assert.equal(await evaluations.textContent(), " ~ 28");
  await field("Samples per step").fill("3");
  assert.equal(await evaluations.textContent(), " ~ 84");
  await page.getByRole("button", { name: "Reset samples per step" }).click();
  assert.equal(await evaluations.textContent(), " ~ 28");
});

test("the resets store each control's reset value: time shift by pipeline, sampler as Default", async () => {
  const { page } = app;
  const cases = [["FLUX_SCHNELL_Q", "1.15", 1.15], ["Z-IMAGE", "3", 3]];
  for (const [name, shown, stored] of cases) {
    await pipeline(name);
    await panel().waitFor();
    await field("Time shift").fill("5.5");
    await page.getByRole("button", { name: "Reset time shift" }).click();
    assert.equal(await field("Time shift").inputValue(), shown, name);
    await field("Sampler").selectOption("EXPONENTIAL");
    await page.getByRole("button", { name: "Reset sampler" }).click();
    assert.equal(await field("Sampler").inputValue(), "");
    assert.equal(await field("Sampler").locator("option:checked").textContent(), "Default");
    await page.getByLabel("Prompt", { exact: true }).fill(`reset ${name}`);
    const sent = await submitted();
    assert.equal(sent.time_shift, stored, name);
    assert.equal(sent.scheduler, "", name);
  }
});

test("an emptied momentum weight is sent as null", async () => {
  const { page } = app;
  await pipeline("SDXL");
  await field("Momentum steps").fill("4");
  await field("Momentum weight").fill("0.5");
  await field("Momentum weight").fill("");
  await page.getByLabel("Prompt", { exact: true }).fill("no weight");
  const sent = await submitted();
  assert.equal(sent.step_blend_count, 4);
  assert.ok("step_blend_factor" in sent, JSON.stringify(sent));
  assert.equal(sent.step_blend_factor, null);
  await page.getByRole("button", { name: "Reset momentum weight" }).click();
  assert.equal(await field("Momentum weight").inputValue(), "0");
});

test("a loaded sampler name stays shown after a change to a pipeline that does not offer it", async () => {
  const { page, host } = app;
  await host.invoke("generate", { render: { status: "PAUSED", pos: "euler record", pipeline: "SDXL", scheduler: "EULER", steps: 20, width: 64, height: 64, img2imgstrength: 0.5 } });
  const id = (await host.invoke("get_queue")).value.find((r) => r.pos === "euler record").id;
  await page.getByRole("button", { name: `Load queue settings ${id}` }).click();
  await panel().waitFor();
  assert.equal(await field("Sampler").inputValue(), "EULER");
  await pipeline("FLUX_DEV");
  await panel().waitFor();
  assert.equal(await field("Sampler").inputValue(), "EULER");
  assert.deepEqual(await samplerOptions(), ["Default", "LINEAR", "EXPONENTIAL", "EULER"]);
  await host.invoke("delete_render", { id });
  assert.deepEqual(app.errors, []);
});
