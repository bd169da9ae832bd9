// Style attributes of the page's elements never spread a record inside their
// object literal: the compiler writes the literal's constant entries into
// the element's markup and applies the spread at run time over them, so
// the built page loses every constant that the spread record also sets
// (a list row's "flex", a dialog's background). mergeStyles is the form
// that keeps them.
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { mergeStyles, styles } from "./styles";

// Every component source of the page, by its path from this folder.
const pageSources = import.meta.glob<string>("../**/*.tsx", { query: "?raw", import: "default", eager: true });

// "line: attribute" for every element (lower-case tag) of `text` whose
// style attribute is an object literal with a spread in it.
function spreadStyles(name: string, text: string): string[] {
  const file = ts.createSourceFile(name, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const found: string[] = [];
  const visit = (node: ts.Node) => {
    if (ts.isJsxAttribute(node) && node.name.getText(file) === "style") {
      const value = node.initializer && ts.isJsxExpression(node.initializer) ? node.initializer.expression : undefined;
      const tag = (node.parent.parent as ts.JsxOpeningLikeElement).tagName.getText(file);
      if (value && ts.isObjectLiteralExpression(value) && /^[a-z]/.test(tag) && value.properties.some(ts.isSpreadAssignment)) {
        const line = file.getLineAndCharacterOfPosition(node.getStart(file)).line + 1;
        found.push(`${line}: ${node.getText(file).slice(0, 80)}`);
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return found;
}

describe("style attributes", () => {
  it.each([
    ["a shared record and constants after it", `<div style={{ ...styles.listitem, flex: "none" }} />`, 1],
    ["constants before a record", `<div style={{ display: "flex", ...styles.toolbarTitle }} />`, 1],
    ["a conditional spread", `<img style={{ ...props.style, ...(failed() ? { display: "none" } : {}) }} />`, 1],
    ["two elements over several lines", `<div>\n  <b style={{ ...a }} />\n  <i style={{\n ...b, x: 1 }} />\n</div>`, 2],
    ["merged records", `<div style={mergeStyles(styles.listitem, { flex: "none" })} />`, 0],
    ["a plain literal", `<div style={{ flex: "none", width: "1em" }} />`, 0],
    ["a record by name", `<div style={styles.card} />`, 0],
    ["a component's style property", `<Button style={{ ...look, width: "2em" }} />`, 0],
    ["a spread outside an attribute", `const s = { ...styles.section, border: "none" };`, 0],
  ])("%s: %i found", (_, text, count) => {
    expect(spreadStyles("sample.tsx", text)).toHaveLength(count);
  });

  it("no element of the page spreads a record inside its style attribute", () => {
    const files = Object.entries(pageSources);
    expect(files.map(([f]) => f)).toContain("../models/ModelManager.tsx");
    const found = files.flatMap(([f, text]) => spreadStyles(f, text).map((s) => `${f}:${s}`));
    expect(found).toEqual([]);
  });

  it("mergeStyles lets later records win, skips absent ones and leaves its inputs alone", () => {
    const row = mergeStyles(styles.listitem, { flex: "none", cursor: "pointer" });
    expect(row.flex).toBe("none");
    expect(row["line-height"]).toBe(styles.listitem["line-height"]);
    expect(styles.listitem.flex).toBe(1);
    expect(mergeStyles(undefined, styles.card, undefined, { background: "rgb(41,41,41)" })).toEqual({ ...styles.card, background: "rgb(41,41,41)" });
    expect(mergeStyles()).toEqual({});
  });
});
