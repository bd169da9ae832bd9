// The Network settings panel against the host's fake web service: clusters
// with their members and workers, the user's workers and their settings,
// and cloud GPUs requested from the catalogue. What the page shows is
// checked beside what the service then holds.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { dismissBanner, openApp, signInFromSettings, waitFor } from "./harness.mjs";

let app;
const shot = (name) => app.page.screenshot({ path: `${process.env.QIRO_SCREENSHOT_DIR ?? "/tmp"}/${name}.png` });
const panel = () => app.page.getByRole("region", { name: "Network Rendering" });

const offer = (id, name, price, availability, more = {}) => ({
  id, name, manufacturer: "NVIDIA", memory: 24, secure: true, community: true,
  price: { secure: price, community: price / 2 }, nelCloudPrice: { secure: price, community: price / 2 },
  maxCount: { secure: 8, community: 8 }, availability,
  dataCenters: [{ id: "EU-NO-1", name: "Oslo", availability }], ...more,
});

async function records(kind) {
  const r = await app.host.invoke(kind === "farms" ? "my_farms" : "my_workers", kind === "farms" ? {} : { limit: 50, offset: 0, sortField: "_id", sortDirection: "DESC" });
  assert.equal(r.ok, true, JSON.stringify(r.value));
  return r.value;
}

// The panel reads its lists again every few seconds (the clusters and the
// members' rows every 3.3 s, My workers every 5 s and its clusters every
// 30 s): the page's clock is moved on by `period` at a time until `check`
// holds.
async function afterReloads(check, period, message) {
  await waitFor(async () => {
    if (await check()) return true;
    await app.page.clock.fastForward(period);
    return false;
  }, { interval: 250, message });
}
const shows = (locator) => async () => (await locator.count()) > 0;

before(async () => {
  app = await openApp({ width: 1280, height: 800 }, { shell: true, clock: true });
  await app.host.webAccount("ada@example.com", "secret", "Ada Lovelace", { available: 25 });
  await app.host.webAccount("bob@example.com", "hunter2", "Bob Babbage", { available: 1 });
});
after(async () => app?.close());

test("signed out, the panel shows neither the balance nor the clusters and asks the service nothing", async () => {
  const { page } = app;
  const from = app.invoked.length;
  await page.getByRole("button", { name: "Network settings" }).click();
  await panel().getByText("Sign in to manage your GPU clusters and workers.").waitFor();
  assert.equal(await panel().getByRole("button", { name: "Transfer Credit" }).count(), 0);
  // Past the panel's next reload; the requests it would make are seen
  // within a moment.
  await page.clock.fastForward(3500);
  await page.waitForTimeout(500);
  const asked = app.invoked.slice(from).map((c) => c.name).filter((n) => /^(my_|farm_|worker_)/.test(n));
  assert.deepEqual(asked, []);
});

test("create a cluster, add a member and disable then activate their access", async () => {
  const { page } = app;
  await signInFromSettings(page, "ada@example.com", "secret");
  await page.getByRole("button", { name: "Network settings" }).click();
  // No cluster yet: the panel says so rather than showing nothing.
  await panel().getByText("You have no clusters yet. Create one with the + beside the heading.").waitFor();
  await panel().getByRole("button", { name: "New cluster" }).click();
  await panel().getByLabel("Cluster Name").fill("Render Farm");
  await panel().getByRole("button", { name: "Create", exact: true }).click();
  const card = panel().getByRole("listitem", { name: "Cluster Render Farm" });
  await card.waitFor({ timeout: 15_000 });
  const [farm] = await records("farms");
  assert.equal(farm.name, "Render Farm");

  await card.getByRole("button", { name: "Manage cluster Render Farm" }).click();
  const users = card.getByRole("group", { name: "Users" });
  await users.getByRole("button", { name: "Add user to cluster" }).click();
  // An unknown e-mail: the banner says why, and the row stays with it.
  await users.getByLabel("New User Email").fill("nobody@example.com");
  await users.getByRole("button", { name: "Add User to Cluster", exact: true }).click();
  // The banner shows the refusal as the command reports it.
  const banner = page.getByRole("alert").filter({ hasText: /404/ });
  await banner.waitFor();
  await banner.getByRole("button", { name: "Close error" }).click();
  assert.equal(await users.getByLabel("New User Email").inputValue(), "nobody@example.com");

  await users.getByLabel("New User Email").fill("bob@example.com");
  await users.getByRole("button", { name: "Add User to Cluster", exact: true }).click();
  await users.getByLabel("New User Email").waitFor({ state: "detached" });
  const bob = users.getByRole("listitem", { name: "Member Bob Babbage" });
  await afterReloads(shows(bob), 3_300, "Bob listed");
  await waitFor(async () => (await bob.locator(".member-status").textContent()) === "ACTIVE", { message: "Bob active" });
  await bob.getByRole("button", { name: "Disable" }).click();
  await afterReloads(async () => (await bob.locator(".member-status").textContent()) === "INACTIVE", 3_300, "Bob disabled");
  const access = (await records("farms"))[0].farm_access.find((a) => a.status);
  assert.equal(access.status, "INACTIVE");
  await bob.getByRole("button", { name: "Activate" }).click();
  await afterReloads(async () => (await bob.locator(".member-status").textContent()) === "ACTIVE", 3_300, "Bob active again");
  await card.scrollIntoViewIfNeeded();
  await shot("network-settings-cluster");
  assert.deepEqual(app.errors, []);
});

