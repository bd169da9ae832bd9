// The signed-in account beyond sign-in: the cloud-serving switch (status bar
// and Network settings) and the credit section of the Network settings
// panel, with the transfer of credits to another user.
import { createSignal, Show } from "solid-js";
import { Button } from "../foundation/Button";
import { errorText } from "../foundation/apiError";
import { styles } from "../foundation/styles";
import { useUi } from "../state/ui";
import { CloudApi } from "./cloudApi";
import { formatCredits } from "./credits";

// `panel` draws it in the bars' panel style; `credits` shows the balance.
export function CloudServingToggle(props: { panel?: boolean; credits?: boolean }) {
  const ui = useUi();
  return (
    <Show when={ui.me()}>
      {(me) => (
        <Button
          panel={props.panel}
          class="cloud-serving-toggle"
          active={ui.nelCloudEnabled()}
          aria-pressed={ui.nelCloudEnabled()}
          aria-label="Enable Nel Cloud"
          title={ui.nelCloudEnabled() ? "Disable Nel Cloud" : "Enable Nel Cloud"}
          disabled={ui.nelCloudUpdating()}
          style={{ "white-space": "nowrap", margin: 0 }}
          onClick={() => void ui.handleUpdateMe({ enabled: !ui.nelCloudEnabled() })}
        >
          {props.credits && me().credits ? `Nel Cloud ${formatCredits(me().credits!.available)}` : "Nel Cloud"}
        </Button>
      )}
    </Show>
  );
}

export function CloudAccountSection() {
  const ui = useUi();
  const [transferOpen, setTransferOpen] = createSignal(false);
  // NaN once the field is emptied: sent as it is, the command refuses it.
  const [amount, setAmount] = createSignal(0);
  const [email, setEmail] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const send = async () => {
    setBusy(true);
    try {
      // As entered: the web service decides what it accepts.
      await CloudApi.User.apiTransferCredit({ amount: amount(), email: email() });
      setAmount(0);
    } catch (e) {
      ui.setError(errorText(e));
    } finally {
      setBusy(false);
      setTransferOpen(false);
    }
  };
  return (
    <div class="cloud-account" style={{ display: "flex", "flex-direction": "column", "align-items": "flex-start", gap: "0.6em" }}>
      <CloudServingToggle />
      <Show when={ui.me()}>
        {(me) => (
          <>
            <p class="credits-available" style={{ margin: 0, "font-weight": "bold" }}>
              {`Credits Available: ${formatCredits(me().credits?.available ?? 0)}`}
            </p>
            <Button aria-expanded={transferOpen()} onClick={() => setTransferOpen((o) => !o)}>Transfer Credit</Button>
          </>
        )}
      </Show>
      <Show when={ui.me() && transferOpen()}>
        <div class="transfer-row" style={{ display: "flex", gap: "0.6em", "align-items": "center" }}>
          <input
            type="number"
            style={styles.unit_input}
            placeholder="Amount to Transfer"
            aria-label="Amount to Transfer"
            value={Number.isNaN(amount()) ? "" : amount()}
            onInput={(e) => setAmount(parseFloat(e.currentTarget.value))}
          />
          <input
            type="email"
            style={{ width: "14em" }}
            placeholder="Email to send credit to"
            aria-label="Email to send credit to"
            value={email()}
            onInput={(e) => setEmail(e.currentTarget.value)}
          />
          <Button disabled={busy()} aria-busy={busy()} onClick={() => void send()}>Send</Button>
        </div>
      </Show>
    </div>
  );
}
