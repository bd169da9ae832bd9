import { describe, expect, it } from "vitest";
import type { CommandChannel } from "../bridge/transport";
import { runUpdateCheck, type UpdateEvent, type UpdateOffer } from "./updateCheck";

const offer: UpdateOffer = { rid: 7, available: true, currentVersion: "0.12.0", version: "0.13.0", date: "2026-12-01", body: "Faster renders" };
const found = "found update 0.13.0 from 2026-12-01 with notes Faster renders";

interface Script {
  check: () => Promise<UpdateOffer | null>;
  events?: UpdateEvent[];
  install?: () => Promise<unknown>;
  restart?: () => Promise<unknown>;
}

// Runs the check against a scripted updater; returns what the banner showed
// and the commands called, in order.
async function run(script: Script) {
  const shown: string[] = [];
  const calls: string[] = [];
  await runUpdateCheck({
    show: (t) => shown.push(t),
    log: () => {},
    invoke: (async (name: string, args?: Record<string, unknown>) => {
      calls.push(name);
      if (name === "plugin:updater|check") return script.check();
      if (name === "plugin:updater|download_and_install") {
        expect(args?.rid).toBe(offer.rid);
        const channel = args?.onEvent as CommandChannel<UpdateEvent>;
        for (const e of script.events ?? []) channel.onmessage(e);
        return (script.install ?? (async () => null))();
      }
      throw new Error(`unexpected ${name}`);
    }) as never,
    restart: async () => {
      calls.push("restart");
      return (script.restart ?? (async () => null))();
    },
  });
  return { shown, calls };
}

describe("update check", () => {
  it("with no newer version shows nothing and downloads nothing", async () => {
    expect(await run({ check: async () => null })).toEqual({ shown: [], calls: ["plugin:updater|check"] });
  });

  it("tells each step of a download, then installs and restarts", async () => {
    const { shown, calls } = await run({
      check: async () => offer,
      events: [
        { event: "Started", data: { contentLength: 3000 } },
        { event: "Progress", data: { chunkLength: 1000 } },
        { event: "Progress", data: { chunkLength: 2000 } },
        { event: "Finished" },
      ],
    });
    expect(shown).toEqual([
      found,
      "started downloading 3000 bytes",
      "downloaded 1000 from 3000",
      "downloaded 3000 from 3000",
      "download finished",
      "update installed",
    ]);
    expect(calls).toEqual(["plugin:updater|check", "plugin:updater|download_and_install", "restart"]);
  });

  it("counts against a total of 0 when the server gives no size", async () => {
    const { shown } = await run({
      check: async () => offer,
      events: [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 10 } }, { event: "Finished" }],
    });
    expect(shown.slice(1, 3)).toEqual(["started downloading an unknown number of bytes", "downloaded 10 from 0"]);
  });

  it.each([
    ["the check fails", { check: () => Promise.reject("error sending request for url (https://updates.invalid)") },
      ["error sending request for url (https://updates.invalid)"], ["plugin:updater|check"]],
    ["the check fails with an error record", { check: () => Promise.reject({ kind: "network", status: null, message: "offline" }) },
      ["offline"], ["plugin:updater|check"]],
    ["the signature does not match", { check: async () => offer, install: () => Promise.reject("signature verification failed") },
      [found, "signature verification failed"], ["plugin:updater|check", "plugin:updater|download_and_install"]],
    ["the restart fails", { check: async () => offer, restart: () => Promise.reject(new Error("restart refused")) },
      [found, "update installed", "restart refused"], ["plugin:updater|check", "plugin:updater|download_and_install", "restart"]],
  ] as [string, Script, string[], string[]][])("when %s the failure is shown and nothing goes further", async (_, script, shown, calls) => {
    expect(await run(script)).toEqual({ shown, calls });
  });
});