test("My workers lists the account's workers; a card changes cluster, idle timeout and serving, and terminates", async () => {
  const { page, host } = app;
  const now = Date.now();
  await host.webWorker("ada@example.com", { name: "Studio PC", kind: "PEER", status: "ACTIVE", machine_id: "machine-0123456789", memory: 24, gpu: "RTX 4090", updated_at: now, created_at: now - 3_600_000, peer_config: { serve_cloud: false } });
  await host.webWorker("ada@example.com", { name: "Old laptop", kind: "PEER", status: "ACTIVE", updated_at: now - 120_000, created_at: now - 7_200_000 });
  const section = panel().getByRole("region", { name: "My workers" });
  const studio = section.getByRole("article", { name: "Studio PC" });
  await afterReloads(shows(studio), 5_000, "Studio PC listed");
  assert.equal(await studio.locator(".gpu-status").textContent(), "Running");
  assert.equal(await section.getByRole("article", { name: "Old laptop" }).locator(".gpu-status").textContent(), "Not responding");

  const [farm] = await records("farms");
  // The cluster made above is offered at once, not at My workers' next
  // 30-second read of the clusters.
  await studio.getByLabel("Cluster of Studio PC").locator(`option[value="${farm.id}"]`).waitFor({ state: "attached", timeout: 5_000 });
  await studio.getByLabel("Cluster of Studio PC").selectOption(farm.id);
  await waitFor(async () => (await records("workers")).find((w) => w.name === "Studio PC").farm_id === farm.id, { message: "the worker in the cluster" });

  await studio.getByLabel("Idle shutdown (minutes)").fill("30");
  // What is typed in a card stays while the list is read again.
  const reads = app.invoked.filter((c) => c.name === "my_workers").length;
  await app.page.clock.fastForward(5_000);
  await waitFor(() => app.invoked.filter((c) => c.name === "my_workers").length > reads, { message: "My workers read again" });
  await app.callsAnswered();
  assert.equal(await studio.getByLabel("Idle shutdown (minutes)").inputValue(), "30");
  await studio.getByRole("button", { name: "Save timeout" }).click();
  await waitFor(async () => (await records("workers")).find((w) => w.name === "Studio PC").idle_shutdown_secs === 1800, { message: "the idle timeout" });
  await studio.getByLabel("Idle shutdown (minutes)").fill("-5");
  await studio.getByRole("alert").filter({ hasText: "Enter a positive number of minutes." }).waitFor();
  assert.equal(await studio.getByRole("button", { name: "Save timeout" }).isDisabled(), true);

  await studio.getByRole("button", { name: /Contribute to Tovanel Cloud: Off/ }).click();
  await studio.getByRole("button", { name: /Contribute to Tovanel Cloud: On/ }).waitFor({ timeout: 15_000 });
  assert.equal((await records("workers")).find((w) => w.name === "Studio PC").peer_config.serve_cloud, true);

  // The cluster's own list of workers follows once the service links it.
  await studio.scrollIntoViewIfNeeded();
  await shot("network-settings-workers");

  const laptop = section.getByRole("article", { name: "Old laptop" });
  await laptop.getByRole("button", { name: "Terminate GPU" }).click();
  await laptop.getByRole("button", { name: "Confirm termination" }).click();
  await laptop.waitFor({ state: "detached", timeout: 15_000 });
  assert.equal((await records("workers")).some((w) => w.name === "Old laptop"), false);
  assert.deepEqual(app.errors, []);
});

