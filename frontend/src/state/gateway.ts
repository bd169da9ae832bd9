// The way into the web-service commands: every result is checked for safe
// numbers and every failure becomes an ApiError. The account session lives
// here: one signed-in user shared by every screen, and a generation counter
// that turns answers belonging to an earlier session into "stale" errors.
import { invokeCommand } from "../bridge/transport";
import { ApiError, assertSafeNumbers, toApiError } from "../foundation/apiError";

export interface User {
  id: string;
  display_name: string;
  email?: string;
  name?: string;
  admin?: boolean;
  nel_cloud?: { enabled: boolean };
  credits?: { available: number; reserved: number };
}

export interface SessionState {
  generation: number;
  environment: string;
  status: "signed-out" | "signing-in" | "signed-in";
  userId: string | null;
  user?: User;
  // Why the session ended, for the user.
  message?: string;
}

export const messages = {
  signIn: "Sign in to continue",
  stale: "API context changed while the request was pending",
  staleAccount: "Account settings changed while the request was pending",
  unverified: "Could not verify the signed-in account",
  unverifiedUpdate: "Could not verify the updated account",
  notVerified: "Your account could not be verified. Sign in again.",
  changed: "Your account changed. Sign in again.",
  rejected: "Your session is no longer accepted. Sign in again.",
  logoutFailed:
    "Signed out locally, but server logout failed. Any server cookie may still be active; API token revocation is not confirmed.",
} as const;

let generation = 0;
let session: SessionState = { generation: 0, environment: "desktop", status: "signed-out", userId: null };
// The native side may hold a stored account nobody has asked about yet.
let nativeSessionPossible = true;
let accountSettingsVersion = 0;
// Sign-in and sign-out bodies run one after another, in request order.
let chain: Promise<unknown> = Promise.resolve();
const subscribers = new Set<(s: SessionState) => void>();
const inFlight = new Set<AbortController>();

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
  for (const fn of [...subscribers]) fn(session);
}

function publish(status: SessionState["status"], user?: User, message?: string) {
  publishSession({ generation, environment: "desktop", status, userId: user?.id ?? null, user, message });
}

function endSession(message?: string) {
  generation++;
  for (const c of inFlight) c.abort();
  inFlight.clear();
  nativeSessionPossible = false;
  publish("signed-out", undefined, message);
}

function checkGeneration(g: number) {
  if (g !== generation) throw new ApiError("stale", messages.stale);
}

// Registers a cancellation handle for the life of one request.
export function trackAbort(controller: AbortController): () => void {
  inFlight.add(controller);
  return () => inFlight.delete(controller);
}

// Increments the generation, aborts every request and republishes.
export function invalidateApiRequests(): void {
  generation++;
  for (const c of inFlight) c.abort();
  inFlight.clear();
  publish(session.status, session.user, session.message);
}

const notAvailable = /is not available in this build/;

async function callCommand<T>(name: string, args: Record<string, unknown>, g: number): Promise<T> {
  checkGeneration(g);
  let answer: unknown;
  try {
    answer = await invokeCommand(name, args);
  } catch (e) {
    checkGeneration(g);
    const err = toApiError(e, "boundary");
    // A command this build does not carry is reported as such, not as a
    // failure of the web service.
    if (err.kind === "boundary" && notAvailable.test(err.message)) throw new ApiError("unsupported", err.message);
    throw err;
  }
  checkGeneration(g);
  assertSafeNumbers(answer);
  return answer as T;
}

function enqueue<T>(body: () => Promise<T>): Promise<T> {
  const run = chain.then(body, body);
  chain = run.catch(() => undefined);
  return run;
}

async function signIn(input: unknown): Promise<void> {
  endSession();
  const g = generation;
  publish("signing-in");
  try {
    await enqueue(async () => {
      checkGeneration(g);
      await callCommand("api_login", { input }, g);
      const user = await callCommand<User>("api_get_me", {}, g);
      if (!user || typeof user.id !== "string" || user.id === "") throw new ApiError("boundary", messages.unverified);
      generation++;
      publish("signed-in", user);
    });
  } catch (e) {
    checkGeneration(g);
    endSession();
    throw toApiError(e);
  }
}

async function getMe(): Promise<User> {
  const v = accountSettingsVersion;
  if (session.status === "signing-in" || (!session.user && !nativeSessionPossible)) {
    throw new ApiError("http", messages.signIn, 401);
  }
  const signedIn = session.user;
  const g = generation;
  let user: User;
  try {
    user = await callCommand<User>("api_get_me", {}, g);
  } catch (e) {
    const err = toApiError(e);
    if (err.kind === "http" && (err.status === 401 || err.status === 403 || err.status === 404)) {
      endSession(signedIn ? messages.notVerified : undefined);
    }
    throw err;
  }
  if (!user || typeof user.id !== "string" || user.id === "" || (signedIn && user.id !== signedIn.id)) {
    endSession(messages.changed);
    throw new ApiError("boundary", messages.unverified);
  }
  if (accountSettingsVersion !== v) throw new ApiError("stale", messages.staleAccount);
  nativeSessionPossible = false;
  publish("signed-in", user);
  return user;
}

async function signOut(): Promise<void> {
  endSession();
  const g = generation;
  await enqueue(async () => {
    try {
      await invokeCommand("api_logout");
    } catch (e) {
      const err = toApiError(e);
      if (generation === g) publish("signed-out", undefined, messages.logoutFailed);
      throw new ApiError(err.kind, messages.logoutFailed, err.status);
    }
    checkGeneration(g);
  });
}

async function updateMe(args: Record<string, unknown>): Promise<User> {
  const signedIn = session.user;
  if (session.status !== "signed-in" || !signedIn) throw new ApiError("http", messages.signIn, 401);
  const g = generation;
  accountSettingsVersion++;
  let user: User;
  try {
    user = await callCommand<User>("api_update_me", args, g);
  } finally {
    if (generation === g) accountSettingsVersion++;
  }
  if (!user || user.id !== signedIn.id) throw new ApiError("boundary", messages.unverifiedUpdate);
  publish("signed-in", user);
  return user;
}

// One web-service operation by its command name. Sign-in, the account check
// and sign-out go through the session; a 401 from anything else while a
// user is signed in ends the session.
export async function gatewayInvoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    if (name === "api_login") return (await signIn(args.input)) as T;
    if (name === "api_get_me") return (await getMe()) as T;
    if (name === "api_logout") return (await signOut()) as T;
    if (name === "api_update_me") return (await updateMe(args)) as T;
    return await callCommand<T>(name, args, generation);
  } catch (e) {
    const err = toApiError(e);
    if (err.status === 401 && session.user && name !== "api_get_me") endSession(messages.rejected);
    throw err;
  }
}

// For tests: back to a fresh page's state.
export function resetSessionForTests(): void {
  generation = 0;
  nativeSessionPossible = true;
  accountSettingsVersion = 0;
  chain = Promise.resolve();
  inFlight.clear();
  session = { generation: 0, environment: "desktop", status: "signed-out", userId: null };
}
