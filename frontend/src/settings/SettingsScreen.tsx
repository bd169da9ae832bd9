import { createEffect, createSignal, For, on, onMount, Show } from "solid-js";
import { RegisterCard } from "../account/RegisterCard";
import { SignInCard } from "../account/SignInCard";
import { Button } from "../foundation/Button";
import { useSystemInfo } from "../foundation/controls";
import { copyToClipboard, shortenMiddle } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { mergeStyles, styles } from "../foundation/styles";
import { NativeClient } from "../native/client";
import { renderLocationOptions, type RenderLocation } from "../state/settingsRecord";
import { useUi } from "../state/ui";
import { runUpdateCheck } from "./updateCheck";

export function RefreshModelsControl() {
  const ui = useUi();
  const c = ui.modelCatalog;
  return (
    <div class="refresh-models">
      <button type="button" class="button" disabled={c.loading()} onClick={() => void c.refresh(true)}>Refresh models</button>
      <div role="status" style={{ height: "2.8em", overflow: "auto", "font-size": "0.85em" }}>
        {c.loading() ? "Refreshing models…" : c.error() ? `${c.error()}${/[.!?]$/.test(c.error()) ? "" : "."} Keeping the last available catalog.` : ""}
      </div>
    </div>
  );
}

// Checks for a newer program each time the screen opens; what it finds, its
// progress and its failures show in the error banner.
function UpdateCheck() {
  const ui = useUi();
  onMount(() => void runUpdateCheck({ show: ui.setError }));
  return (
    <div class="update-check" style={{ display: "flex", "flex-direction": "column", "align-items": "center" }} title="Updates are checked each time Settings opens">
      <Icon name="update" size={14} />
    </div>
  );
}

// A control that shows what the user chose and goes back to the stored value
// when a write fails or the stored value changes elsewhere.
function useFollowed<T>(stored: () => T) {
  const [value, setValue] = createSignal<T>(stored());
  createEffect(on(stored, (v) => void setValue(() => v), { defer: true }));
  return [value, setValue] as const;
}

// The sign-in card stands centred on the screen's own background; the
// registration card keeps the plain section frame.
const signInSection = { ...styles.section, "align-items": "center", background: "transparent", border: "none" };

