// The one shared store of the front end, created at start around the root
// layout and alive until the window closes.
import { batch, createContext, createSignal, onCleanup, useContext, type Accessor, type JSX, type Setter } from "solid-js";
import { createStore, reconcile, type SetStoreFunction } from "solid-js/store";
import { CloudApi } from "../cloud/cloudApi";
import { createCloudGpuCatalog, createCloudGpuQueue, type CloudGpuCatalog, type CloudGpuQueue } from "../cloud/gpus";
import { abortCloudOutput, outputSettings, referenceMode, saveCloudOutput, type CloudJob } from "../cloud/outputs";
import { catalogModelsFor, findCatalogModel } from "../catalog/catalog";
import { createModelCatalogSource, type ModelCatalogSource } from "../catalog/source";
import type { AvailableModel } from "../catalog/types";
import { errorText, toApiError } from "../foundation/apiError";
import { shortenMiddle } from "../foundation/helpers";
import { NativeClient } from "../native/client";
import { currentSession, gatewayInvoke, subscribeSession, type SessionState, type User } from "./gateway";
import { nextProject, rendersRootOf } from "./projects";
import { defaultGenerateRecord, imageSettingsRecord, type RenderRecord } from "./record";
import { defaultComfyUrl, initialSettingsMirror, type QiroSettings, type RenderLocation } from "./settingsRecord";
import { GalleryTab, WorkPanel } from "./panels";

export interface Ui {
  workPanel: Accessor<WorkPanel>;
  setWorkPanel: Setter<WorkPanel>;
  showQueue: Accessor<boolean>;
  setShowQueue: Setter<boolean>;
  showRenders: Accessor<boolean>;
  setShowRenders: Setter<boolean>;
  leftPanelWidth: Accessor<number>;
  setLeftPanelWidth: Setter<number>;
  rightPanelWidth: Accessor<number>;
  setRightPanelWidth: Setter<number>;
  bottomPanelHeight: Accessor<number>;
  generateInterfaceWide: Accessor<boolean>;
  setGenerateInterfaceWide: Setter<boolean>;
  fullScreenImage: Accessor<string>;
  setFullScreenImage: Setter<string>;
  // The error banner's text. `setError` shows a text for 20 seconds, or
  // until the next call replaces or (with the empty text) clears it.
  error: Accessor<string>;
  setError: (text: string) => void;
  // Shows, once per command, that this build lacks a command the page
  // polls; true when `e` says so.
  reportUnavailable: (e: unknown) => boolean;
  browserView: Accessor<GalleryTab>;
  setBrowserView: Setter<GalleryTab>;
  // The model-hub repository the Model Manager shows ("owner/name").
  modelrepo: Accessor<string>;
  setModelrepo: Setter<string>;

  qiroSettings: Accessor<QiroSettings>;
  renderLocation: Accessor<RenderLocation>;
  renderWorker: Accessor<boolean>;
  autoDownloadImages: Accessor<boolean>;
  comfyUrl: Accessor<string>;
  nRComfy: Accessor<boolean>;
  handleGetQiroSettings: () => Promise<void>;
  handleUpdateRenderLocation: (location: RenderLocation) => Promise<boolean>;
  handleUpdateRenderWorker: (flag: boolean) => Promise<boolean>;
  handleUpdateAutoDownloadImages: (flag: boolean) => Promise<boolean>;

  // The form's record; `setGenerate` is the store's own setter: a record
  // of fields to merge, or one field (`setGenerate("pos", text)`).
  generate: RenderRecord;
  setGenerate: SetStoreFunction<RenderRecord>;
  resetGenerate: () => void;
  applyImageSettings: (record: RenderRecord, overrides?: RenderRecord) => void;
  handleLoadRender: (path: string) => Promise<void>;
  selectCatalogModel: (model: AvailableModel) => void;
  selectCatalogPipeline: (pipeline: string) => void;

  currentProject: Accessor<string>;
  setCurrentProject: (value: string) => void;
  projectOptions: Accessor<string[]>;
  getProjects: () => Promise<void>;

  effectsSrc: Accessor<string>;
  setEffectsSrc: Setter<string>;

  modelCatalog: ModelCatalogSource;

