// Helpers for the Vitest files of the stores that follow the session.
import type { SessionState } from "../state/gateway";

// Lets promise callbacks and zero-delay timers queued so far run.
export const flush = () => new Promise((r) => setTimeout(r, 0));

// A session source the test drives: `set` merges a change and tells every
// subscriber, which also hears the current state as it subscribes.
export function sessions(initial: SessionState) {
  let s = initial;
  const fns = new Set<(s: SessionState) => void>();
  return {
    current: () => s,
    subscribe(fn: (s: SessionState) => void) {
      fns.add(fn);
      fn(s);
      return () => fns.delete(fn);
    },
    set(next: Partial<SessionState>) {
      s = { ...s, ...next };
      for (const fn of [...fns]) fn(s);
    },
  };
}

// A desktop session signed in as `user`.
export const signedIn = (user = "u1", generation = 1): SessionState => ({
  generation,
  environment: "desktop",
  status: "signed-in",
  userId: user,
  user: { id: user, display_name: user },
});