test("Setup Local GPU on a machine without an NVIDIA driver says so in its feedback line", async () => {
  const section = panel().getByRole("region", { name: "My workers" });
  await section.getByRole("button", { name: "Setup Local GPU" }).click();
  const form = section.getByRole("group", { name: "Setup Local GPU" });
  await form.getByPlaceholder("Worker Name").fill("This desktop");
  await form.getByRole("button", { name: "Create" }).click();
  await form.getByRole("status").filter({ hasText: /No GPU memory detected|Could not identify this desktop/ }).waitFor();
  await dismissBanner(app.page, /No GPU memory detected|Could not identify this desktop/);
  await section.getByRole("button", { name: "Setup Local GPU" }).click();
});

test("the cloud GPU catalogue: a failed check says so; a GPU in stock is requested and its worker listed", async () => {
  const { page, host } = app;
  await host.webScript("GET", "/workers/available_cloud_gpus", 503, JSON.stringify("capacity service down"));
  const gpus = panel().getByRole("region", { name: "Cloud GPU management" });
  await gpus.getByRole("button", { name: "Refresh GPUs" }).click();
  await gpus.getByRole("status").filter({ hasText: /Launches wait for a successful check\./ }).waitFor({ timeout: 15_000 });
  await dismissBanner(page, /503|capacity service down/);

  await host.webScript("GET", "/workers/available_cloud_gpus", 200, JSON.stringify({
    gpus: [offer("NVIDIA A100", "A100 80GB", 1.89, "HIGH", { memory: 80 }), offer("NVIDIA RTX 4090", "RTX 4090", 0.69, "LOW"), offer("NVIDIA H100", "H100", 2.99, "NONE")],
  }));
  await gpus.getByRole("button", { name: "Refresh GPUs" }).click();
  const catalog = gpus.getByRole("list", { name: "GPU catalog" });
  await waitFor(async () => (await catalog.getByRole("article").count()) === 2, { timeout: 15_000, message: "the two offered GPUs" });
  // Cheapest first; a GPU at NONE was never offered and is not listed.
  assert.deepEqual(await catalog.getByRole("article").evaluateAll((a) => a.map((x) => x.getAttribute("aria-label"))), ["RTX 4090", "A100 80GB"]);
  const card = catalog.getByRole("article", { name: "RTX 4090" });
  assert.match(await card.textContent(), /\$0\.69 \/hr/);
  assert.match(await card.textContent(), /Limited capacity/);

  await gpus.getByLabel("Retry for (minutes)").fill("0");
  await gpus.getByRole("alert").filter({ hasText: "Choose a whole number from 1 to 120 minutes." }).waitFor();
  assert.equal(await card.getByRole("button", { name: "Start GPU" }).isDisabled(), true);
  await gpus.getByLabel("Retry for (minutes)").fill("5");
  await gpus.getByLabel("Worker name (optional)").fill("Rented 4090");
  await shot("network-settings-gpus");
  await card.getByRole("button", { name: "Start GPU" }).click();

  const section = panel().getByRole("region", { name: "My workers" });
  // The request's own card first, then the worker's once the service took it.
  const created = await waitFor(async () => (await records("workers")).find((w) => w.name === "Rented 4090"), { timeout: 20_000, message: "the worker created" });
  const worker = section.locator("article.gpu-card[data-worker-state]", { hasText: "Rented 4090" });
  await worker.waitFor({ timeout: 20_000 });
  assert.equal(created.kind, "CLOUD");
  assert.deepEqual(created.cloud_config, { status: "REQUESTED", gpu: "NVIDIA RTX 4090" });
  assert.equal(created.idle_shutdown_secs ?? null, null);
  // Its card prices it from the catalogue, at the rate accepted.
  await waitFor(async () => /\$0\.69 \/hr/.test(await worker.textContent()), { message: "the worker's price" });
  assert.match(await worker.textContent(), /Provisioning.*REQUESTED/s);
  assert.deepEqual(app.errors, []);
});

