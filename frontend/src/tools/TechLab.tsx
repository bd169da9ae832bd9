import { createEffect, createSignal, Show } from "solid-js";
import { baseName } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { mergeStyles, styles } from "../foundation/styles";
import { LocalImagePreview } from "../media/LocalImagePreview";
import { NativeClient } from "../native/client";
import { useUi } from "../state/ui";
import { ImageTools } from "./ImageTools";

export function TechLabScreen() {
  const ui = useUi();
  const g = ui.generate;
  const [output, setOutput] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  // The Generate screen's current render becomes the lab's source.
  createEffect(() => {
    const f = g.filename;
    if (f) ui.setGenerate({ img2img: f, filename: "" });
  });
  const roundTrip = async () => {
    setBusy(true);
    try {
      setOutput(await NativeClient.Generation.vaeEncodeDecode(g.img2img ?? ""));
    } catch (e) {
      console.error("vae_encode_decode", e);
      if (typeof e === "string" && /is not available in this build/.test(e)) ui.setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="grid tech-lab" style={mergeStyles(styles.viewContainer, { width: "100%" })}>
      <div style={{ "overflow-y": "auto", height: "100%" }}>
        <h2 style={{ padding: "1em" }}>Tech Lab</h2>
        <div class="lab" style={mergeStyles(styles.unit, styles.unit_bg, { padding: "1.618em", "flex-direction": ui.generateInterfaceWide() ? "row" : "column", gap: "1em" })}>
          <Show when={g.img2img}>
            {(src) => (
              <div class="lab-panel">
                <LocalImagePreview path={src()} alt="Tech Lab source" />
                <div style={mergeStyles(styles.imageSub, { gap: "0.4em" })}>
                  <button type="button" class="button-minimal" aria-label="Show source as render" onClick={() => ui.setGenerate({ filename: src(), img2img: "" })}>
                    <Icon name="image" size={12} />
                  </button>
                  <span style={styles.imageSubLabel}>SOURCE:</span>
                  <span>{baseName(src())}</span>
                  <button type="button" class="button-minimal" aria-label="Remove source" onClick={() => ui.setGenerate("img2img", "")}>
                    <Icon name="close" size={10} />
                  </button>
                  <ImageTools src={src()} newImage={(v) => ui.setGenerate("img2img", v)} />
                </div>
                <button type="button" class="button" disabled={busy()} onClick={() => void roundTrip()}>
                  {busy() ? <Icon name="spinner" /> : "VAE Encode/Decode"}
                </button>
              </div>
            )}
          </Show>
          <Show when={output()}>
            {(out) => (
              <div class="lab-panel">
                <LocalImagePreview path={out()} alt="Tech Lab output" />
                <div style={mergeStyles(styles.imageSub, { gap: "0.4em" })}>
                  <span style={styles.imageSubLabel}>OUTPUT:</span>
                  <span>{baseName(out())}</span>
                  <button type="button" class="button-minimal" aria-label="Close output" onClick={() => setOutput("")}>
                    <Icon name="close" size={10} />
                  </button>
                  <button type="button" class="button-minimal" aria-label="Use output as source" onClick={() => { ui.setGenerate("img2img", out()); setOutput(""); }}>
                    <Icon name="image" size={12} />
                  </button>
                </div>
              </div>
            )}
          </Show>
        </div>
        <Show when={!g.filename && !g.img2img} fallback={<p />}>
          <p class="drop-hint">Drag 'n' drop a file here</p>
        </Show>
      </div>
    </div>
  );
}
