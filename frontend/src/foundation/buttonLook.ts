import type { JSX } from "solid-js";
import type { ButtonProps } from "./Button";

const activeStyle: JSX.CSSProperties = {
  background: "rgba(145, 211, 255, 0.3)",
  "box-shadow": "0 0px 16px rgba(253, 254, 255, 0.18)",
  "align-items": "center",
  color: "rgba(250, 252, 255, 0.92)",
};

export function buttonClass(p: Pick<ButtonProps, "minimal" | "panel" | "class" | "power">): string {
  let c = p.panel ? "button-panel" : p.minimal ? "button-minimal" : "button";
  if (p.class) c += ` ${p.class}`;
  if (p.power) c += " button-power";
  return c;
}

export function buttonStyle(p: Pick<ButtonProps, "power" | "style" | "icon" | "disabled" | "active">): JSX.CSSProperties {
  return {
    ...(p.power ? { color: "black" } : p.style ?? {}),
    ...(p.icon ? { "padding-top": "0.65em", "padding-bottom": "0.35em" } : {}),
    ...(p.disabled ? { background: "rgba(207, 207, 207, 0.4)" } : {}),
    ...(p.active ? activeStyle : {}),
  };
}

