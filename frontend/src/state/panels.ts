export enum WorkPanel {
  Txt2Img = 0,
  Settings = 1,
  TechLab = 2,
  NetworkRender = 3,
  Admin = 4,
  ModelManager = 5,
  ModelView = 6,
  LLM = 7,
  COMFYUI = 8,
  CloudJobs = 9,
}

export const workPanelTitles: Partial<Record<WorkPanel, string>> = {
  [WorkPanel.Txt2Img]: "Generate",
  [WorkPanel.Settings]: "Settings",
  [WorkPanel.TechLab]: "Tech Lab",
  [WorkPanel.NetworkRender]: "Network Rendering",
  [WorkPanel.ModelManager]: "Model Manager",
  [WorkPanel.LLM]: "TEXT",
  [WorkPanel.CloudJobs]: "Cloud Jobs",
};

export enum GalleryTab {
  Renders = 0,
  Files = 1,
  Cloud = 2,
}

export const galleryTabTitles: Record<GalleryTab, string> = {
  [GalleryTab.Renders]: "Local",
  [GalleryTab.Files]: "Folders",
  [GalleryTab.Cloud]: "Cloud",
};
