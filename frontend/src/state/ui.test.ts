import { createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, type Transport } from "../bridge/transport";
import { gatewayInvoke, resetSessionForTests } from "./gateway";
import type { QiroSettings } from "./settingsRecord";
import { createUi } from "./ui";

// A transport that keeps one settings record, as the native side does.
function settingsHost(initial: QiroSettings, failUpdate = false) {
  let stored = structuredClone(initial);
  const calls: string[] = [];
  const transport: Transport = {
    async invoke(name, args) {
      calls.push(name);
      await Promise.resolve();
      if (name === "get_qiro_settings") return structuredClone(stored);
      if (name === "update_qiro_settings") {
        if (failUpdate) throw "update failed: disk full";
        stored = structuredClone(args.newSettings as QiroSettings);
        return null;
      }
      throw `${name} is not available in this build`;
    },
    fileUrl: (p) => p,
  };
  return { transport, calls, stored: () => stored };
}

const record: QiroSettings = {
  render_location: "Local", serve_render_worker: false, num_previews: 2, auto_download_images: true,
  tovanel_settings: { username: "u", password: "", api_key: "secret-api-key-123" }, status: "READY", serve_nr_comfy: false, comfy_url: "http://127.0.0.1:8188",
};

describe("the shared store", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Each step: advance the fake clock by `after` ms, then call setError
  // with `set` (when given), then the banner holds `shows`.
  const bannerCases: { name: string; steps: { after: number; set?: string; shows: string }[] }[] = [
    {
      name: "a newer text shows for its own 20 seconds",
      steps: [
        { after: 0, set: "first", shows: "first" },
        { after: 10_000, set: "second", shows: "second" },
        { after: 10_000, shows: "second" },
        { after: 9_999, shows: "second" },
        { after: 1, shows: "" },
      ],
    },
    {
      // What each Generate press does: clear the banner, then show the
      // failure. The first press's timer must not clear the second's text.
      name: "clearing before each new text, as Generate does",
      steps: [
        { after: 0, set: "", shows: "" },
        { after: 0, set: "invalid args", shows: "invalid args" },
        { after: 18_000, set: "", shows: "" },
        { after: 0, set: "Could not reach the QIRO host", shows: "Could not reach the QIRO host" },
        { after: 2_001, shows: "Could not reach the QIRO host" },
        { after: 17_998, shows: "Could not reach the QIRO host" },
        { after: 1, shows: "" },
      ],
    },
    {
      name: "a text closed by hand and a later text",
      steps: [
        { after: 0, set: "first", shows: "first" },
        { after: 5_000, set: "", shows: "" },
        { after: 10_000, set: "second", shows: "second" },
        { after: 19_999, shows: "second" },
        { after: 1, shows: "" },
      ],
    },
    {
      name: "the same text again restarts its time",
      steps: [
        { after: 0, set: "again", shows: "again" },
        { after: 15_000, set: "again", shows: "again" },
        { after: 19_999, shows: "again" },
        { after: 1, shows: "" },
      ],
    },
  ];
  for (const { name, steps } of bannerCases) {
    it(`error banner: ${name}`, () => {
      createRoot((dispose) => {
        setTransport(settingsHost(record).transport);
        const ui = createUi();
        steps.forEach((step, i) => {
          vi.advanceTimersByTime(step.after);
          if (step.set !== undefined) ui.setError(step.set);
          expect(ui.error(), `step ${i}`).toBe(step.shows);
        });
        dispose();
      });
    });
  }

  it("writes one field at a time, never sends the key back and masks it in the mirror", async () => {
    vi.useRealTimers();
    const host = settingsHost(record);
    setTransport(host.transport);
    await createRoot(async (dispose) => {
      const ui = createUi();
      const a = ui.handleUpdateRenderLocation("Network");
      const b = ui.handleUpdateRenderWorker(true);
      expect(ui.renderLocation()).toBe("Network");
      expect(await a).toBe(true);
      expect(await b).toBe(true);
      expect(host.stored()).toMatchObject({ render_location: "Network", serve_render_worker: true, status: "READY" });
      expect(host.stored().tovanel_settings.api_key).toBe("");
      expect(host.calls.filter((c) => c === "update_qiro_settings")).toHaveLength(2);
      await ui.handleGetQiroSettings();
      expect(JSON.stringify(ui.qiroSettings())).not.toContain("secret-api-key-123");
      dispose();
    });
  });

  it("puts the render location back and shows the error when the write fails", async () => {
    vi.useRealTimers();
    setTransport(settingsHost(record, true).transport);
    await createRoot(async (dispose) => {
      const ui = createUi();
      await ui.handleGetQiroSettings();
      expect(await ui.handleUpdateRenderLocation("Network")).toBe(false);
      expect(ui.renderLocation()).toBe("Local");
      expect(ui.error()).toBe("update failed: disk full");
      dispose();
    });
  });
});

// A transport that answers the image commands from a table of files.
function imageHost(files: Record<string, { record?: Record<string, unknown>; size?: { width: number; height: number } }>): Transport {
  return {
    async invoke(name, args) {
      const file = files[(args.path ?? args.input) as string];
      if (name === "png_load_metadata") {
        if (!file?.record) throw "no metadata";
        return file.record;
      }
      if (name === "get_image_metadata") {
        if (!file?.size) throw "no metadata";
        return file.size;
      }
      throw `${name} is not available in this build`;
    },
    fileUrl: (p) => p,
  };
}

