// Links of the program's own scheme ("qiro://model/owner/name") reach the
// page from the shell: the link the program was started with, and every link
// a later start hands over while the window is open.
import { invokeCommand, transport } from "./transport";

export const deepLinkEvent = "deep-link://new-url";

// Repository ids as the model hub writes them: owner and name of letters,
// digits, ".", "_" and "-".
const repoId = /^[A-Za-z0-9._-]+\/[A-Za-z0-9._-]+$/;

// The repository a list of links opens in the Model Manager: the first link
// only, with "qiro://model/" in front; "" when it names none. Undefined for
// anything else (another route, or an id that is not a repository id), which
// the page ignores.
export function modelRepoOfLinks(urls: unknown): string | undefined {
  if (!Array.isArray(urls) || typeof urls[0] !== "string") return undefined;
  const rest = urls[0].replace("qiro://", "");
  if (!rest.startsWith("model/")) return undefined;
  const repo = rest.slice("model/".length);
  return repo === "" || repoId.test(repo) ? repo : undefined;
}

// Listens for links and asks once for the link the program was started with;
// each list of links goes to `onUrls`, failures to `onError`. Returns the
// function that stops listening. A page without the shell gets no links.
export function attachDeepLinks(onUrls: (urls: string[]) => void, onError: (text: string) => void): () => void {
  let stop: (() => void) | undefined;
  let gone = false;
  const t = transport();
  if (!t.listen) return () => {};
  t.listen(deepLinkEvent, (payload) => {
    if (Array.isArray(payload)) onUrls(payload as string[]);
  }).then(
    (unlisten) => (gone ? unlisten() : (stop = unlisten)),
    (e) => onError(String(e)),
  );
  invokeCommand<string[] | null>("plugin:deep-link|get_current").then(
    (urls) => {
      if (Array.isArray(urls) && urls.length > 0) onUrls(urls);
    },
    (e) => onError(String(e)),
  );
  return () => {
    gone = true;
    stop?.();
  };
}
