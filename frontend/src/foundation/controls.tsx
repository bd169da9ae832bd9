// Small building blocks shared by the screens.
import { createEffect, createSignal, For, onCleanup, onMount, type Accessor, type JSX } from "solid-js";
import { errorText } from "./apiError";
import { randomSeed } from "./helpers";
import { NativeClient, type SystemInfo } from "../native/client";
import { useUi } from "../state/ui";

export function SeedControl(props: {
  value: number | null | undefined;
  onChange: (v: number) => void;
  onInput?: (v: number) => void;
  disabled?: boolean;
  min?: number;
  max?: number;
  required?: boolean;
}) {
  return (
    <div class="seed-control" style={{ display: "flex", "align-items": "center", "justify-content": "center" }}>
      <button
        type="button"
        class="button-minimal"
        aria-label="Randomize seed"
        title="Randomize seed"
        style={{ margin: 0, padding: 0 }}
        disabled={props.disabled}
        onClick={() => props.onChange(randomSeed())}
      >
        <h5>SEED</h5>
      </button>
      <input
        id="seed-input"
        type="number"
        aria-label="Seed"
        step={1}
        style={{ width: "8em", "min-width": 0 }}
        value={props.value ?? ""}
        disabled={props.disabled}
        min={props.min}
        max={props.max}
        required={props.required}
        onChange={(e) => props.onChange(e.currentTarget.valueAsNumber)}
        onInput={(e) => props.onInput?.(e.currentTarget.valueAsNumber)}
      />
    </div>
  );
}

export function useEdgeDrag(onMove: (e: MouseEvent) => void) {
  const [isDragging, setDragging] = createSignal(false);
  const move = (e: MouseEvent) => onMove(e);
  const up = () => {
    setDragging(false);
    document.removeEventListener("mousemove", move);
    document.removeEventListener("mouseup", up);
  };
  const handleMouseDown = (e: MouseEvent) => {
    e.preventDefault();
    setDragging(true);
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
  };
  onCleanup(up);
  return { handleMouseDown, isDragging };
}

export function OptionSelect(props: {
  options: string[];
  value: string;
  label: string;
  format?: (v: string) => string;
  class?: string;
  disabled?: boolean;
  onChange: (v: string) => void;
}) {
  return (
    <select
      class={props.class ?? "select"}
      aria-label={props.label}
      disabled={props.disabled}
      value={props.value}
      onChange={(e) => {
        const v = e.currentTarget.value;
        if (!props.disabled && v && v !== props.value && props.options.includes(v)) props.onChange(v);
      }}
    >
      <For each={props.options}>{(o) => <option value={o} selected={o === props.value}>{props.format ? props.format(o) : o}</option>}</For>
    </select>
  );
}

export function useSystemInfo() {
  const ui = useUi();
  const [systemInfo, setSystemInfo] = createSignal<SystemInfo | undefined>(undefined);
  const getSystemInfo = async () => {
    try {
      setSystemInfo(await NativeClient.System.systemInfo());
    } catch (e) {
      if (!ui.reportUnavailable(e)) console.error("system_info", errorText(e));
    }
  };
  onMount(() => void getSystemInfo());
  return { systemInfo, getSystemInfo };
}

// Shows each new failure text of `text` on the error banner as well as
// where the screen shows it; the same text again is shown once, until the
// failure clears.
export function useBannerFor(text: Accessor<string>) {
  const ui = useUi();
  let last = "";
  createEffect(() => {
    const t = text();
    if (t !== "" && t !== last) ui.setError(t);
    last = t;
  });
}

// setInterval tied to the component's life.
export function useInterval(fn: () => void, ms: number, immediate = true) {
  onMount(() => {
    if (immediate) fn();
    const t = setInterval(fn, ms);
    onCleanup(() => clearInterval(t));
  });
}

export function Heading(props: { children: JSX.Element }) {
  return <h5 class="control-heading">{props.children}</h5>;
}
