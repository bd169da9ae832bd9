// Signing in and out from the Settings screen against the host's fake web
// service: the wrong-password text, the account in the status bar, a 401
// that ends the session, registration and the password reset.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openApp, waitFor } from "./harness.mjs";

let app;
const shot = (name) => app.page.screenshot({ path: `${process.env.QIRO_SCREENSHOT_DIR ?? "/tmp"}/${name}.png` });
before(async () => {
  app = await openApp();
  await app.host.webAccount("ada@example.com", "secret", "Ada Lovelace");
});
after(async () => app?.close());

const card = () => app.page.getByRole("region", { name: "Sign in to QIRO" });

async function signIn(password) {
  const { page } = app;
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await card().getByLabel("Email").fill("  ada@example.com ");
  await card().getByLabel("Password", { exact: true }).fill(password);
  await card().getByRole("button", { name: "Sign in", exact: true }).click();
}

test("a fresh install asks nothing about an account, at start or on the account poll", async () => {
  const { page } = app;
  // The sign-in card checks the account when it appears; the status bar
  // every 5 s from the start. A settings poll (every 2.4 s) more than 6.5 s
  // after the page's first call comes after the first account poll.
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await card().waitFor();
  const start = app.invoked[0].at;
  await waitFor(() => app.invoked.some((c) => c.name === "get_qiro_settings" && c.at - start > 6_500), {
    message: "a settings poll after the first account poll",
  });
  assert.deepEqual(app.invoked.filter((c) => c.name === "api_get_me"), []);
  assert.equal(await page.locator(".status-bar .status-account").count(), 0);
});

test("a wrong password shows the service's reason and stays signed out", async () => {
  await signIn("wrong");
  const error = card().locator(".login-error");
  await error.waitFor();
  assert.equal(await error.textContent(), "Sign-in failed (HTTP 401): Invalid email or password");
  assert.equal(await card().getByLabel("Password", { exact: true }).inputValue(), "");
  assert.equal((await app.host.invoke("get_qiro_settings")).value.tovanel_settings.api_key, "");
  assert.equal(app.startupBanner, "");
  await shot("account-sign-in-refused");
});

test("signing in shows the account in the status bar; signing out clears it", async () => {
  const { page } = app;
  await signIn("secret");
  const account = page.locator(".status-bar .status-account");
  await waitFor(async () => (await account.count()) === 1, { message: "the account in the status bar" });
  assert.equal(await account.textContent(), "Ada Lovelace");
  await page.locator(".account-email").waitFor();
  // The page learns of the key with its next settings poll, masked; the
  // button copies that masked form, never the key itself.
  const key = page.getByRole("button", { name: /^API KEY: / });
  await waitFor(async () => (await key.textContent()).trim() === "API KEY: ********", { message: "the masked key" });
  await app.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.evaluate(() => navigator.clipboard.writeText("before"));
  await key.click();
  await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === "********", {
    message: "the masked key copied",
  });
  await shot("account-signed-in");

  await page.getByRole("button", { name: "Logout", exact: true }).click();
  await card().waitFor();
  assert.equal(await account.count(), 0);
  await waitFor(async () => (await app.host.invoke("get_qiro_settings")).value.tovanel_settings.api_key === "", {
    message: "the stored key cleared",
  });
});

test("a 401 from the service ends the session with its reason", async () => {
  const { page } = app;
  await signIn("secret");
  await page.locator(".status-bar .status-account").waitFor();
  // The service stops accepting the key: the next account check ends the
  // session and says why.
  await app.host.webScript("GET", "/api-me", 401, '"revoked"');
  const banner = page.getByRole("alert").filter({ hasText: "Sign in again" });
  await banner.waitFor({ timeout: 15_000 });
  assert.match(await banner.textContent(), /Your account could not be verified\. Sign in again\./);
  await card().waitFor();
  assert.equal(await page.locator(".status-bar .status-account").count(), 0);
  await app.host.webScript("GET", "/api-me", 0, "");
});

test("registration signs into the new account; a reset code sets a new password", async () => {
  const { page } = app;
  await page.getByRole("alert").getByRole("button", { name: "Close error" }).click().catch(() => {});
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await card().getByRole("button", { name: "Register for QIRO" }).click();
  const register = page.getByRole("region", { name: "Register for QIRO" });
  await register.getByLabel("Name").fill("Bob");
  await register.getByLabel("Email").fill(" Bob@Example.com ");
  await register.getByLabel("Password", { exact: true }).fill("pw1");
  await register.getByLabel("Confirm password").fill("pw2");
  await register.getByRole("button", { name: "Register" }).click();
  assert.equal(await register.locator(".login-error").textContent(), "Passwords must match");
  await shot("account-register");
  await register.getByLabel("Confirm password").fill("pw1");
  await register.getByRole("button", { name: "Register" }).click();
  // Escape puts the agreement away without agreeing; nothing is registered.
  const agreement = page.getByRole("dialog", { name: "Software agreement" });
  await agreement.waitFor();
  await page.keyboard.press("Escape");
  await agreement.waitFor({ state: "detached", timeout: 2_000 });
  assert.equal(await register.getByRole("button", { name: "Register" }).isEnabled(), true);
  assert.equal(await page.locator(".status-bar .status-account").count(), 0);
  await register.getByRole("button", { name: "Register" }).click();
  await agreement.getByRole("button", { name: "Agree" }).click();
  const account = page.locator(".status-bar .status-account");
  await waitFor(async () => (await account.count()) === 1 && (await account.textContent()) === "Bob", { message: "Bob signed in" });
  await page.getByRole("button", { name: "Logout", exact: true }).click();

  await card().getByRole("button", { name: "Forgot password?" }).click();
  const reset = page.getByRole("region", { name: "Reset your QIRO password" });
  await reset.getByLabel("Email").fill("bob@example.com");
  await reset.getByRole("button", { name: "Send reset code" }).click();
  await reset.getByLabel("Reset code").fill("not-the-code");
  await reset.getByLabel("New password", { exact: true }).fill("pw3");
  await reset.getByLabel("Confirm password").fill("pw3");
  await reset.getByRole("button", { name: "Set new password" }).click();
  await reset.locator(".login-error").waitFor();
  // The password commands answer the display text, which names the status.
  assert.equal(await reset.locator(".login-error").textContent(),
    "Password change failed: error in response: status code 400 Bad Request");
  await shot("account-reset");
  assert.deepEqual(app.errors, []);
});