test("a cluster's cloud GPU form requests a worker in the cluster; its row there is disabled and activated", async () => {
  const { page, host } = app;
  const card = panel().getByRole("listitem", { name: "Cluster Render Farm" });
  const gpus = card.getByRole("group", { name: "GPU's" });
  await gpus.getByRole("button", { name: "Spin up an Tovanel Cloud GPU" }).click();
  // The select offers the catalogue, cheapest first as listed.
  const select = gpus.getByLabel("Select GPU");
  await waitFor(async () => (await select.locator("option").count()) >= 2, { message: "the GPUs offered" });
  await select.selectOption("NVIDIA A100");
  await gpus.getByLabel("Worker Name").fill("Farm A100");
  await gpus.getByLabel("Idle shutdown (minutes)").fill("20");
  await gpus.getByRole("button", { name: "Create", exact: true }).click();
  const [farm] = await records("farms");
  const created = await waitFor(async () => (await records("workers")).find((w) => w.name === "Farm A100"), { message: "the worker created" });
  assert.equal(created.kind, "CLOUD");
  assert.equal(created.farm_id, farm.id);
  assert.deepEqual(created.cloud_config, { status: "REQUESTED", gpu: "NVIDIA A100" });
  assert.equal(created.idle_shutdown_secs, 1200);
  await gpus.getByLabel("Worker Name").waitFor({ state: "detached" });

  // The service lists it in the cluster: its row, priced from the catalogue.
  await host.webFarm(farm.id, { worker_ids: [created.id] });
  const row = gpus.getByRole("listitem", { name: "Worker Farm A100" });
  await afterReloads(shows(row), 3_300, "the cluster's worker row");
  assert.match(await row.textContent(), /TOVANEL CLOUD/);
  await row.getByRole("group", { name: "Cloud GPU pricing" }).getByText(/\$1\.89\/hour/).waitFor();
  // The service keeps a new worker INACTIVE until it reports.
  assert.equal(await row.locator(".worker-status").textContent(), "INACTIVE");
  await row.getByRole("button", { name: "Activate" }).click();
  await row.getByRole("button", { name: "Disable" }).waitFor();
  assert.equal((await records("workers")).find((w) => w.id === created.id).status, "ACTIVE");
  await row.getByRole("button", { name: "Disable" }).click();
  await row.getByRole("button", { name: "Activate" }).waitFor();
  assert.equal((await records("workers")).find((w) => w.id === created.id).status, "INACTIVE");
  await row.scrollIntoViewIfNeeded();
  await shot("network-settings-cluster-worker");
  assert.deepEqual(app.errors, []);
});

test("Delete Cluster takes the cluster off the panel; a failed list of clusters offers a retry", async () => {
  const { page, host } = app;
  const card = panel().getByRole("listitem", { name: "Cluster Render Farm" });
  await card.getByRole("button", { name: "Delete Cluster" }).click();
  await afterReloads(async () => (await card.count()) === 0, 3_300, "the cluster gone");
  assert.deepEqual(await records("farms"), []);
  await panel().getByText("You have no clusters yet.", { exact: false }).waitFor();

  // The clusters cannot be read after a new start: the panel says why and
  // offers to try again, beside the banner.
  await host.webScript("GET", "/farms", 500, JSON.stringify("farms are offline"));
  await page.reload();
  await page.getByRole("button", { name: "Network settings" }).click();
  const failed = panel().getByRole("alert").filter({ hasText: /Could not load your clusters\. .*(500|farms are offline)/ });
  await failed.waitFor({ timeout: 15_000 });
  await dismissBanner(page, /500|farms are offline/);
  await host.webScript("GET", "/farms", 0, "");
  await panel().getByRole("button", { name: "Retry clusters" }).click();
  await panel().getByText("You have no clusters yet.", { exact: false }).waitFor();
  assert.deepEqual(app.errors, []);
});

test("a list that cannot be read says in the banner which one failed", async () => {
  const { page, host } = app;
  await host.webScript("GET", "/workers", 404, JSON.stringify("Not Found"));
  const banner = page.locator(".error-banner").filter({ hasText: /^Could not load your workers: .*Not Found/ });
  await banner.waitFor({ timeout: 15_000 });
  await host.webScript("GET", "/workers", 0, "");
  // A read of the workers already under way could still bring its failure
  // back over the next banner: the reads are let end, and one sent since is
  // answered. (The banner meanwhile may have gone by itself; the next error
  // takes its place.)
  const since = app.invoked.length;
  await app.answeredCall("my_workers", since);
  await waitFor(() => app.invoked.every((c) => c.name !== "my_workers" || c.answered), { message: "the workers' reads answered" });
  // A change the service refuses names the change.
  await host.webScript("POST", "/farm", 404, JSON.stringify("Not Found"));
  await panel().getByRole("button", { name: "New cluster" }).click();
  await panel().getByLabel("Cluster Name").fill("Night shift");
  await panel().getByRole("button", { name: "Create", exact: true }).click();
  await dismissBanner(page, /^Could not create the cluster Night shift: .*Not Found/);
  await host.webScript("POST", "/farm", 0, "");
  assert.deepEqual(app.errors, []);
});

test("signing out empties the panel", async () => {
  const { page } = app;
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("button", { name: "Logout" }).click();
  await page.getByRole("button", { name: "Network settings" }).click();
  await panel().getByText("Sign in to manage your GPU clusters and workers.").waitFor();
  assert.equal(await panel().getByRole("region", { name: "My workers" }).count(), 0);
});
