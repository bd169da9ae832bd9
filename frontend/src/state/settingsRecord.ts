export type RenderLocation = "Local" | "Network";

export interface QiroSettings {
  render_location: RenderLocation;
  serve_render_worker: boolean;
  num_previews: number;
  auto_download_images?: boolean | null;
  tovanel_settings: { username: string; password: string; api_key: string };
  status: string;
  serve_nr_comfy: boolean;
  comfy_url: string | null;
}

export const defaultComfyUrl = "http://127.0.0.1:8188";

export const initialSettingsMirror: QiroSettings = {
  render_location: "Network",
  serve_render_worker: false,
  num_previews: 0,
  tovanel_settings: { username: "", password: "", api_key: "" },
  status: "",
  serve_nr_comfy: false,
  comfy_url: defaultComfyUrl,
};

export const renderLocationOptions: RenderLocation[] = ["Network", "Local"];
