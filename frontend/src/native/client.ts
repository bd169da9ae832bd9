// The one object of the local native commands. Each method is one call with
// the command's fixed argument keys; answers and rejections pass unchanged.
import { type CommandChannel, invokeCommand } from "../bridge/transport";
import type { ChatMessage, ChatRequest } from "../chat/chatRules";
import type { RenderRecord } from "../state/record";
import type { QiroSettings } from "../state/settingsRecord";

export interface SystemInfo {
  machine_id: string;
  qiro_version: string;
  gpu?: { name?: string; memory_info?: { free?: number; total?: number; used?: number } };
}

export interface ImageSize {
  width: number;
  height: number;
}

const none = async (p: Promise<unknown>): Promise<void> => {
  await p;
};

export const NativeClient = {
  Chat: {
    // Resolves with the whole answer once the run has ended; the pieces and
    // statuses reach `reader` before that.
    chat: (args: ChatRequest, reader: CommandChannel<ChatMessage>) => invokeCommand<string>("chat", { args, reader }),
  },
  Generation: {
    generate: (render: RenderRecord) => invokeCommand<string>("generate", { render }),
    vaeEncodeDecode: (file: string) => invokeCommand<string>("vae_encode_decode", { file }),
  },
  Files: {
    deleteRenderFile: (file: string) => none(invokeCommand("delete_render_file", { file })),
    pngLoadMetadata: (path: string) => invokeCommand<RenderRecord>("png_load_metadata", { path }),
    listDir: (path: string) => invokeCommand<string[]>("list_dir", { path }),
    listDirectories: (path: string) => invokeCommand<string[]>("list_directories", { path }),
    deleteDirectory: (path: string) => invokeCommand("delete_directory", { path }),
    deleteFile: (path: string) => invokeCommand("delete_file", { path }),
    listRenderDir: () => invokeCommand<string[]>("list_render_dir"),
    listLorasDir: () => invokeCommand<string[]>("list_loras_dir"),
    listRenderDirectories: (full = true) => invokeCommand<string[]>("list_render_directories", { full }),
    moveToProject: (file: string, project: string) => invokeCommand("move_to_project", { file, project }),
    createRenderProject: (project: string) => invokeCommand("create_render_project", { project }),
    openFileInApp: (path: string) => none(invokeCommand("open_file_in_app", { path })),
    openFinder: (path: string) => none(invokeCommand("open_finder", { path })),
    fileMetadata: (path: string) => invokeCommand<{ size: number }>("file_metadata", { path }),
    resetVenv: () => invokeCommand("reset_venv"),
  },
  Queue: {
    getQueue: () => invokeCommand<RenderRecord[]>("get_queue"),
    getRender: (id: string) => invokeCommand<RenderRecord>("get_render", { id }),
    updateRender: (render: RenderRecord) => none(invokeCommand("update_render", { render })),
    deleteRender: (id: string) => none(invokeCommand("delete_render", { id })),
  },
  System: {
    systemInfo: () => invokeCommand<SystemInfo>("system_info"),
  },
  Image: {
    getImageMetadata: (path: string) => invokeCommand<ImageSize>("get_image_metadata", { input: path }),
    addNoiseToImage: (path: string) => invokeCommand<string>("add_noise_to_image", { path }),
    imageResize: (path: string, nwidth: number, nheight: number, filter: string) =>
      invokeCommand<string>("image_resize", { path, nwidth, nheight, filter }),
    gaussianBlur: (path: string, sigma: number) => invokeCommand<string>("gaussian_blur", { path, sigma }),
    findEdges: (path: string) => invokeCommand<string>("find_edges", { path }),
    lumaMap: (path: string) => invokeCommand<string>("luma_map", { path }),
    invertImage: (path: string) => invokeCommand<string>("invert_image", { path }),
  },
  Settings: {
    get_qiro_settings: () => invokeCommand<QiroSettings>("get_qiro_settings"),
    update_qiro_settings: (newSettings: QiroSettings) => invokeCommand("update_qiro_settings", { newSettings }),
  },
  HuggingFace: {
    getHuggingfaceToken: () => invokeCommand<string>("get_huggingface_token"),
    setHuggingfaceToken: (token: string) => invokeCommand("set_huggingface_token", { token }),
    listHuggingfaceCache: () => invokeCommand<string[]>("list_huggingface_cache"),
    getFileInfo: (reponame: string, filename: string) => invokeCommand("hf_file_info", { reponame, filename }),
    getRepoInfo: (reponame: string) => invokeCommand("hf_repo_info", { reponame }),
    getModelInfo: (reponame: string) => invokeCommand("hf_model_info", { reponame }),
    getRepoFiles: (reponame: string) => invokeCommand<string[]>("hf_repo_files", { reponame }),
    downloadFile: (reponame: string, filename: string) => invokeCommand("hf_download_file", { reponame, filename }),
    repoToLocalFolder: (reponame: string) => invokeCommand<string>("hf_repo_to_local_folder", { reponame }),
    getCachedRepoFiles: (reponame: string) => invokeCommand<string[]>("hf_cached_repo_files", { reponame }),
    getDownloadProgress: (reponame: string) => invokeCommand<unknown>("hf_download_progress", { reponame }),
    listIncompleteDownloads: () => invokeCommand<unknown>("hf_incomplete_downloads"),
    listModels: (params: Record<string, unknown>) => invokeCommand("hf_list_models", { params }),
  },
};
