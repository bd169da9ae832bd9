// The way into the web-service commands: every result is checked for safe
// numbers and every failure becomes an ApiError. The account session is kept
// here; until the cloud screens exist the page runs signed out.
import { invokeCommand } from "../bridge/transport";
import { ApiError, assertSafeNumbers, toApiError } from "../foundation/apiError";

export interface SessionState {
  generation: number;
  environment: string;
  status: "signed-out" | "signed-in";
  userId: string | null;
}

let session: SessionState = { generation: 0, environment: "desktop", status: "signed-out", userId: null };
const subscribers = new Set<(s: SessionState) => void>();

export function subscribeSession(fn: (s: SessionState) => void): () => void {
  subscribers.add(fn);
  fn(session);
  return () => subscribers.delete(fn);
}

export function currentSession(): SessionState {
  return session;
}

export function publishSession(next: SessionState): void {
  session = next;
  for (const fn of subscribers) fn(session);
}

const notAvailable = /is not available in this build/;

export async function gatewayInvoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  let answer: unknown;
  try {
    answer = await invokeCommand(name, args);
  } catch (e) {
    const err = toApiError(e, "boundary");
    // A command this build does not carry is reported as such, not as a
    // failure of the web service.
    if (err.kind === "boundary" && notAvailable.test(err.message)) throw new ApiError("unsupported", err.message);
    throw err;
  }
  assertSafeNumbers(answer);
  return answer as T;
}
