export interface AvailableModelDefaultParameters {
  width?: number | null;
  height?: number | null;
  steps?: number | null;
  guidance?: number | null;
  time_shift?: number | null;
  img2imgstrength?: number | null;
  bitdepth?: number | null;
  frames?: number | null;
  scheduler?: string | null;
  img2img_mode?: string | null;
}

export interface AvailableModel {
  pipeline: string;
  reponame: string;
  modelfiles: string[];
  bitdepth?: number | null;
  supported_parameters?: string[] | null;
  default_parameters?: AvailableModelDefaultParameters | null;
  supports_reference_images: boolean;
  max_reference_images: number;
  architecture: { input_modalities: string[]; output_modalities: string[] };
}

export interface AvailableLora {
  reponame: string;
  modelfiles: string[];
}

export interface AvailableModels {
  schema_version: number;
  pipelines: string[];
  models: AvailableModel[];
  lora_groups: Record<string, AvailableLora[]>;
  lora_groups_by_pipeline: Record<string, string[]>;
}