  me: Accessor<User | null>;
  sessionStatus: Accessor<SessionState["status"]>;
  // The account's cloud-serving switch, and whether a change of it runs.
  nelCloudEnabled: Accessor<boolean>;
  nelCloudUpdating: Accessor<boolean>;
  handleGetMe: () => Promise<void>;
  // Asks the service to switch cloud serving; ignored while a change runs
  // or nobody is signed in. The account then follows the service's answer.
  handleUpdateMe: (settings: { enabled: boolean }) => Promise<void>;
  handleLogout: () => Promise<void>;

  // The cloud output a tile last showed ({id, render_files}), and the one
  // the full-screen preview shows.
  cloudPreview: Accessor<CloudPreview | null>;
  setCloudPreview: (v: CloudPreview | null) => void;
  cloudFullscreen: Accessor<CloudFullscreen | null>;
  setCloudFullscreen: (v: CloudFullscreen | null) => void;
  // An output saved into the renders folder, then loaded as the Generate
  // screen's settings or as its first source.
  handleLoadCloudRender: (job: CloudJob, fileId: string) => Promise<void>;
  handleUseCloudReference: (job: CloudJob, fileId: string) => Promise<void>;
  clearCloudRender: (jobId: string) => void;

  // The rentable cloud GPUs and the queue of worker requests on them.
  cloudGpuCatalog: CloudGpuCatalog;
  cloudGpuQueue: CloudGpuQueue;
}

export interface CloudPreview {
  id: string;
  render_files: string[];
}

export interface CloudFullscreen {
  render: CloudPreview;
  prompt: string;
  job: CloudJob;
}

const unavailablePattern = /^\S+ is not available in this build$/;

// How long the error banner shows a text.
export const errorShownMs = 20_000;

const UiContext = createContext<Ui>();

export function useUi(): Ui {
  const ui = useContext(UiContext);
  if (!ui) throw new Error("useUi must be used within a UiProvider");
  return ui;
}