describe("loading a render into the Generate screen", () => {
  it("applies the file's record, keeps its path and takes the file's pixel size", async () => {
    setTransport(imageHost({ "/r/cat.png": { record: { id: "9", pos: "a cat", width: 512, height: 512, pipeline: "DDIM", img2imgstrength: 0.4 }, size: { width: 640, height: 480 } } }));
    await createRoot(async (dispose) => {
      const ui = createUi();
      ui.setWorkPanel(2);
      ui.setGenerate({ eta: 0.7, img2img: "/old.png" });
      await ui.handleLoadRender("/r/cat.png");
      expect(ui.workPanel()).toBe(0);
      expect(ui.generate).toMatchObject({ pos: "a cat", filename: "/r/cat.png", width: 640, height: 480, pipeline: "SDXL", scheduler: "DDIM", eta: 0, img2img: "" });
      expect(ui.generate.id).toBeUndefined();
      dispose();
    });
  });

  it("a file without a record resets the form around it and stays on the panel", async () => {
    setTransport(imageHost({ "/r/plain.png": { size: { width: 40, height: 30 } } }));
    await createRoot(async (dispose) => {
      const ui = createUi();
      ui.setWorkPanel(2);
      ui.setGenerate({ pos: "edited", steps: 77 });
      await ui.handleLoadRender("/r/plain.png");
      expect(ui.workPanel()).toBe(2);
      expect(ui.generate).toMatchObject({ pos: "", steps: 9, filename: "/r/plain.png", width: 40, height: 30 });
      dispose();
    });
  });

  it("a pipeline switch takes its first model of the record's bit depth", () => {
    setTransport(imageHost({}));
    createRoot((dispose) => {
      const ui = createUi();
      ui.setGenerate({ bitdepth: 32 });
      ui.selectCatalogPipeline("SDXL");
      expect(ui.generate).toMatchObject({ pipeline: "SDXL", bitdepth: 32, reponame: "stoiqo/newrealityxlAllInOne_Newreality40" });
      ui.setGenerate({ steps: 12 });
      ui.selectCatalogPipeline("NO_SUCH_PIPELINE");
      expect(ui.generate).toMatchObject({ pipeline: "NO_SUCH_PIPELINE", reponame: "", repofiles: [], steps: 12 });
      dispose();
    });
  });
});

// A web service of one account behind the account commands; each update
// waits until the test lets it answer.
function accountHost(failUpdate?: string) {
  let enabled = false;
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const pending: (() => void)[] = [];
  const user = () => ({ id: "u1", display_name: "Ada", nel_cloud: { enabled }, credits: { available: 3, reserved: 0 } });
  const transport: Transport = {
    async invoke(name, args) {
      calls.push({ name, args });
      if (name === "api_get_me") return user();
      if (name === "api_update_me") {
        await new Promise<void>((r) => pending.push(r));
        if (failUpdate) throw failUpdate;
        enabled = ((args.input as { nel_cloud: { enabled: boolean } }).nel_cloud).enabled;
        return user();
      }
      if (name === "get_qiro_settings") return structuredClone(record);
      if (name === "api_logout") return null;
      throw `${name} is not available in this build`;
    },
    fileUrl: (p) => p,
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const answer = async () => {
    for (let i = 0; i < 100 && pending.length === 0; i++) await settle();
    pending.shift()?.();
    await settle();
  };
  return { transport, calls, answer, updates: () => calls.filter((c) => c.name === "api_update_me") };
}

describe("the cloud-serving switch", () => {
  beforeEach(() => resetSessionForTests());

  it("sends one change at a time and follows the account the service answers", async () => {
    const host = accountHost();
    setTransport(host.transport);
    await createRoot(async (dispose) => {
      const ui = createUi();
      // Nobody signed in: nothing is sent.
      await ui.handleUpdateMe({ enabled: true });
      expect(host.updates()).toHaveLength(0);

      await ui.handleGetQiroSettings();
      await ui.handleGetMe();
      expect(ui.me()?.id).toBe("u1");
      expect(ui.nelCloudEnabled()).toBe(false);
      const first = ui.handleUpdateMe({ enabled: true });
      expect(ui.nelCloudUpdating()).toBe(true);
      // A second click while the first runs is ignored.
      await ui.handleUpdateMe({ enabled: false });
      await host.answer();
      await first;
      expect(host.updates().map((c) => c.args)).toEqual([{ input: { nel_cloud: { enabled: true } } }]);
      expect(ui.nelCloudUpdating()).toBe(false);
      expect(ui.nelCloudEnabled()).toBe(true);
      expect(ui.error()).toBe("");
      dispose();
    });
  });

  it("shows a refused change on the banner and keeps the account's state", async () => {
    const host = accountHost("invalid args `input` for command `api_update_me`: refused");
    setTransport(host.transport);
    await createRoot(async (dispose) => {
      const ui = createUi();
      await ui.handleGetQiroSettings();
      await ui.handleGetMe();
      const change = ui.handleUpdateMe({ enabled: true });
      await host.answer();
      await change;
      expect(ui.error()).toBe("invalid args `input` for command `api_update_me`: refused");
      expect(ui.nelCloudEnabled()).toBe(false);
      expect(ui.nelCloudUpdating()).toBe(false);
      dispose();
    });
  });

  it("a sign-out while a change runs frees the switch and shows nothing of the old session", async () => {
    const host = accountHost();
    setTransport(host.transport);
    await createRoot(async (dispose) => {
      const ui = createUi();
      await ui.handleGetQiroSettings();
      await ui.handleGetMe();
      const change = ui.handleUpdateMe({ enabled: true });
      await gatewayInvoke("api_logout").catch(() => {});
      expect(ui.me()).toBeNull();
      expect(ui.nelCloudUpdating()).toBe(false);
      await host.answer();
      await change;
      expect(ui.error()).toBe("");
      expect(ui.nelCloudUpdating()).toBe(false);
      dispose();
    });
  });
});
