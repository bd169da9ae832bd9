// Which catalogue is in use: built in, cached in local storage, or fetched
// from the web service, refreshed every five minutes while the page is seen.
import { createSignal } from "solid-js";
import { toApiError } from "../foundation/apiError";
import { gatewayInvoke, subscribeSession, type SessionState } from "../state/gateway";
import { BUILTIN_MODEL_CATALOG } from "./builtin";
import { validateModelCatalog } from "./catalog";
import type { AvailableModels } from "./types";

export const catalogStorageKey = "qiro.model-catalog.v1:native-default";
export const catalogMaxAge = 300_000;

export type CatalogOrigin = "bundled" | "cached" | "server";

export interface ModelCatalogSource {
  value: () => AvailableModels;
  source: () => CatalogOrigin;
  loading: () => boolean;
  error: () => string;
  updatedAt: () => number | undefined;
  refresh: (force?: boolean) => Promise<void>;
  dispose: () => void;
}

export interface CatalogSourceOptions {
  fetchCatalog?: () => Promise<unknown>;
  storage?: Pick<Storage, "getItem" | "setItem"> | null;
  now?: () => number;
  subscribe?: (fn: (s: SessionState) => void) => () => void;
  documentRef?: Pick<Document, "addEventListener" | "removeEventListener" | "visibilityState"> | null;
}

function defaultStorage() {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}

export function createModelCatalogSource(options: CatalogSourceOptions = {}): ModelCatalogSource {
  const fetchCatalog = options.fetchCatalog ?? (() => gatewayInvoke("model_list"));
  const storage = options.storage === undefined ? defaultStorage() : options.storage;
  const now = options.now ?? Date.now;
  const doc = options.documentRef === undefined ? (typeof document !== "undefined" ? document : null) : options.documentRef;

  const [value, setValue] = createSignal<AvailableModels>(BUILTIN_MODEL_CATALOG);
  const [source, setSource] = createSignal<CatalogOrigin>("bundled");
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal("");
  const [updatedAt, setUpdatedAt] = createSignal<number | undefined>(undefined);

  let request = 0;
  let running: Promise<void> | undefined;
  let disposed = false;
  let timer: ReturnType<typeof setInterval> | undefined;
  let lastKey: string | undefined;

  const reloadFromCache = () => {
    setValue(BUILTIN_MODEL_CATALOG);
    setSource("bundled");
    setUpdatedAt(undefined);
    try {
      const text = storage?.getItem(catalogStorageKey);
      if (!text) return;
      const cached = JSON.parse(text) as { updatedAt?: unknown; catalog?: unknown };
      if (typeof cached !== "object" || cached === null) return;
      const at = cached.updatedAt;
      if (typeof at !== "number" || !Number.isFinite(at) || at > now()) return;
      setValue(validateModelCatalog(cached.catalog));
      setSource("cached");
      setUpdatedAt(at);
    } catch {
      // An unusable cache record is ignored until a fetch overwrites it.
    }
  };

  const refresh = (force = true): Promise<void> => {
    if (disposed) return Promise.resolve();
    if (running) return running;
    const at = updatedAt();
    if (!force && at !== undefined && now() - at < catalogMaxAge) return Promise.resolve();
    setLoading(true);
    const mine = request;
    const attempt = (async () => {
      try {
        const catalog = validateModelCatalog(await fetchCatalog());
        if (mine !== request) return;
        const received = now();
        setValue(catalog);
        setSource("server");
        setUpdatedAt(received);
        setError("");
        try {
          storage?.setItem(catalogStorageKey, JSON.stringify({ updatedAt: received, catalog }));
        } catch {
          // Storage may be full or missing; the catalogue stays in memory.
        }
      } catch (e) {
        if (mine === request) setError(toApiError(e).message);
      } finally {
        if (mine === request) {
          setLoading(false);
          running = undefined;
        }
      }
    })();
    running = attempt;
    return attempt;
  };

  const unsubscribe = (options.subscribe ?? subscribeSession)((s) => {
    const key = JSON.stringify([s.generation, s.environment, s.status, s.userId]);
    if (key === lastKey) return;
    lastKey = key;
    request++;
    running = undefined;
    if (timer) clearInterval(timer);
    reloadFromCache();
    setLoading(false);
    setError("");
    void refresh(false);
    timer = setInterval(() => {
      if (doc?.visibilityState !== "hidden") void refresh(true);
    }, catalogMaxAge);
  });

  const onVisibility = () => {
    if (doc?.visibilityState !== "hidden") void refresh(false);
  };
  doc?.addEventListener("visibilitychange", onVisibility);

  return {
    value,
    source,
    loading,
    error,
    updatedAt,
    refresh,
    dispose() {
      disposed = true;
      request++;
      unsubscribe();
      if (timer) clearInterval(timer);
      doc?.removeEventListener("visibilitychange", onVisibility);
    },
  };
}
