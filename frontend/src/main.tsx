import { render } from "solid-js/web";
import { BUILTIN_MODEL_CATALOG } from "./catalog/builtin";
import { validateModelCatalog } from "./catalog/catalog";
import { invokeCommand } from "./bridge/transport";
import { RootLayout } from "./layout/RootLayout";
import { UiProvider } from "./state/ui";
import "./style.css";

// The built-in catalogue must pass the same checks as a fetched one.
validateModelCatalog(BUILTIN_MODEL_CATALOG);

const root = document.getElementById("root");
if (root) {
  render(
    () => (
      <UiProvider>
        <RootLayout />
      </UiProvider>
    ),
    root,
  );
}

// The page's own title bar: the shell's window commands; a failure shows in
// the console (a browser has no window to move).
for (const [id, command] of [
  ["titlebar-minimize", "plugin:window|minimize"],
  ["titlebar-maximize", "plugin:window|toggle_maximize"],
  ["titlebar-close", "plugin:window|close"],
] as const) {
  document.getElementById(id)?.addEventListener("click", () => {
    invokeCommand(command).catch((e) => console.error(command, e));
  });
}
