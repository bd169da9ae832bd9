// The work panel NetworkRender: the maker's cloud for the signed-in user.
// The account with its credits stands at its top; clusters, workers and
// cloud GPUs come below it with the screens that manage them.
import { styles } from "../foundation/styles";
import { CloudAccountSection } from "./CloudAccount";

export function NetworkSettingsPanel() {
  return (
    <section class="network-settings scrollbar" aria-label="Network Rendering" style={{ ...styles.section, width: "100%", "box-sizing": "border-box", "overflow-y": "auto" }}>
      <h2>Tovanel Cloud</h2>
      <CloudAccountSection />
    </section>
  );
}
