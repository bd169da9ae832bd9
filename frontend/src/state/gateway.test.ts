import { beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge/transport";
import { currentSession, gatewayInvoke, messages, resetSessionForTests, subscribeSession, type SessionState } from "./gateway";

const ada = { id: "u7", display_name: "Ada", email: "ada@example.com", credits: { available: 1, reserved: 0 } };
const refused = JSON.stringify({ kind: "http", status: 401, message: "Unauthorized" });

// A native side with one account: a stored key after a sign-in.
function account() {
  let key = "";
  const calls: string[] = [];
  let meAnswer: () => unknown = () => {
    if (!key) throw refused;
    return ada;
  };
  setTransport({
    async invoke(name, args) {
      calls.push(name);
      await Promise.resolve();
      if (name === "api_login") {
        const input = args.input as { password: string };
        if (input.password !== "pw") throw JSON.stringify({ kind: "http", status: 401, message: '"Invalid email or password"' });
        key = "k";
        return null;
      }
      if (name === "api_get_me") return meAnswer();
      if (name === "api_logout") {
        key = "";
        return null;
      }
      if (name === "my_farms") throw refused;
      throw `${name} is not available in this build`;
    },
    fileUrl: (p) => p,
  });
  return { calls, setMe: (fn: () => unknown) => (meAnswer = fn) };
}

describe("account session", () => {
  let seen: SessionState[];
  beforeEach(() => {
    resetSessionForTests();
    seen = [];
    subscribeSession((s) => seen.push(s));
  });

  it("asks the native side once at start, then answers 401 itself", async () => {
    const host = account();
    await expect(gatewayInvoke("api_get_me")).rejects.toMatchObject({ kind: "http", status: 401 });
    expect(currentSession()).toMatchObject({ status: "signed-out", generation: 1 });
    expect(currentSession().message).toBeUndefined();
    await expect(gatewayInvoke("api_get_me")).rejects.toMatchObject({ message: messages.signIn, status: 401 });
    expect(host.calls).toEqual(["api_get_me"]);
  });

  it("signs in (two generations later), and a 401 from any call ends the session with its reason", async () => {
    account();
    const before = currentSession().generation;
    await expect(gatewayInvoke("api_login", { input: { email: "a", password: "nope" } })).rejects.toMatchObject({ status: 401 });
    expect(currentSession().status).toBe("signed-out");
    await gatewayInvoke("api_login", { input: { email: "a", password: "pw" } });
    expect(currentSession()).toMatchObject({ status: "signed-in", userId: "u7" });
    expect(currentSession().generation).toBe(before + 4);
    await expect(gatewayInvoke("my_farms")).rejects.toMatchObject({ status: 401 });
    expect(currentSession()).toMatchObject({ status: "signed-out", message: messages.rejected });
  });

  it("a changed or refused account check ends the session; sign-out always signs out", async () => {
    const host = account();
    await gatewayInvoke("api_login", { input: { email: "a", password: "pw" } });
    host.setMe(() => ({ ...ada, id: "someone-else" }));
    await expect(gatewayInvoke("api_get_me")).rejects.toMatchObject({ kind: "boundary" });
    expect(currentSession()).toMatchObject({ status: "signed-out", message: messages.changed });

    host.setMe(() => ada);
    await gatewayInvoke("api_login", { input: { email: "a", password: "pw" } });
    host.setMe(() => {
      throw refused;
    });
    await expect(gatewayInvoke("api_get_me")).rejects.toMatchObject({ status: 401 });
    expect(currentSession()).toMatchObject({ status: "signed-out", message: messages.notVerified });

    host.setMe(() => ada);
    await gatewayInvoke("api_login", { input: { email: "a", password: "pw" } });
    await gatewayInvoke("api_logout");
    expect(currentSession()).toMatchObject({ status: "signed-out", userId: null });
    expect(seen.some((s) => s.status === "signing-in")).toBe(true);
  });

  it("of two quick sign-ins the first ends stale and the second decides", async () => {
    account();
    const first = gatewayInvoke("api_login", { input: { email: "a", password: "pw" } });
    const second = gatewayInvoke("api_login", { input: { email: "a", password: "pw" } });
    await expect(first).rejects.toMatchObject({ kind: "stale" });
    await second;
    expect(currentSession().status).toBe("signed-in");
  });
});
