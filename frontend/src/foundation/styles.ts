import type { JSX } from "solid-js";

type Style = JSX.CSSProperties;

// One style record from several, later ones winning, for an element's
// style attribute. Spreading shared records inside the attribute's object
// literal loses values: the compiler moves the literal's constant entries
// into the element's markup and applies the rest at run time, so a shared
// record's entry overrides a constant written after it. A call is applied
// whole at run time, in order.
export function mergeStyles(...parts: (Style | undefined)[]): Style {
  return Object.assign({}, ...parts);
}

// Shared inline style records, merged into an element's style by name.
export const styles = {
  viewContainer: { display: "flex", "flex-direction": "column", "justify-content": "space-between", height: "100%", overflow: "hidden" },
  lightText: { color: "rgb(10,12,13)" },
  border: { border: "1px solid rgba(253,254,255,0.0)" },
  cloudBox: {
    background: "rgba(32,151,242,0.9)", "border-radius": "4px", padding: "0.5em 0.8em 0.42em 0.8em",
    color: "rgba(255,255,255,0.95)", "font-weight": 900, "font-size": "1.1em", border: "1px solid rgba(250,252,255,0.06)",
  },
  toolbar: { display: "flex", background: "rgba(0,0,0,0.3)", border: "2px solid rgba(255,255,255,0.1)" },
  workplace: { display: "flex" },
  imageSub: { display: "flex", "align-items": "center", background: "rgba(0,0,0,0.4)", padding: "0 1em", "border-radius": "0 0 8px 8px" },
  imageSubLabel: { "font-size": "0.8em", "font-weight": 800 },
  card: { border: "none", "border-radius": ".4em", background: "rgba(0,0,0,0.9)" },
  unit_bg: { background: "rgb(22,22,22)" },
  unit: { border: "none", display: "flex", margin: "0.1em 0.1em" },
  unit_small_bg: { background: "rgb(34,34,34)" },
  unit_small: {
    padding: "0.618em 0.518em", border: "none", background: "rgb(34,34,34)", display: "flex",
    "align-items": "center", "justify-content": "center", margin: "0.1em 0.1em", flex: 1,
  },
  unit_input: { width: "5.0em" },
  // A line saying that the model hub cannot be reached.
  hubProblem: {
    background: "rgba(195,80,60,0.3)", border: "1px solid rgba(195,80,60,0.6)", "border-radius": ".4em",
    padding: "0.3em 0.6em", "font-size": "0.8em", "overflow-wrap": "anywhere", margin: "0.2em 0",
  },
  toolbarTitle: { "font-weight": 800 },
  edgeDrag: { display: "flex", height: "100%", background: "rgb(36,36,36)", width: "8px", cursor: "ew-resize" },
  section: {
    display: "flex", "flex-direction": "column", position: "relative", "align-items": "flex-start", "align-content": "flex-start",
    "border-radius": ".4em", background: "rgba(70,70,70,0.3)", border: "2px solid rgba(255,255,255,0.15)",
    margin: "0.5em 0", padding: "1em 1.618em", width: "100%",
  },
  listitem: {
    display: "flex", "flex-direction": "column", position: "relative", "border-radius": ".4em", background: "rgba(0,0,0,0.5)",
    padding: "1em", "align-items": "flex-start", "align-content": "center", "margin-top": "0.5em", width: "100%",
    "font-size": "0.9em", "font-weight": 900, "line-height": "1.35em", overflow: "hidden", flex: 1,
  },
  listitemActive: { background: "rgba(255,255,255,0.1)" },
  badge: { padding: "0.05em 0.618em" },
  badgeGreen: { padding: "0.05em 0.618em", background: "rgba(52,95,52,0.47)" },
} satisfies Record<string, Style>;
