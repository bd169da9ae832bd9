// The work panel Admin: every user of the web service with their credits,
// for an administrator. The navigation offers it only to administrators;
// the service refuses the list to anyone else.
import { createSignal, For } from "solid-js";
import { errorText } from "../foundation/apiError";
import { useInterval } from "../foundation/controls";
import { mergeStyles, styles } from "../foundation/styles";
import type { User } from "../state/gateway";
import { useUi } from "../state/ui";
import { CloudApi } from "./cloudApi";
import { availableCredits, formatCredits, totalCredits, usersByCredits } from "./credits";

export function AdminPanel() {
  const ui = useUi();
  const [users, setUsers] = createSignal<User[]>([]);
  const loadUsers = async () => {
    try {
      // No paging, sorting or search: the whole list.
      setUsers(await CloudApi.Admin.getAllUsers());
    } catch (e) {
      // The last list stays.
      ui.setError(errorText(e));
    }
  };
  // Both stop when the panel closes.
  useInterval(() => void ui.handleGetMe(), 5000);
  useInterval(() => void loadUsers(), 3300);
  return (
    <section class="admin-panel scrollbar" aria-label="Admin" style={mergeStyles(styles.section, { width: "100%", "box-sizing": "border-box", "overflow-y": "auto" })}>
      <h2>Admin</h2>
      <p class="admin-total">{`Users Total Credit ${formatCredits(totalCredits(users()))}`}</p>
      <table class="admin-users" aria-label="Users">
        <tbody>
          <For each={usersByCredits(users())}>
            {(u) => (
              <tr>
                <td>{u.display_name}</td>
                <td>{u.email ?? ""}</td>
                <td>{formatCredits(availableCredits(u))}</td>
              </tr>
            )}
          </For>
        </tbody>
      </table>
    </section>
  );
}
