import { afterEach, describe, expect, it } from "vitest";
import { attachDeepLinks, modelRepoOfLinks } from "./deepLinks";
import { httpTransport, setTransport, shellTransport } from "./transport";

describe("deep links", () => {
  afterEach(() => setTransport(httpTransport("http://127.0.0.1:1")));

  it.each([
    [["qiro://model/owner/name"], "owner/name"],
    [["qiro://model/Org-1/model_v2.5"], "Org-1/model_v2.5"],
    [["qiro://model/"], ""],
    [["qiro://model/a/b", "qiro://model/c/d"], "a/b"],
    [["qiro://other/thing"], undefined],
    [["qiro://model/owner"], undefined],
    [["qiro://model/owner/name/extra"], undefined],
    [["qiro://model/../../etc"], undefined],
    [["qiro://model/owner/na me"], undefined],
    [["qiro://model/owner/name?x=1"], undefined],
    [[], undefined],
    ["qiro://model/a/b", undefined],
  ])("%j opens %j", (urls, repo) => {
    expect(modelRepoOfLinks(urls)).toBe(repo);
  });

  it("takes the start link and later links from the shell, and none without it", async () => {
    const handlers = new Map<string, (payload: unknown) => void>();
    let unlistened = false;
    setTransport(
      shellTransport({
        invoke: async (name) => (name === "plugin:deep-link|get_current" ? ["qiro://model/first/start"] : null),
        convertFileSrc: (p) => p,
        listen: async (event, handler) => {
          handlers.set(event, handler);
          return () => (unlistened = true);
        },
      }),
    );
    const got: string[][] = [];
    const errors: string[] = [];
    const stop = attachDeepLinks((urls) => got.push(urls), (e) => errors.push(e));
    await new Promise((r) => setTimeout(r, 0));
    handlers.get("deep-link://new-url")!(["qiro://model/owner/name"]);
    handlers.get("deep-link://new-url")!("not a list");
    expect(got).toEqual([["qiro://model/first/start"], ["qiro://model/owner/name"]]);
    stop();
    expect(unlistened).toBe(true);
    expect(errors).toEqual([]);

    setTransport(httpTransport("http://127.0.0.1:1", (async () => new Response("null")) as unknown as typeof fetch));
    const none: string[][] = [];
    attachDeepLinks((urls) => none.push(urls), (e) => errors.push(e));
    await new Promise((r) => setTimeout(r, 0));
    expect(none).toEqual([]);
    expect(errors).toEqual([]);
  });
});
