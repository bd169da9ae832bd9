// The computed layout of screens with content in them, at the restored
// window's size and the common laptop one: the Model Manager's local list
// with long-named repositories, the chat with a conversation and its model
// list open, and the resize dialog and image tools menu over a filled form.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fillForm, fillHubCache, holdConversation, localRepoIds, openLocalList } from "./filled.mjs";
import { launchChromium, openPage, startHost } from "./harness.mjs";

let host;
let chromium;
before(async () => {
  chromium = await launchChromium();
  host = await startHost();
  fillHubCache(host);
});
after(async () => {
  await chromium?.close();
  await host?.stop();
});

const open = (viewport) => openPage(host, viewport, chromium);

// The alpha of a computed colour ("rgb(…)" is opaque).
const alpha = (colour) => {
  const m = colour.match(/^rgba?\(([^)]*)\)$/);
  if (!m) return NaN;
  const parts = m[1].split(/[\s,/]+/).filter(Boolean);
  return parts.length === 4 ? Number(parts[3]) : 1;
};

const sizes = [[1280, 800], [800, 600]];

for (const [width, height] of sizes) {
  test(`at ${width}x${height} each local repository's row shows its whole id and its delete button`, async () => {
    const browser = await open({ width, height });
    try {
      const { page } = browser;
      await openLocalList(page);
      for (const id of localRepoIds) {
        const row = page.locator(`.repository-row[data-repo="${id}"]`);
        await row.scrollIntoViewIfNeeded();
        const m = await row.evaluate((el) => {
          const box = el.getBoundingClientRect();
          const style = getComputedStyle(el);
          const idLine = [...el.querySelectorAll("h4")].find((h) => h.textContent === el.dataset.repo);
          const del = el.querySelector("button[aria-label^='Delete']");
          const b = del?.getBoundingClientRect();
          const idBox = idLine?.getBoundingClientRect();
          const hit = b ? document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) : null;
          return {
            row: box.toJSON(),
            flexShrink: style.flexShrink,
            clipped: el.scrollHeight - el.clientHeight,
            idLine: idBox?.toJSON() ?? null,
            idLines: idLine ? Math.round(idBox.height / parseFloat(getComputedStyle(idLine).lineHeight)) : 0,
            del: b?.toJSON() ?? null,
            delTakesClick: !!(del && hit && del.contains(hit)),
          };
        });
        const where = `${id}: ${JSON.stringify(m)}`;
        // Rows keep their own height in the scrolling list: nothing of them
        // is cut off below.
        assert.ok(m.clipped <= 1, `row content cut off by ${m.clipped} px; ${where}`);
        assert.ok(m.idLine && m.idLine.height > 0 && m.idLine.top >= m.row.top - 0.5 && m.idLine.bottom <= m.row.bottom + 0.5, `the full id inside its row; ${where}`);
        assert.ok(m.idLines >= 1, where);
        assert.ok(m.del && m.del.height > 0 && m.del.top >= m.row.top - 0.5 && m.del.bottom <= m.row.bottom + 0.5, `the delete button inside its row; ${where}`);
        assert.ok(m.delTakesClick, `the delete button takes a click; ${where}`);
      }
      // Six rows do not fit at once: the list scrolls rather than squeezing them.
      const list = await page.locator(".model-list").evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight }));
      const rows = await page.locator(".repository-row").evaluateAll((els) => els.reduce((sum, el) => sum + el.getBoundingClientRect().height, 0));
      assert.ok(rows <= list.scroll + 0.5, `rows ${rows} px within the list's ${list.scroll} px`);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });

  test(`at ${width}x${height} the chat's model column, conversation and spacer stand in one row`, async () => {
    const browser = await open({ width, height });
    try {
      const { page } = browser;
      const screen = await holdConversation(page);
      const m = await screen.evaluate((el) => {
        const parts = [...el.children].map((c) => c.getBoundingClientRect().toJSON());
        const conversation = el.querySelector(".chat-conversation").getBoundingClientRect().toJSON();
        return {
          direction: getComputedStyle(el).flexDirection,
          parts,
          conversation,
          sections: [...el.querySelectorAll(".chat-section")].map((s) => s.getBoundingClientRect().toJSON()),
          models: [...el.querySelectorAll(".chat-model-list button")].map((b) => b.getBoundingClientRect().toJSON()),
          screen: el.getBoundingClientRect().toJSON(),
        };
      });
      const where = JSON.stringify(m);
      assert.equal(m.direction, "row", where);
      assert.equal(m.parts.length, 3, where);
      const [left, middle, spacer] = m.parts;
      // Side by side, each starting at the top of the screen.
      assert.ok(left.right <= middle.left + 0.5 && middle.right <= spacer.left + 0.5, `left to right; ${where}`);
      for (const p of m.parts) assert.ok(Math.abs(p.top - m.screen.top) <= 1 && p.height >= m.screen.height - 1, `a full-height column; ${where}`);
      assert.ok(middle.width >= 0.5 * m.screen.width, `the conversation takes most of the width; ${where}`);
      // The conversation (two questions, two answers) in the middle column,
      // the model list in the left one.
      assert.equal(m.sections.length, 4, where);
      for (const s of m.sections) assert.ok(s.left >= middle.left - 0.5 && s.right <= middle.right + 0.5 && s.height > 0, `a turn in the middle column; ${where}`);
      assert.ok(m.models.length > 3, where);
      for (const b of m.models) assert.ok(b.left >= left.left - 0.5 && b.right <= left.right + 0.5, `a model in the left column; ${where}`);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });

  test(`at ${width}x${height} the resize dialog and the image tools menu hide the form under them`, async () => {
    const browser = await open({ width, height });
    try {
      const { page } = browser;
      const panel = await fillForm(page, host);
      const look = (el) => {
        const b = el.getBoundingClientRect();
        const points = [[0.5, 0.5], [0.1, 0.1], [0.9, 0.1], [0.1, 0.9], [0.9, 0.9]].map(([x, y]) => document.elementFromPoint(b.left + x * b.width, b.top + y * b.height));
        return {
          background: getComputedStyle(el).backgroundColor,
          box: b.toJSON(),
          view: { width: innerWidth, height: innerHeight },
          onTop: points.every((p) => p && el.contains(p)),
        };
      };
      await panel.getByRole("button", { name: "Image tools" }).click();
      const menu = page.getByRole("menu", { name: "Image tools menu" });
      await menu.waitFor();
      await page.waitForTimeout(200);
      const fx = await menu.evaluate(look);
      assert.equal(alpha(fx.background), 1, `the menu's background ${fx.background}`);
      assert.ok(fx.onTop, `nothing over the menu: ${JSON.stringify(fx)}`);
      // Every entry whole: each corner of each takes a click.
      const cut = await menu.getByRole("menuitem").evaluateAll((items) =>
        items.flatMap((item) => {
          const r = item.getBoundingClientRect();
          return [[r.left + 2, r.top + 2], [r.right - 2, r.top + 2], [r.left + 2, r.bottom - 2], [r.right - 2, r.bottom - 2]]
            .filter(([x, y]) => !item.contains(document.elementFromPoint(x, y)))
            .map(([x, y]) => `${item.textContent} at ${Math.round(x)},${Math.round(y)}`);
        }));
      assert.deepEqual(cut, [], "menu entries cut off");

      // The dialog takes over from the menu.
      await page.getByRole("menuitem", { name: "Resize Image" }).click();
      const dialog = page.getByRole("dialog", { name: "Resize image" });
      await dialog.waitFor();
      await page.waitForTimeout(200);
      const d = await dialog.evaluate(look);
      assert.equal(alpha(d.background), 1, `the dialog's background ${d.background}`);
      assert.ok(d.onTop, `nothing over the dialog: ${JSON.stringify(d)}`);
      assert.ok(d.box.top >= 0 && d.box.left >= 0 && d.box.bottom <= d.view.height && d.box.right <= d.view.width, `the dialog inside the window: ${JSON.stringify(d)}`);
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });
}
