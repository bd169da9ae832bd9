// The account's credits and cloud-serving switch against the host's fake web
// service: nothing of them while signed out, the balance in the status bar
// and the Network settings panel, one switch change per click burst, and
// credit transfers as entered (the service decides), with what the service
// then holds.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openApp, signInFromSettings, waitFor } from "./harness.mjs";

let app;
const shot = (name) => app.page.screenshot({ path: `${process.env.QIRO_SCREENSHOT_DIR ?? "/tmp"}/${name}.png` });
before(async () => {
  app = await openApp(undefined, { locale: "en-US" });
  await app.host.webAccount("ada@example.com", "secret", "Ada Lovelace", { available: 1234.5 });
  await app.host.webAccount("bob@example.com", "pw", "Bob");
});
after(async () => app?.close());

const toggle = () => app.page.getByRole("button", { name: "Enable Nel Cloud" });
const statusToggle = () => app.page.locator(".status-bar").getByRole("button", { name: "Enable Nel Cloud" });
const panel = () => app.page.getByRole("region", { name: "Network Rendering" });
const calls = (name) => app.invoked.filter((c) => c.name === name);

async function openNetworkSettings() {
  await app.page.getByRole("button", { name: "Network settings", exact: true }).click();
  await panel().getByRole("heading", { name: "Tovanel Cloud" }).waitFor();
}

test("signed out: no switch, no balance and no transfer anywhere", async () => {
  await openNetworkSettings();
  assert.equal(await toggle().count(), 0);
  assert.equal(await panel().getByText("Credits Available").count(), 0);
  assert.equal(await panel().getByRole("button", { name: "Transfer Credit" }).count(), 0);
  assert.equal(await app.page.getByRole("button", { name: "Admin" }).count(), 0);
  assert.deepEqual(calls("api_update_me"), []);
});

test("signed in: the balance in the user's locale, and one switch change per burst of clicks", async () => {
  const { page } = app;
  await signInFromSettings(page, "ada@example.com", "secret");
  await statusToggle().waitFor();
  assert.equal(await statusToggle().textContent(), "Nel Cloud $1,234.5");
  assert.equal(await statusToggle().getAttribute("title"), "Enable Nel Cloud");
  assert.equal(await statusToggle().getAttribute("aria-pressed"), "false");
  // Only an administrator is offered the Admin panel.
  assert.equal(await page.getByRole("button", { name: "Admin" }).count(), 0);

  // Two clicks with nothing in between: the first disables the button.
  await statusToggle().evaluate((button) => {
    button.click();
    button.click();
  });
  await waitFor(async () => (await statusToggle().getAttribute("aria-pressed")) === "true", {
    message: "the switch following the service",
  });
  assert.equal(calls("api_update_me").length, 1);
  assert.deepEqual(calls("api_update_me")[0].args, { input: { nel_cloud: { enabled: true } } });
  assert.equal(await statusToggle().getAttribute("title"), "Disable Nel Cloud");
  assert.equal(await statusToggle().isDisabled(), false);
  assert.deepEqual((await app.host.webUser("ada@example.com")).nel_cloud, { enabled: true });
  await shot("credits-status-bar");
});

test("transfers go out as entered; the service decides and the row closes", async () => {
  const { page } = app;
  await openNetworkSettings();
  // The panel's switch shows no balance.
  assert.equal(await panel().getByRole("button", { name: "Enable Nel Cloud" }).textContent(), "Nel Cloud");
  assert.equal(await panel().locator(".credits-available").textContent(), "Credits Available: $1,234.5");
  const amount = panel().getByPlaceholder("Amount to Transfer");
  const email = panel().getByPlaceholder("Email to send credit to");
  const send = async () => {
    const before = calls("api_transfer_credit").length;
    await panel().getByRole("button", { name: "Send" }).click();
    await amount.waitFor({ state: "detached" });
    return calls("api_transfer_credit").slice(before);
  };

  // Untouched, the amount is 0, which this service refuses (400).
  await panel().getByRole("button", { name: "Transfer Credit" }).click();
  assert.equal(await amount.inputValue(), "0");
  await email.fill("bob@example.com");
  await shot("credits-transfer-row");
  let sent = await send();
  assert.deepEqual(sent.map((c) => c.args), [{ input: { amount: 0, email: "bob@example.com" } }]);
  // The banner shows the command's own failure text.
  const banner = page.getByRole("alert");
  await banner.filter({ hasText: "error in response: status code 400 Bad Request" }).waitFor();
  await banner.getByRole("button", { name: "Close error" }).click();

  // A real amount moves credits; the amount goes back to 0, the address stays.
  await panel().getByRole("button", { name: "Transfer Credit" }).click();
  await amount.fill("2.5");
  sent = await send();
  assert.deepEqual(sent.map((c) => c.args), [{ input: { amount: 2.5, email: "bob@example.com" } }]);
  assert.equal((await app.host.webUser("ada@example.com")).credits.available, 1232);
  assert.equal((await app.host.webUser("bob@example.com")).credits.available, 2.5);
  assert.equal(await page.getByRole("alert").count(), 0);
  // The balance follows with the next account check (every 5 s).
  await waitFor(async () => (await panel().locator(".credits-available").textContent()) === "Credits Available: $1,232", {
    timeout: 8_000,
    message: "the new balance",
  });
  assert.equal(await statusToggle().textContent(), "Nel Cloud $1,232");
  await panel().getByRole("button", { name: "Transfer Credit" }).click();
  assert.equal(await amount.inputValue(), "0");
  assert.equal(await email.inputValue(), "bob@example.com");

  // An emptied amount holds no number: the command refuses it, nothing moves.
  await amount.fill("");
  sent = await send();
  assert.deepEqual(sent.map((c) => c.args), [{ input: { amount: null, email: "bob@example.com" } }]);
  await page.getByRole("alert").filter({ hasText: "api_transfer_credit" }).waitFor();
  assert.equal((await app.host.webUser("bob@example.com")).credits.available, 2.5);
  assert.deepEqual(app.errors, []);
});
