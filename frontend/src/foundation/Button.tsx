import type { JSX } from "solid-js";
import { buttonClass, buttonStyle } from "./buttonLook";

export interface ButtonProps {
  minimal?: boolean;
  panel?: boolean;
  class?: string;
  power?: boolean;
  style?: JSX.CSSProperties;
  icon?: boolean;
  disabled?: boolean;
  active?: boolean;
  type?: "button" | "submit";
  "aria-label"?: string;
  "aria-pressed"?: boolean;
  "aria-expanded"?: boolean;
  "aria-busy"?: boolean;
  title?: string;
  id?: string;
  onClick?: (e: MouseEvent) => void;
  children?: JSX.Element;
}

export function Button(props: ButtonProps) {
  return (
    <button
      type={props.type ?? "button"}
      id={props.id}
      class={buttonClass(props)}
      style={buttonStyle(props)}
      disabled={props.disabled}
      aria-label={props["aria-label"]}
      aria-pressed={props["aria-pressed"]}
      aria-expanded={props["aria-expanded"]}
      aria-busy={props["aria-busy"]}
      title={props.title}
      onClick={(e) => props.onClick?.(e)}
    >
      {props.children}
    </button>
  );
}
