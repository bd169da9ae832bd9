export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function px(n: number): string {
  return `${n}px`;
}

export function baseName(path: string): string {
  return path.includes("/") ? path.slice(path.lastIndexOf("/") + 1) : path;
}

// File name for display, whichever separator the path uses.
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut >= 0 ? path.slice(cut + 1) : path;
}

export function shortenMiddle(text: string): string {
  if (text.length < 9) return text;
  return `${text.slice(0, 3)}...${text.slice(-3)}`;
}

export function formatNumber(value: number, maxDigits = 7): string {
  return value.toLocaleString(undefined, { minimumFractionDigits: 0, maximumFractionDigits: maxDigits });
}

export function randomSeed(): number {
  return Math.floor(Math.random() * 100000);
}

export async function copyToClipboard(value: string | ClipboardItem[]): Promise<void> {
  if (typeof value === "string") await navigator.clipboard.writeText(value);
  else await navigator.clipboard.write(value);
}

// Levenshtein distance in UTF-16 code units.
export function editDistance(a: string, b: string): number {
  if (a.length === 0) return b.length;
  if (b.length === 0) return a.length;
  const [p, t] = a.length <= b.length ? [a, b] : [b, a];
  return distances(p, t).last;
}

// Pattern bit masks of the bit-parallel (Myers/Hyyrö) method, for patterns of
// up to 32 UTF-16 units; the last pattern's masks are kept, since a filter
// runs one needle over many texts.
let lastPattern = "";
let lastMasks = new Map<number, number>();
function masksOf(p: string): Map<number, number> {
  if (p === lastPattern) return lastMasks;
  const masks = new Map<number, number>();
  for (let i = 0; i < p.length; i++) {
    const c = p.charCodeAt(i);
    masks.set(c, (masks.get(c) ?? 0) | (1 << i));
  }
  lastPattern = p;
  lastMasks = masks;
  return masks;
}

// Runs the bit-parallel recurrence of pattern `p` over t[from, to). With
// `anchored` the pattern is matched against prefixes of that span (the top
// row counts the units used); otherwise against any substring ending at
// each unit (the top row is zero). Returns the last and the smallest score.
function scan(p: string, t: string, from: number, to: number, anchored: boolean): { last: number; min: number } {
  const m = p.length;
  const masks = masksOf(p);
  const high = 1 << (m - 1);
  const carry = anchored ? 1 : 0;
  let pv = -1;
  let mv = 0;
  let score = m;
  let min = m;
  for (let j = from; j < to; j++) {
    const eq = masks.get(t.charCodeAt(j)) ?? 0;
    const xv = eq | mv;
    const xh = (((eq & pv) + pv) ^ pv) | eq;
    let ph = mv | ~(xh | pv);
    let mh = pv & xh;
    if (ph & high) score++;
    if (mh & high) score--;
    if (score < min) min = score;
    ph = (ph << 1) | carry;
    mh = mh << 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
  }
  return { last: score, min };
}

// Distances between `p` and every prefix of `t`: the last one and the
// smallest.
function distances(p: string, t: string): { last: number; min: number } {
  if (p.length === 0) return { last: t.length, min: 0 };
  if (p.length > 32) return tableDistances(p, t);
  return scan(p, t, 0, t.length, true);
}

function tableDistances(p: string, t: string): { last: number; min: number } {
  // Columns run over the prefixes of t; the last row holds each prefix's distance.
  let col = Array.from({ length: p.length + 1 }, (_, i) => i);
  let min = p.length;
  for (let j = 1; j <= t.length; j++) {
    const next = [j];
    for (let i = 1; i <= p.length; i++) {
      const cost = p.charCodeAt(i - 1) === t.charCodeAt(j - 1) ? 0 : 1;
      next[i] = Math.min(col[i] + 1, next[i - 1] + 1, col[i - 1] + cost);
    }
    col = next;
    min = Math.min(min, col[p.length]);
  }
  return { last: col[p.length], min };
}

// True when the needle is in the text, or some window of the text of at most
// length(needle) + 2 units, starting where a whole needle still fits, lies
// within two edits of it. Runs on every keystroke over whole lists: one pass
// over the text first rules out texts with no close substring at all, which
// is what most texts are.
export function fuzzyIncludes(needle: string, text: string): boolean {
  const n = needle.toLowerCase();
  const t = text.toLowerCase();
  if (t.includes(n)) return true;
  if (n.length > t.length) return false;
  if (n.length > 32) {
    for (let start = 0; start <= t.length - n.length; start++) {
      if (tableDistances(n, t.slice(start, start + n.length + 2)).min <= 2) return true;
    }
    return false;
  }
  if (scan(n, t, 0, t.length, false).min > 2) return false;
  const width = n.length + 2;
  for (let start = 0; start <= t.length - n.length; start++) {
    if (scan(n, t, start, Math.min(t.length, start + width), true).min <= 2) return true;
  }
  return false;
}

export function hubFolderToRepo(path: string): string | undefined {
  const parts = path.split(path.includes("/") ? "/" : "\\").filter((s) => s.length > 0);
  const last = parts[parts.length - 1];
  if (last === undefined || !last.startsWith("models")) return undefined;
  const pieces = last.split("--");
  if (pieces.length !== 3) return undefined;
  return `${pieces[1]}/${pieces[2]}`;
}