export function createUi(): Ui {
  const [workPanel, setWorkPanel] = createSignal(WorkPanel.Txt2Img);
  const [showQueue, setShowQueue] = createSignal(true);
  const [showRenders, setShowRenders] = createSignal(true);
  const [leftPanelWidth, setLeftPanelWidth] = createSignal(186);
  const [rightPanelWidth, setRightPanelWidth] = createSignal(232);
  const [generateInterfaceWide, setGenerateInterfaceWide] = createSignal(false);
  const [fullScreenImage, setFullScreenImage] = createSignal("");
  const [error, setErrorValue] = createSignal("");
  const [browserView, setBrowserView] = createSignal(GalleryTab.Renders);
  const [modelrepo, setModelrepo] = createSignal("");
  // One timer for the text on show: a new text (or a cleared banner) stops
  // the last one, so an older text's timer never clears a newer text.
  let errorTimer: ReturnType<typeof setTimeout> | undefined;
  const clearError = () => {
    errorTimer = undefined;
    setErrorValue("");
    unavailableShown = [];
  };
  const setError = (text: string) => {
    if (errorTimer !== undefined) clearTimeout(errorTimer);
    if (text === "") {
      clearError();
      return;
    }
    setErrorValue(text);
    errorTimer = setTimeout(clearError, errorShownMs);
  };
  const reported = new Set<string>();
  let unavailableShown: string[] = [];
  const reportUnavailable = (e: unknown) => {
    if (typeof e !== "string" || !unavailablePattern.test(e)) return false;
    if (!reported.has(e)) {
      reported.add(e);
      // Several missing commands found at start share one banner.
      unavailableShown = error() !== "" && unavailableShown.length > 0 ? [...unavailableShown, e] : [e];
      setError(unavailableShown.join("\n"));
    }
    return true;
  };

  // Settings mirror. Writes run one at a time; each changes only its own
  // field of a freshly read record, and reads that overlap a write are
  // dropped so the mirror never steps back to a value being replaced.
  const [qiroSettings, setQiroSettings] = createSignal<QiroSettings>(initialSettingsMirror);
  const [renderLocation, setRenderLocation] = createSignal<RenderLocation>("Local");
  const [renderWorker, setRenderWorker] = createSignal(false);
  const [nRComfy, setNRComfy] = createSignal(false);
  const [comfyUrl, setComfyUrl] = createSignal(defaultComfyUrl);
  const [autoDownloadImages, setAutoDownloadImages] = createSignal(true);
  let writeQueue: Promise<unknown> = Promise.resolve();
  let writeEpoch = 0;
  let writesPending = 0;

  const applyMirror = (stored: QiroSettings) => {
    // The API key is kept only masked: the page never holds it in clear.
    const account = stored.tovanel_settings ?? { username: "", password: "", api_key: "" };
    const s = { ...stored, tovanel_settings: { ...account, password: "", api_key: shortenMiddle(account.api_key ?? "") } };
    const keyAppeared = qiroSettings().tovanel_settings.api_key === "" && s.tovanel_settings.api_key !== "";
    setQiroSettings(s);
    // A stored account seen for the first time is asked about at once.
    if (keyAppeared && !me()) void handleGetMe();
    setRenderLocation(s.render_location);
    setRenderWorker(!!s.serve_render_worker);
    setNRComfy(!!s.serve_nr_comfy);
    setComfyUrl(s.comfy_url ?? defaultComfyUrl);
    setAutoDownloadImages(s.auto_download_images === true);
  };

  const handleGetQiroSettings = async () => {
    const epoch = writeEpoch;
    try {
      const s = await NativeClient.Settings.get_qiro_settings();
      if (epoch !== writeEpoch || writesPending > 0) return;
      applyMirror(s);
    } catch (e) {
      console.error("get_qiro_settings", e);
    }
  };

  const writeField = <K extends "render_location" | "serve_render_worker" | "auto_download_images">(
    key: K,
    value: QiroSettings[K],
    reportError: boolean,
  ): Promise<boolean> => {
    writesPending++;
    writeEpoch++;
    const run = writeQueue.then(async () => {
      try {
        const stored = await NativeClient.Settings.get_qiro_settings();
        // The account, key and status are the native side's; the copy sent
        // back carries no secret.
        const account = stored.tovanel_settings ?? { username: "", password: "", api_key: "" };
        const next = { ...stored, tovanel_settings: { ...account, password: "", api_key: "" }, [key]: value };
        await NativeClient.Settings.update_qiro_settings(next);
        writeEpoch++;
        if (writesPending === 1) applyMirror(next);
        return true;
      } catch (e) {
        console.error(`update ${key}`, e);
        if (reportError) setError(errorText(e));
        return false;
      } finally {
        writesPending--;
        writeEpoch++;
      }
    });
    writeQueue = run;
    return run;
  };

  const handleUpdateRenderLocation = async (location: RenderLocation) => {
    const before = renderLocation();
    // Takes effect at once: a render submitted right after goes to the place
    // just chosen.
    setRenderLocation(location);
    const ok = await writeField("render_location", location, true);
    if (!ok) {
      setRenderLocation(before);
      void handleGetQiroSettings();
    }
    return ok;
  };
  const handleUpdateRenderWorker = async (flag: boolean) => {
    const ok = await writeField("serve_render_worker", flag, true);
    if (!ok) void handleGetQiroSettings();
    return ok;
  };
  const handleUpdateAutoDownloadImages = async (flag: boolean) => {
    const ok = await writeField("auto_download_images", flag, true);
    if (!ok) void handleGetQiroSettings();
    return ok;
  };

  const modelCatalog = createModelCatalogSource();

  const [generate, setGenerate] = createStore<RenderRecord>(defaultGenerateRecord(modelCatalog.value()));
  const replaceGenerate = (record: RenderRecord) => setGenerate(reconcile(record));
  const resetGenerate = () => replaceGenerate(defaultGenerateRecord(modelCatalog.value()));
  const applyImageSettings = (record: RenderRecord, overrides: RenderRecord = {}) =>
    replaceGenerate(imageSettingsRecord(record, overrides));

  const handleLoadRender = async (path: string) => {
    setGenerate({ filename: path, img2img: "", img2img2: "", loras: [] });
    try {
      const record = await NativeClient.Files.pngLoadMetadata(path);
      setWorkPanel(WorkPanel.Txt2Img);
      applyImageSettings(record, { filename: path });
    } catch (e) {
      reportUnavailable(e);
      resetGenerate();
      setGenerate({ filename: path, img2img: "" });
    }
    try {
      const size = await NativeClient.Image.getImageMetadata(path);
      setGenerate({ width: size.width, height: size.height });
    } catch (e) {
      // The size stays as it was.
      reportUnavailable(e);
    }
  };

  const selectCatalogModel = (model: AvailableModel) => {
    const fields: RenderRecord = { pipeline: model.pipeline, reponame: model.reponame, repofiles: [...model.modelfiles] };
    if (model.bitdepth !== undefined && model.bitdepth !== null) fields.bitdepth = model.bitdepth;
    setGenerate(fields);
  };
  const selectCatalogPipeline = (pipeline: string) => {
    const models = catalogModelsFor(modelCatalog.value(), pipeline);
    const fit = models.find((m) => m.bitdepth === undefined || m.bitdepth === null || m.bitdepth === generate.bitdepth) ?? models[0];
    if (fit) selectCatalogModel(fit);
    else setGenerate({ pipeline, reponame: "", repofiles: [] });
  };

  // Projects.
  const [currentProject, setCurrentProjectValue] = createSignal("/");
  const [projects, setProjects] = createSignal<string[]>([]);
  let rendersRoot: string | undefined;
  const setCurrentProject = (value: string) => setCurrentProjectValue(nextProject(currentProject(), value, rendersRoot));
  const projectOptions = () => ["..", "/", ...projects()];
  const getProjects = async () => {
    const at = currentProject();
    try {
      const answer = at === "/" ? await NativeClient.Files.listRenderDirectories(true) : await NativeClient.Files.listDirectories(at);
      const sorted = [...answer].sort((a, b) => a.localeCompare(b));
      if (at === "/" && sorted.length > 0) rendersRoot = rendersRootOf(sorted);
      const shown = projects();
      const same = sorted.length === shown.length && sorted.every((p, i) => p === shown[i]);
      if (shown.length === 0 || (sorted.length > 0 && !same)) setProjects(sorted);
    } catch (e) {
      if (!reportUnavailable(e)) console.error("projects", e);
    }
  };

  const [effectsSrc, setEffectsSrc] = createSignal("");

  // The account follows the gateway's session; a session that ended with a
  // reason shows it on the banner.
  const [me, setMe] = createSignal<User | null>(null);
  const [sessionStatus, setSessionStatus] = createSignal<SessionState["status"]>("signed-out");
  const [nelCloudUpdating, setNelCloudUpdating] = createSignal(false);
  const nelCloudEnabled = () => me()?.nel_cloud?.enabled === true;
  let seenGeneration = -1;
  let seenUser: string | null = null;
  const unsubscribeSession = subscribeSession((s) => {
    // An update of another session cannot hold this one's switch.
    if (s.generation !== seenGeneration || s.userId !== seenUser || s.status !== "signed-in") setNelCloudUpdating(false);
    seenGeneration = s.generation;
    seenUser = s.userId;
    setMe(s.status === "signed-in" && s.user ? s.user : null);
    setSessionStatus(s.status);
    if (s.message) setError(s.message);
  });
  const handleGetMe = async () => {
    // Nobody signed in and no account stored: there is nobody to ask about,
    // and a user who never signed in must not see the service's absence.
    if (!me() && sessionStatus() === "signed-out" && qiroSettings().tovanel_settings.api_key === "") return;
    try {
      await gatewayInvoke("api_get_me");
    } catch (e) {
      const err = toApiError(e);
      // Signed out, or a build without the web service: nothing to report.
      if (err.kind === "stale" || err.kind === "unsupported" || err.status === 401) return;
      setError(errorText(err));
    }
  };
  const handleUpdateMe = async (settings: { enabled: boolean }) => {
    if (nelCloudUpdating() || currentSession().status !== "signed-in") return;
    const g = currentSession().generation;
    setNelCloudUpdating(true);
    try {
      await CloudApi.User.apiUpdateMe({ nel_cloud: settings });
    } catch (e) {
      const err = toApiError(e);
      if (currentSession().generation === g && err.kind !== "stale") setError(errorText(err));
    } finally {
      if (currentSession().generation === g) setNelCloudUpdating(false);
    }
  };
  const handleLogout = async () => {
    setError("");
    try {
      await gatewayInvoke("api_logout");
    } catch (e) {
      const err = toApiError(e);
      if (err.kind !== "stale") setError(err.message);
    }
  };

  const [cloudPreview, setCloudPreview] = createSignal<CloudPreview | null>(null);
  const [cloudFullscreen, setCloudFullscreen] = createSignal<CloudFullscreen | null>(null);
  const handleLoadCloudRender = async (job: CloudJob, fileId: string) => {
    const path = await saveCloudOutput(job, fileId);
    const record = await outputSettings(path, job, NativeClient.Files.pngLoadMetadata);
    batch(() => {
      applyImageSettings(record, { filename: path, img2img: "", img2img2: "" });
      setWorkPanel(WorkPanel.Txt2Img);
    });
  };
  const handleUseCloudReference = async (job: CloudJob, fileId: string) => {
    const path = await saveCloudOutput(job, fileId);
    const render = job.render ?? {};
    batch(() => {
      setGenerate({
        width: render.width ?? generate.width,
        height: render.height ?? generate.height,
        img2img_mode: referenceMode(generate.pipeline ?? ""),
        filename: "",
        img2img: path,
      });
      setWorkPanel(WorkPanel.Txt2Img);
    });
  };
  const clearCloudRender = (jobId: string) => {
    abortCloudOutput(jobId);
    if (cloudPreview()?.id === jobId) setCloudPreview(null);
    if (cloudFullscreen()?.render.id === jobId) setCloudFullscreen(null);
  };

  const cloudGpuCatalog = createCloudGpuCatalog(() => CloudApi.Worker.availableCloudGpus());
  const cloudGpuQueue = createCloudGpuQueue({
    refresh: () => cloudGpuCatalog.refreshGpuOptions(true),
    catalog: cloudGpuCatalog.latestCloudGpus,
    error: cloudGpuCatalog.gpuOptionsError,
    create: (name, gpu, idle) => CloudApi.Worker.create(name, undefined, "CLOUD", { status: "REQUESTED", gpu }, idle),
  });
  // A new session, account or sign-out: the catalogue starts afresh and
  // every pending request goes.
  let gpuSession: SessionState | undefined;
  const unsubscribeGpus = subscribeSession((s) => {
    const on = s.status === "signed-in" && !!s.userId;
    const changed = !gpuSession || s.generation !== gpuSession.generation || s.userId !== gpuSession.userId || !on;
    gpuSession = s;
    cloudGpuCatalog.setEnabled(on);
    if (changed) cloudGpuCatalog.resetGpuOptions();
    cloudGpuQueue.setAccount(on ? `${s.generation}:${s.userId}` : "");
  });

  onCleanup(() => {
    unsubscribeGpus();
    cloudGpuQueue.dispose();
    unsubscribeSession();
    modelCatalog.dispose();
    if (errorTimer !== undefined) clearTimeout(errorTimer);
  });

  return {
    workPanel, setWorkPanel, showQueue, setShowQueue, showRenders, setShowRenders,
    leftPanelWidth, setLeftPanelWidth, rightPanelWidth, setRightPanelWidth,
    bottomPanelHeight: () => 32, generateInterfaceWide, setGenerateInterfaceWide,
    fullScreenImage, setFullScreenImage, error, setError, reportUnavailable, browserView, setBrowserView,
    modelrepo, setModelrepo,
    qiroSettings, renderLocation, renderWorker, autoDownloadImages, comfyUrl, nRComfy,
    handleGetQiroSettings, handleUpdateRenderLocation, handleUpdateRenderWorker, handleUpdateAutoDownloadImages,
    generate, setGenerate, resetGenerate, applyImageSettings, handleLoadRender,
    selectCatalogModel, selectCatalogPipeline,
    currentProject, setCurrentProject, projectOptions, getProjects,
    effectsSrc, setEffectsSrc, modelCatalog, me, sessionStatus, nelCloudEnabled, nelCloudUpdating,
    handleGetMe, handleUpdateMe, handleLogout,
    cloudPreview, setCloudPreview, cloudFullscreen, setCloudFullscreen,
    handleLoadCloudRender, handleUseCloudReference, clearCloudRender,
    cloudGpuCatalog, cloudGpuQueue,
  };
}

export function UiProvider(props: { children: JSX.Element }) {
  const ui = createUi();
  return <UiContext.Provider value={ui}>{props.children}</UiContext.Provider>;
}

export { findCatalogModel };
