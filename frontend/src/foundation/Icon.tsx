import type { JSX } from "solid-js";
import { mergeStyles } from "./styles";

// The icon set: simple filled glyphs on a 16-unit grid.
const glyphs = {
  arrowLeft: ["M10.5 2 4.5 8l6 6 1.4-1.4L7.3 8l4.6-4.6z"],
  arrowRight: ["M5.5 2 4.1 3.4 8.7 8l-4.6 4.6L5.5 14l6-6z"],
  arrowDown: ["M2 5.5 3.4 4.1 8 8.7l4.6-4.6L14 5.5l-6 6z"],
  close: ["M3.4 2 8 6.6 12.6 2 14 3.4 9.4 8l4.6 4.6-1.4 1.4L8 9.4 3.4 14 2 12.6 6.6 8 2 3.4z"],
  copy: ["M5 1h8a1 1 0 0 1 1 1v9h-2V3H5z", "M2 5a1 1 0 0 1 1-1h7a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1zm2 1v7h5V6z"],
  cloud: ["M4.5 13A3.5 3.5 0 0 1 4 6.03 4.5 4.5 0 0 1 12.7 5.6 3.7 3.7 0 0 1 12.3 13z"],
  folder: ["M1 3.5A1.5 1.5 0 0 1 2.5 2h3.6l1.6 1.6h5.8A1.5 1.5 0 0 1 15 5.1v7.4a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 1 12.5z"],
  refresh: ["M8 2a6 6 0 0 1 5.6 3.8L15 4.5V9h-4.5l1.7-1.7A4 4 0 1 0 12 10h2.1A6 6 0 1 1 8 2z"],
  play: ["M4 2.5v11l9-5.5z"],
  pause: ["M3.5 2h3v12h-3zm6 0h3v12h-3z"],
  bin: ["M5.5 1h5l.5 1.5H14V4H2V2.5h3zM3 5h10l-.8 9.1a1 1 0 0 1-1 .9H4.8a1 1 0 0 1-1-.9zm3 2v6h1.2V7zm2.8 0v6H10V7z"],
  plus: ["M7 2h2v5h5v2H9v5H7V9H2V7h5z"],
  document: ["M3 1h6.5L13 4.5V14a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V2a1 1 0 0 1 1-1zm6 1v3h3zM4.5 8v1.3h7V8zm0 3v1.3h7V11z"],
  gear: ["M6.8 1h2.4l.4 2 1.3.6 1.7-1.1 1.7 1.7-1.1 1.7.6 1.3 2 .4v2.4l-2 .4-.6 1.3 1.1 1.7-1.7 1.7-1.7-1.1-1.3.6-.4 2H6.8l-.4-2-1.3-.6-1.7 1.1-1.7-1.7 1.1-1.7L2.2 9.6l-2-.4V6.8l2-.4.6-1.3-1.1-1.7 1.7-1.7 1.7 1.1 1.3-.6zM8 5.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z"],
  network: ["M7 1h2v3.1A2 2 0 0 1 10 6v1h3.5a1 1 0 0 1 1 1v3h1v4h-4v-4h1V9H9v2h1v4H6v-4h1V9H3.5v2h1v4h-4v-4h1V8a1 1 0 0 1 1-1H6V6a2 2 0 0 1 1-1.9z"],
  lab: ["M5 1h6v1.5h-1v4l4 6.5a1.3 1.3 0 0 1-1.1 2H3.1A1.3 1.3 0 0 1 2 13l4-6.5v-4H5zm2.5 1.5v4.4L5.6 10h4.8L8.5 6.9V2.5z"],
  admin: ["M8 1l6 2.5V8c0 3.3-2.6 6.3-6 7-3.4-.7-6-3.7-6-7V3.5z"],
  layout: ["M1 2h14v12H1zm2 2v8h4V4zm6 0v8h4V4z"],
  lock: ["M4 7V5a4 4 0 0 1 8 0v2h1v8H3V7zm2 0h4V5a2 2 0 0 0-4 0z"],
  lockOpen: ["M4 7V5a4 4 0 0 1 7.7-1.5l-1.8.8A2 2 0 0 0 6 5v2h7v8H3V7zm1 2v4h6V9z"],
  check: ["M13.3 3.3 14.7 4.7 6 13.4 1.3 8.7l1.4-1.4L6 10.6z"],
  box: ["M2 2h12v12H2zm2 2v8h8V4z"],
  image: ["M1 2h14v12H1zm2 2v6.5l3-3 3 3 2-2 2 2V4zm8.5 1.2a1.3 1.3 0 1 1 0 2.6 1.3 1.3 0 0 1 0-2.6z"],
  circleX: ["M8 1a7 7 0 1 1 0 14A7 7 0 0 1 8 1zM5.4 4 4 5.4 6.6 8 4 10.6 5.4 12 8 9.4l2.6 2.6 1.4-1.4L9.4 8 12 5.4 10.6 4 8 6.6z"],
  spinner: ["M8 1a7 7 0 0 1 7 7h-2a5 5 0 0 0-5-5z"],
  sparkle: ["M8 0l1.8 5.2L15 7l-5.2 1.8L8 14l-1.8-5.2L1 7l5.2-1.8z"],
  dots: ["M2 6.5h3v3H2zm4.5 0h3v3h-3zm4.5 0h3v3h-3z"],
  filter: ["M1 2h14l-5.5 6.5V14l-3-1.5v-4z"],
  reset: ["M8 2a6 6 0 1 1-6 6h2a4 4 0 1 0 1.2-2.8L7 7H2V2l1.8 1.8A6 6 0 0 1 8 2z"],
  bulb: ["M8 1a5 5 0 0 1 3 9.1V12H5v-1.9A5 5 0 0 1 8 1zM5.5 13h5v1.2A.8.8 0 0 1 9.7 15H6.3a.8.8 0 0 1-.8-.8z"],
  send: ["M1 7.2 15 1l-6.2 14-1.9-5.9zM6.9 9.1 13 3"],
  eye: ["M1 8c1.5-3 4-4.5 7-4.5S13.5 5 15 8h-1.8C12 6 10.2 5 8 5S4 6 2.8 8z", "M1 8h1.8C4 10 5.8 11 8 11s4-1 5.2-3H15c-1.5 3-4 4.5-7 4.5S2.5 11 1 8z", "M8 5.8a2.2 2.2 0 1 1 0 4.4 2.2 2.2 0 0 1 0-4.4z"],
  eyeOff: ["M1 8c1.5-3 4-4.5 7-4.5S13.5 5 15 8h-1.8C12 6 10.2 5 8 5S4 6 2.8 8z", "M1 8h1.8C4 10 5.8 11 8 11s4-1 5.2-3H15c-1.5 3-4 4.5-7 4.5S2.5 11 1 8z", "M8 5.8a2.2 2.2 0 1 1 0 4.4 2.2 2.2 0 0 1 0-4.4z", "M2.3 1.3 14.7 13.7l-1 1L1.3 2.3z"],
  update: ["M8 1.5a6.5 6.5 0 0 1 6.2 4.5h-1.6A5 5 0 0 0 3 8H1.5A6.5 6.5 0 0 1 8 1.5z", "M8 14.5a6.5 6.5 0 0 1-6.2-4.5h1.6A5 5 0 0 0 13 8h1.5A6.5 6.5 0 0 1 8 14.5z", "M8 6.5a1.5 1.5 0 1 1 0 3 1.5 1.5 0 0 1 0-3z"],
  search: ["M6.5 1a5.5 5.5 0 0 1 4.4 8.8l3.9 3.9-1.4 1.4-3.9-3.9A5.5 5.5 0 1 1 6.5 1zm0 2a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7z"],
  download: ["M7 1h2v7.2l2.6-2.6L13 7l-5 5-5-5 1.4-1.4L7 8.2z", "M2 13h12v2H2z"],
  swap: ["M4 1 0.5 4.5 4 8V5.5h8v-2H4zm8 7v2.5H4v2h8V15l3.5-3.5z"],
};

export type IconName = keyof typeof glyphs;

export interface IconProps {
  name: IconName;
  size?: string | number;
  color?: string;
  style?: JSX.CSSProperties;
  title?: string;
}

export function Icon(props: IconProps) {
  const size = () => (typeof props.size === "number" ? `${props.size}px` : props.size ?? "1em");
  return (
    <svg
      viewBox="0 0 16 16"
      width={size()}
      height={size()}
      fill={props.color ?? "currentColor"}
      style={mergeStyles(props.style, { overflow: "visible" })}
      aria-hidden={props.title ? undefined : "true"}
      class={props.name === "spinner" ? "icon-spin" : undefined}
    >
      {props.title && <title>{props.title}</title>}
      {glyphs[props.name].map((d) => (
        <path d={d} />
      ))}
    </svg>
  );
}
