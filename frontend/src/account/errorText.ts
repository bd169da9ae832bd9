// The one-line failure texts of the sign-in and registration cards.
import { toApiError } from "../foundation/apiError";

const webPage = /<\s*(!doctype|html|head|body|title|h1)\b/i;

// "Sign-in failed (HTTP 401): detail", or none for a stale failure.
export function signInErrorText(failure: unknown, prefix: string): string | null {
  const err = toApiError(failure);
  if (err.kind === "stale") return null;
  const head = err.status != null ? `${prefix} (HTTP ${err.status})` : prefix;
  let detail = err.message.trim();
  try {
    const parsed: unknown = JSON.parse(detail);
    if (typeof parsed === "string") {
      detail = parsed;
    } else {
      const record = (typeof parsed === "object" && parsed !== null ? parsed : {}) as Record<string, unknown>;
      const found = ["message", "detail", "error"].map((k) => record[k]).find((v) => typeof v === "string");
      detail = (found as string | undefined) ?? "The server returned an unexpected response.";
    }
  } catch {
    // Not JSON: the text as it is.
  }
  if (webPage.test(detail)) detail = "The server returned a web page instead of an API response. Please contact support.";
  else if (err.kind === "json") detail = "The server returned an unexpected response. Please try again.";
  else if (err.kind === "network") detail = "Could not reach the API. Check your connection and try again.";
  detail = detail.replace(/\s+/g, " ").trim().slice(0, 300);
  return detail === "" ? `${head}. Please try again.` : `${head}: ${detail}`;
}

// "Registration failed (HTTP 409): message" for the registration card.
export function registerErrorText(failure: unknown, created: boolean): string | null {
  const err = toApiError(failure);
  if (err.kind === "stale") return null;
  const head = (created ? "Account created, but sign-in failed" : "Registration failed") +
    (err.status != null ? ` (HTTP ${err.status})` : "");
  const message = err.message.trim();
  return `${head}: ${message === "" ? "Please try again." : message}`;
}
