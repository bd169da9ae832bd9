// The catalogue's fuzzy filter as the Model Manager runs it on each
// keystroke: 1,000 model names, one needle, beside the plain table method.
import { bench, describe } from "vitest";
import { fuzzyIncludes } from "../foundation/helpers";

function naiveDistance(a: string, b: string): number {
  const d = Array.from({ length: a.length + 1 }, (_, i) => [i, ...Array<number>(b.length).fill(0)]);
  for (let j = 0; j <= b.length; j++) d[0][j] = j;
  for (let i = 1; i <= a.length; i++)
    for (let j = 1; j <= b.length; j++)
      d[i][j] = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
  return d[a.length][b.length];
}

function naiveFuzzyIncludes(needle: string, text: string): boolean {
  const n = needle.toLowerCase();
  const t = text.toLowerCase();
  if (t.includes(n)) return true;
  for (let s = 0; s <= t.length - n.length; s++)
    for (let len = 0; len <= n.length + 2 && s + len <= t.length; len++)
      if (naiveDistance(n, t.slice(s, s + len)) <= 2) return true;
  return false;
}

let seed = 11;
const rand = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
const parts = ["stable", "diffusion", "flux", "qwen", "image", "turbo", "xl", "dev", "schnell", "gguf", "q8", "realism", "anime", "lora", "edit"];
const names = Array.from({ length: 1000 }, () => {
  const owner = parts[Math.floor(rand() * parts.length)] + Math.floor(rand() * 100);
  const name = Array.from({ length: 3 }, () => parts[Math.floor(rand() * parts.length)]).join("-");
  return `${owner}/${name}-v${Math.floor(rand() * 10)}`;
});
// A needle that is in no name, so every name is searched to the end.
const needle = "realsim-turob";

describe("catalogue filter, 1,000 names per keystroke", () => {
  bench("BM_FuzzyFilter__qiro", () => {
    names.filter((n) => fuzzyIncludes(needle, n));
  });
  bench("BM_FuzzyFilter__naive_table", () => {
    names.filter((n) => naiveFuzzyIncludes(needle, n));
  });
});
