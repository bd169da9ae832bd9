import { render } from "solid-js/web";
import { BUILTIN_MODEL_CATALOG } from "./catalog/builtin";
import { validateModelCatalog } from "./catalog/catalog";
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

