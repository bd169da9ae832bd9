// Where the error banner stands: at the bottom of the window, unless there
// it would hide the controls the user works with and at the top of the
// work area it would hide fewer.

export type BannerPlace = "bottom" | "top";

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// A control of the page as the banner sees it: where it shows, and whether
// it has the keyboard focus (the one the user is using now).
export interface Control {
  box: Box;
  focused: boolean;
}

// The focused control outweighs any number of others.
const focusWeight = 1000;

const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// The share of `control` that `banner` hides, 0 to 1.
function hiddenShare(banner: Box, control: Box): number {
  const w = Math.min(banner.right, control.right) - Math.max(banner.left, control.left);
  const h = Math.min(banner.bottom, control.bottom) - Math.max(banner.top, control.top);
  const area = (control.right - control.left) * (control.bottom - control.top);
  return w > 0 && h > 0 && area > 0 ? (w * h) / area : 0;
}

// The banner's box at each place: `bottom` and `top` are the bottom edge
// of the lower place and the top edge of the upper one, `left` and `right`
// its sides, `height` its height (the same at both places).
export function bannerBoxes(frame: { left: number; right: number; height: number; top: number; bottom: number }): Record<BannerPlace, Box> {
  return {
    bottom: { left: frame.left, right: frame.right, top: frame.bottom - frame.height, bottom: frame.bottom },
    top: { left: frame.left, right: frame.right, top: frame.top, bottom: frame.top + frame.height },
  };
}

// The place that hides the least, each control counted by the share of it
// hidden (a field under the banner's edge costs little, a button under its
// middle a whole one); the focused control counts for more than all others
// together; a tie keeps the bottom.
export function chooseBannerPlace(boxes: Record<BannerPlace, Box>, controls: readonly Control[]): BannerPlace {
  const cost = (place: BannerPlace) =>
    controls.reduce((sum, c) => sum + hiddenShare(boxes[place], c.box) * (c.focused ? focusWeight : 1), 0);
  return cost("top") < cost("bottom") ? "top" : "bottom";
}

// The controls a banner box could hide: enabled fields, buttons, links and
// other focusable parts that show at their centre (not scrolled out of
// their box, not under a dialog), and the focused element. `banner` is left
// out, and takes no hits while they are read.
const controlSelector = "input:not([type=hidden]), select, textarea, button, a[href], [role=button], [role=menuitem], [tabindex]:not([tabindex='-1'])";

export function visibleControls(banner: HTMLElement, near: readonly Box[]): Control[] {
  const before = banner.style.pointerEvents;
  banner.style.pointerEvents = "none";
  try {
    const focused = document.activeElement;
    const out: Control[] = [];
    const all = new Set(document.querySelectorAll<HTMLElement>(controlSelector));
    // The focused part counts whatever it is (a panel that took the focus
    // to offer its choices, with no tab stop of its own).
    if (focused instanceof HTMLElement && focused !== document.body) all.add(focused);
    for (const el of all) {
      if (banner.contains(el) || (el as HTMLInputElement).disabled) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || !near.some((b) => overlaps(b, r))) continue;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !(el === hit || el.contains(hit))) continue;
      out.push({ box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom }, focused: el === focused || el.contains(focused) });
    }
    return out;
  } finally {
    banner.style.pointerEvents = before;
  }
}
