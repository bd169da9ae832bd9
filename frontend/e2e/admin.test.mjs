// The Admin panel for an administrator of the host's fake web service: every
// user by balance with the total, and its polling only while it is open.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openApp, signInFromSettings, waitFor } from "./harness.mjs";

let app;
before(async () => {
  app = await openApp(undefined, { locale: "en-US" });
  await app.host.webAccount("root@example.com", "secret", "Root", { admin: true });
  await app.host.webAccount("a@example.com", "pw", "Five", { available: 5 });
  await app.host.webAccount("b@example.com", "pw", "Twenty", { available: 20 });
  await app.host.webAccount("c@example.com", "pw", "Seven", { available: 7.25 });
});
after(async () => app?.close());

const lists = () => app.invoked.filter((c) => c.name === "get_all_users");

test("an administrator sees every user, highest balance first, and the total", async () => {
  const { page } = app;
  await signInFromSettings(page, "root@example.com", "secret");
  const admin = page.getByRole("button", { name: "Admin" });
  await admin.waitFor();
  await admin.click();
  const panel = page.getByRole("region", { name: "Admin" });
  await panel.getByRole("heading", { name: "Admin" }).waitFor();
  const rows = panel.getByRole("row");
  await waitFor(async () => (await rows.count()) === 4, { message: "the user list" });
  const cells = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  assert.deepEqual(cells, [
    ["Twenty", "b@example.com", "$20"],
    ["Seven", "c@example.com", "$7.25"],
    ["Five", "a@example.com", "$5"],
    ["Root", "root@example.com", "$0"],
  ]);
  assert.equal(await panel.locator(".admin-total").textContent(), "Users Total Credit $32.25");
  // Asked with no paging, sorting or search.
  assert.deepEqual(lists()[0].args, {});
  await page.screenshot({ path: `${process.env.QIRO_SCREENSHOT_DIR ?? "/tmp"}/admin-panel.png` });
});

test("the list reloads every 3.3 s while the panel is open and never after it closes", async () => {
  const { page } = app;
  const opened = lists().length;
  await waitFor(() => lists().length >= opened + 1, { timeout: 6_000, message: "a reload" });
  // The Admin icon leaves the side panels as they are; Settings closes it.
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("region", { name: "Admin" }).waitFor({ state: "detached" });
  const left = Date.now();
  await page.waitForTimeout(7_000);
  assert.deepEqual(lists().filter((c) => c.at > left + 100), []);
  assert.deepEqual(app.errors, []);
});