export function SettingsScreen() {
  const ui = useUi();
  const { systemInfo } = useSystemInfo();
  const [location, setLocation] = useFollowed(ui.renderLocation);
  const [worker, setWorker] = useFollowed(ui.renderWorker);
  const [autoDownload, setAutoDownload] = useFollowed(ui.autoDownloadImages);
  const [registering, setRegistering] = createSignal(false);
  const row = (label: string, control: () => unknown) => (
    <div style={styles.unit_small} class="settings-row">
      <h5 style={{ flex: 1 }}>{label}</h5>
      <div style={{ width: "9em" }}>{control() as never}</div>
    </div>
  );
  return (
    <div class="settings-screen scrollbar" style={{ display: "flex", "flex-direction": "column", "justify-content": "space-between", width: "100%", height: "100%", "overflow-y": "auto", "overflow-x": "hidden" }}>
      <UpdateCheck />
      <RefreshModelsControl />
      <div style={{ position: "relative", display: "flex", "flex-direction": "column", "align-items": "flex-start", flex: 1 }}>
        <div style={mergeStyles(styles.unit, styles.unit_bg, { position: "relative", "flex-direction": "column", "align-items": "flex-start", flex: 1, padding: "1.618em", width: "100%", "box-sizing": "border-box" })}>
          <Show when={!ui.me()}>
            <section style={registering() ? styles.section : signInSection} aria-label="Account">
              <Show when={registering()} fallback={<SignInCard onRegister={() => setRegistering(true)} />}>
                <RegisterCard finished={() => setRegistering(false)} />
                <p class="login-note" style={{ "margin-top": "0.8em" }}>Already have an account?{" "}
                  <Button onClick={() => setRegistering(false)}>Login QIRO</Button></p>
              </Show>
            </section>
          </Show>
          <section style={styles.section} aria-label="Network Settings">
            <h2>Network Settings</h2>
            {row("Your Default Render Location", () => (
              <select class="select" aria-label="Your Default Render Location" value={location()} onChange={async (e) => {
                const v = e.currentTarget.value as RenderLocation;
                setLocation(v);
                if (!(await ui.handleUpdateRenderLocation(v))) setLocation(ui.renderLocation());
              }}>
                <For each={renderLocationOptions}>{(o) => <option value={o} selected={o === location()}>{o}</option>}</For>
              </select>
            ))}
            {row("QIRO Network Rendering on this GPU", () => (
              <input type="checkbox" id="serverRenderWorker" aria-label="QIRO Network Rendering on this GPU" style={styles.unit_input} checked={worker()} onChange={async (e) => {
                const v = e.currentTarget.checked;
                setWorker(v);
                if (!(await ui.handleUpdateRenderWorker(v))) setWorker(ui.renderWorker());
              }} />
            ))}
            {row("Auto Download Image from Network Render", () => (
              <input type="checkbox" id="autoDownloadImages" aria-label="Auto Download Image from Network Render" style={styles.unit_input} checked={autoDownload()} onChange={async (e) => {
                const v = e.currentTarget.checked;
                setAutoDownload(v);
                if (!(await ui.handleUpdateAutoDownloadImages(v))) setAutoDownload(ui.autoDownloadImages());
              }} />
            ))}
          </section>
          <section style={styles.section} aria-label="Python Diffusers & Transformers">
            <h2>Python Diffusers &amp; Transformers</h2>
            <div style={styles.unit_small}>
              <Button icon style={{ "border-radius": "0.4em", "font-size": "0.618em" }} onClick={() => void NativeClient.Files.resetVenv().then((a) => console.log("reset_venv", a), (e) => { console.error("reset_venv", e); if (typeof e === "string" && /is not available in this build/.test(e)) ui.setError(e); })}>
                Reinstall Python Env
              </Button>
            </div>
          </section>
          <Show when={ui.me()}>
            {(me) => (
              <div style={mergeStyles(styles.border, { display: "flex", "flex-direction": "column", "align-items": "flex-start", padding: "1em", margin: "0 0 1em 0" })}>
                <h2>{me().display_name}</h2>
                <span class="account-email">{me().email}</span>
                {/* The page is only ever given the masked key, so that is what
                    shows and what the button copies. */}
                <Button icon class="account-key" style={{ "border-radius": "0.4em", "font-size": "0.618em" }} onClick={() => void copyToClipboard(ui.qiroSettings().tovanel_settings.api_key).catch((e) => ui.setError(String(e)))}>
                  {`API KEY: ${shortenMiddle(ui.qiroSettings().tovanel_settings.api_key)} `}<Icon name="copy" size={10} />
                </Button>
                <Button onClick={() => void ui.handleLogout()}>Logout</Button>
              </div>
            )}
          </Show>
          <div class="machine-block" style={mergeStyles(styles.unit, styles.unit_bg, { position: "relative", "flex-direction": "column", "align-items": "flex-start", padding: "1.618em", width: "100%", "box-sizing": "border-box" })}>
            <Show when={systemInfo()}>
              {(info) => (
                <>
                  <span>{`This Machine ID: ${info().machine_id}`}</span>
                  <Button icon style={{ "border-radius": "0.4em", "font-size": "0.618em" }} aria-label="Copy machine ID" onClick={() => void copyToClipboard(info().machine_id).catch((e) => ui.setError(String(e)))}>
                    {`${shortenMiddle(info().machine_id)} `}<Icon name="copy" size={10} />
                  </Button>
                </>
              )}
            </Show>
          </div>
        </div>
      </div>
    </div>
  );
}
