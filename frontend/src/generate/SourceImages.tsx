import { createEffect, createSignal, Show } from "solid-js";
import { invokeCommand, localFileUrl } from "../bridge/transport";
import { errorText } from "../foundation/apiError";
import { fileName } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { NativeClient } from "../native/client";
import { percentToStrength, strengthToPercent } from "../state/record";
import { useUi } from "../state/ui";

// The shell's file dialog: one file, not a folder. Nothing when cancelled.
async function chooseFile(): Promise<string | null> {
  const answer = await invokeCommand<string | string[] | null>("plugin:dialog|open", { options: { multiple: false, directory: false } });
  if (Array.isArray(answer)) return answer[0] ?? null;
  return answer ?? null;
}

export function SourceImageControls(props: { busy: { setBusy: (b: boolean) => void } }) {
  const ui = useUi();
  const g = ui.generate;
  const [showSecond, setShowSecond] = createSignal(false);
  createEffect(() => {
    if (g.img2img2) setShowSecond(true);
  });
  const pick = async (slot: 1 | 2) => {
    props.busy.setBusy(true);
    try {
      const path = await chooseFile();
      if (!path) return;
      if (slot === 1) {
        ui.setGenerate({ img2img: path, filename: "" });
        try {
          const size = await NativeClient.Image.getImageMetadata(path);
          ui.setGenerate({ width: size.width, height: size.height });
        } catch {
          // The size stays.
        }
      } else {
        ui.setGenerate("img2img2", path);
      }
    } catch (e) {
      ui.setError(errorText(e));
    } finally {
      props.busy.setBusy(false);
    }
  };
  const edit = (fn: () => void) => {
    props.busy.setBusy(false);
    fn();
  };
  const classic = () => (g.img2img_mode ?? "Classic") === "Classic";
  return (
    <div class="source-controls">
      <div class="form-row">
        <h5>IMAGE 1</h5>
        <button type="button" class="button-minimal" aria-label="Choose source image 1" title="Choose source image 1" onClick={() => void pick(1)}><Icon name="folder" size={12} /> Choose</button>
        <Show when={g.img2img}>
          <button type="button" class="button-minimal" aria-label={showSecond() ? "Hide source image 2 controls" : "Show source image 2 controls"} title={showSecond() ? "Hide source image 2" : "Show source image 2"} onClick={() => setShowSecond((v) => !v)}>
            {showSecond() ? "−" : "+"}
          </button>
          <Show when={classic()}>
            <h5>%</h5>
            <input type="number" aria-label="Source image 1 percentage" step={1} value={strengthToPercent(g.img2imgstrength)} onInput={(e) => edit(() => ui.setGenerate("img2imgstrength", percentToStrength(e.currentTarget.valueAsNumber)))} />
          </Show>
          <h5>MODE</h5>
          <select class="select" aria-label="Source image 1 mode" value={g.img2img_mode ?? "Classic"} onChange={(e) => edit(() => ui.setGenerate("img2img_mode", e.currentTarget.value))}>
            <option value="Classic" selected={classic()}>Classic</option>
            <option value="Guide" selected={!classic()}>Guide</option>
          </select>
        </Show>
      </div>
      <Show when={showSecond() && g.img2img}>
        <div class="form-row">
          <h5>IMAGE SRC 2</h5>
          <button type="button" class="button-minimal" aria-label="Choose source image 2" title="Choose source image 2" onClick={() => void pick(2)}><Icon name="folder" size={12} /> Choose</button>
          <Show when={g.img2img2 && classic()}>
            <h5>%</h5>
            <input type="number" aria-label="Source image 2 percentage" step={1} value={g.img2img2strength === undefined || g.img2img2strength === null ? 50 : strengthToPercent(g.img2img2strength)} onInput={(e) => edit(() => ui.setGenerate("img2img2strength", percentToStrength(e.currentTarget.valueAsNumber)))} />
          </Show>
        </div>
      </Show>
    </div>
  );
}

export function SourceImageList(props: { onRemove: () => void }) {
  const ui = useUi();
  const g = ui.generate;
  const item = (n: 1 | 2, path: string) => (
    <div class="source-thumb">
      <img src={localFileUrl(path)} width={48} height={48} style={{ "object-fit": "contain" }} alt={`Reference ${n} preview`} />
      <span class="source-name" title={fileName(path)}>{fileName(path)}</span>
      <button type="button" class="button-minimal" aria-label={`Remove reference ${n}`} title={`Remove source image ${n}`} onClick={() => {
        props.onRemove();
        if (n === 1) ui.setGenerate("img2img", "");
        else ui.setGenerate("img2img2", "");
      }}>×</button>
    </div>
  );
  return (
    <div class="source-list">
      <Show when={g.img2img}>{(p) => item(1, p())}</Show>
      <Show when={g.img2img2}>{(p) => item(2, p())}</Show>
    </div>
  );
}
