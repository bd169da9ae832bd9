// The front end's error value for web-service operations and boundary checks,
// and the normalisation of whatever a rejected command hands back.

export const apiErrorKinds = [
  "configuration",
  "network",
  "json",
  "io",
  "http",
  "boundary",
  "initialization",
  "unsupported",
  "stale",
] as const;

export type ApiErrorKind = (typeof apiErrorKinds)[number];

export class ApiError extends Error {
  readonly kind: ApiErrorKind;
  readonly status: number | null;

  constructor(kind: ApiErrorKind, message: string, status: number | null = null) {
    super(message);
    this.name = "ApiError";
    this.kind = kind;
    this.status = status;
  }

  toJSON() {
    return { kind: this.kind, status: this.status, message: this.message };
  }
}

export function isApiErrorKind(value: unknown): value is ApiErrorKind {
  return typeof value === "string" && (apiErrorKinds as readonly string[]).includes(value);
}

function isErrorRecord(value: unknown): value is { kind: ApiErrorKind; status: number | null; message: string } {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  if (!("kind" in v) || !("status" in v) || !("message" in v)) return false;
  if (!isApiErrorKind(v.kind) || typeof v.message !== "string") return false;
  return v.status === null || (typeof v.status === "number" && Number.isInteger(v.status));
}

// Any caught value becomes an ApiError. A text is tried as JSON first, so a
// native command that answers the error record as text is recognised.
export function toApiError(value: unknown, fallbackKind: ApiErrorKind = "boundary"): ApiError {
  if (value instanceof ApiError) return value;
  if (typeof value === "string") {
    let parsed: unknown;
    try {
      parsed = JSON.parse(value);
    } catch {
      return new ApiError(fallbackKind, value);
    }
    return toApiError(parsed, fallbackKind);
  }
  if (isErrorRecord(value)) return new ApiError(value.kind, value.message, value.status);
  const message = value instanceof Error ? value.message : "API request failed";
  return new ApiError(fallbackKind, message);
}

const maxSafe = 9007199254740991;

// Throws the boundary error for big integers, non-finite numbers and integers
// outside the range JavaScript represents exactly, anywhere inside the value.
export function assertSafeNumbers(value: unknown): void {
  const fail = () => {
    throw new ApiError("boundary", "API numbers must be finite and integers must be JavaScript-safe");
  };
  const walk = (v: unknown) => {
    if (typeof v === "bigint") fail();
    if (typeof v === "number") {
      if (!Number.isFinite(v)) fail();
      if (Number.isInteger(v) && Math.abs(v) > maxSafe) fail();
      return;
    }
    if (Array.isArray(v)) {
      for (const item of v) walk(item);
      return;
    }
    if (typeof v === "object" && v !== null) {
      for (const item of Object.values(v)) walk(item);
    }
  };
  walk(value);
}

// The text a screen shows for a failure: the text itself, or an error's message.
export function errorText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  return String(value);
}

// A failure as the user reads it in the banner, naming what did not work:
// "Could not <what>: <message>". A failure given as its message text is
// taken as it is; the empty text (no failure) stays empty.
export function couldNot(what: string, failure: unknown): string {
  const message = typeof failure === "string" ? failure : toApiError(failure).message;
  return message === "" ? "" : `Could not ${what}: ${message}`;
}
