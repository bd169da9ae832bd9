// The model catalogue the front end carries, used until (and whenever) the
// web service's catalogue is not available.
import type { AvailableLora, AvailableModel, AvailableModelDefaultParameters, AvailableModels } from "./types";

const Z = ["pos", "neg", "seed", "width", "height", "steps", "guidance", "img2img", "img2imgstrength", "time_shift", "mean", "stdev", "start_noise"];
const F = ["pos", "neg", "seed", "width", "height", "steps", "guidance", "img2img", "img2imgstrength", "scheduler", "time_shift", "eta", "mean", "stdev", "step_blend_factor", "step_blend_count", "implicit_steps", "step_noise", "start_noise", "noise_divergence"];
const S = [...F.slice(0, 9), "img2img_mode", ...F.slice(9)];
const X = ["pos", "neg", "seed", "width", "height", "steps", "guidance", "img2img", "img2imgstrength", "scheduler", "bitdepth", "eta", "step_blend_factor", "step_blend_count"];
const D = ["pos", "neg", "seed", "width", "height", "steps", "guidance", "scheduler", "loras"];
const D2 = [...D, "img2img", "img2img2"];
const K = ["pos", "seed", "width", "height", "steps", "guidance", "scheduler", "loras", "img2img", "img2img2"];
const V = ["pos", "neg", "seed", "width", "height", "steps", "guidance", "frames", "img2img"];
const ZD = ["pos", "seed", "width", "height", "steps", "guidance", "scheduler", "loras", "img2imgstrength", "img2img"];
const ZD_NEG = ["pos", "neg", ...ZD.slice(1)];
const QWEN_LAYERED = ["pos", "neg", "seed", "steps", "guidance", "scheduler", "loras", "img2img"];

const square = { width: 1024, height: 1024 };
const zDefaults = { ...square, steps: 9, guidance: 1, time_shift: 3, img2imgstrength: 0.5 };
const fluxDev = { ...square, steps: 50, guidance: 1, scheduler: "EXPONENTIAL", time_shift: 1.15, img2imgstrength: 0.5 };
const fluxSchnell = { ...fluxDev, steps: 5 };
const sd35 = { ...square, steps: 40, guidance: 4, scheduler: "LINEAR", time_shift: 3, img2imgstrength: 0.5, img2img_mode: "Classic" };
const sdxl = (bitdepth: number) => ({ ...square, steps: 32, guidance: 7.5, scheduler: "QIRO_V1", img2imgstrength: 0.5, bitdepth });

interface Shape {
  pipeline: string;
  refs: number;
  outputs?: string[];
  params: string[];
  defaults: AvailableModelDefaultParameters;
  bitdepth?: number;
}

function entry(shape: Shape, reponame: string, files: string[], extra: Partial<Shape> = {}): AvailableModel {
  const s = { ...shape, ...extra };
  const model: AvailableModel = {
    pipeline: s.pipeline,
    reponame,
    modelfiles: files,
    supported_parameters: s.params,
    default_parameters: s.defaults,
    supports_reference_images: s.refs > 0,
    max_reference_images: s.refs,
    architecture: {
      input_modalities: s.refs > 0 ? ["text", "image"] : ["text"],
      output_modalities: s.outputs ?? ["image"],
    },
  };
  if (s.bitdepth !== undefined) model.bitdepth = s.bitdepth;
  return model;
}

const zImage: Shape = { pipeline: "Z-IMAGE", refs: 1, params: Z, defaults: zDefaults };
const fluxDevQ: Shape = { pipeline: "FLUX_DEV_Q", refs: 1, params: F, defaults: fluxDev };
const sd35Large: Shape = { pipeline: "SD35_LARGE", refs: 1, params: S, defaults: sd35 };
const sd35Medium: Shape = { pipeline: "SD35_MEDIUM", refs: 1, params: S, defaults: sd35 };
const sdxl16: Shape = { pipeline: "SDXL", refs: 1, params: X, defaults: sdxl(16), bitdepth: 16 };
const sdxl32: Shape = { pipeline: "SDXL", refs: 1, params: X, defaults: sdxl(32), bitdepth: 32 };
const fluxSchnellQ: Shape = { pipeline: "FLUX_SCHNELL_Q", refs: 1, params: F, defaults: fluxSchnell };
const fluxDevFull: Shape = { pipeline: "FLUX_DEV", refs: 1, params: F, defaults: fluxDev };
const fluxSchnellFull: Shape = { pipeline: "FLUX_SCHNELL", refs: 1, params: F, defaults: fluxSchnell };
const qwen = (steps: number, guidance: number, refs: number, params: string[], size = true): Partial<Shape> => ({
  refs,
  params,
  defaults: { ...(size ? square : {}), steps, guidance, scheduler: "EULER" },
});
const qwenShape: Shape = { pipeline: "DIFFUSERS_QWEN_IMAGE", refs: 0, params: D, defaults: {} };
const moss: Shape = { pipeline: "DIFFUSERS_MOSS_IMAGE", refs: 0, params: D, defaults: { ...square, steps: 40, guidance: 3, scheduler: "EULER" } };
const hidream: Shape = { pipeline: "DIFFUSERS_HIDREAM", refs: 0, params: D, defaults: { ...square, steps: 50, guidance: 5, scheduler: "EULER" } };
const flux2 = (steps: number, guidance: number): Shape => ({ pipeline: "DIFFUSERS_FLUX.2", refs: 2, params: K, defaults: { ...square, scheduler: "EULER", steps, guidance } });
const dz = (steps: number, guidance: number, params: string[]): Shape => ({
  pipeline: "DIFFUSERS_Z-IMAGE",
  refs: 1,
  params,
  defaults: { ...square, scheduler: "EULER", img2imgstrength: 0.5, steps, guidance },
});
const ernie = (steps: number, guidance: number): Shape => ({ pipeline: "DIFFUSERS_ERNIE_IMAGE", refs: 0, params: D, defaults: { ...square, scheduler: "EULER", steps, guidance } });
const wan: Shape = { pipeline: "DIFFUSERS_WAN_2.2", refs: 1, outputs: ["video"], params: V, defaults: { ...square, steps: 30, guidance: 4.2, frames: 24 } };
const ltx: Shape = { pipeline: "DIFFUSERS_LTX2", refs: 1, outputs: ["video", "audio"], params: V, defaults: { ...square, steps: 40, guidance: 3, frames: 121 } };

const none = [""];

// Repository of the default model (the BF16 Z-Image-Turbo conversion) and of
// the quantised Flux-dev model that old "FLUX" records map to.
export const DEFAULT_MODEL_REPO = "drbaph/Z-Image-Turbo-BF16";
export const LEGACY_FLUX_REPO = "city96/FLUX.1-dev-gguf";
export const LEGACY_FLUX_FILE = "flux1-dev-Q8_0.gguf";

const models: AvailableModel[] = [
  entry(zImage, DEFAULT_MODEL_REPO, none),
  entry(zImage, "Tongyi-MAI/Z-Image-Turbo", none),
  entry(zImage, "Disty0/Z-Image-Turbo-8bit", none),
  entry(fluxDevQ, "tovanel/STOIQO_NewReality-FLUX-Q8", ["stoiqoNewrealityFLUX_f1DAlphaTwoQ80.gguf"]),
  entry(fluxDevQ, "tovanel/Jib_Mix_Flux_v7_Beta-GGUF", ["Jib_Mix_Flux_v7_Beta-Q5_K_M.gguf"]),
  entry(fluxDevQ, LEGACY_FLUX_REPO, [LEGACY_FLUX_FILE]),
  entry(fluxDevQ, "MonteCarloAI/FLUX_Monte_Carlo_F16_ggufs", ["fluxMonteCarloFull_F16-Q8_0.gguf"]),
  entry(fluxDevQ, "EclecticEuphoria/EclecticEuphoria_Flux_Libre", ["EclecticEuphoria_Flux_Libre _v3_Q8_0.gguf"]),
  entry(fluxDevQ, "EclecticEuphoria/EclecticEuphoria_Flux_Libre", ["EclecticEuphoria_Flux_Libre_v4-Q8_0.gguf"]),
  entry(fluxDevQ, "Project0ai/Project0_Flux_Beta_GGUF", ["REAL1SM_V375_TA_FIX_00001_BF16_Q8_0.gguf"]),
  entry(fluxDevQ, "Project0ai/Project0_Flux_Beta_GGUF", ["PJ0_385_exclusiveTA_00001_BF16_Q8_0.gguf"]),
  entry(fluxDevQ, "EclecticEuphoria/EclecticEuphoria_Project_Chimera", ["EclecticEuphoria_Project_Chimera_F16_Q8_0.gguf"]),
  entry(fluxDevQ, "tovanel/UltraReal-v4", ["ultrareal_v4_Q8_0.gguf"]),
  entry(fluxDevQ, "tovanel/IllustrationJuanerGhibli_v20", ["IllustrationJuanerGhibli_v20_Q8_0.gguf"]),
  entry(fluxDevQ, "lym00/flux1_krea_dev_GGUFs", ["flux1_krea_dev_BF16_Q8_0.gguf"]),
  entry(fluxDevQ, "wikeeyang/Flux1-Dev-DedistilledMixTuned-V3-Krea", ["Flux1-Dev-DediatilledMixTuned-V3-Krea-q8_0.gguf"]),
  entry(fluxDevQ, "tovanel/FluxSigmaVisionAlpha1-Q8_0", ["fluxSigmaVision_q80.gguf"]),
  entry(fluxDevQ, "TheYuriLover/flux-dev-de-distill-GGUF", ["flux-dev-de-distill-Q8_0.gguf"]),
  entry(fluxDevQ, "tovanel/STOIQO_NewReality-FLUX-Q4", ["stoiqoNewrealityFLUX_f1DAlphaTwoQ4K.gguf"]),
  entry(fluxDevQ, "tovanel/Jib_Mix_Flux_v7_Beta-GGUF", ["Jib_Mix_Flux_v7_Beta-Q5_K_S.gguf"]),
  entry(fluxDevQ, "tovanel/Jib_Mix_Flux_v7_Beta-GGUF", ["Jib_Mix_Flux_v7_Beta-Q4_K_M.gguf"]),
  entry(sd35Large, "tovanel/STOIQO_NewReality-SD35L", ["stoiqoNewrealityFLUXSD35_sd35Prealpha.safetensors"]),
  entry(sd35Large, "tovanel/stable-diffusion-3.5-large", ["sd3.5_large.safetensors"]),
  entry(sd35Large, "tovanel/stable-diffusion-3.5-large-turbo", ["sd3.5_large_turbo.safetensors"], { defaults: { ...sd35, steps: 4, guidance: 1 } }),
  entry(sd35Large, "modernanime/sd3-5-large-modern-anime-full", ["sd3_5_large_modern_anime_full.safetensors"]),
  entry(sd35Medium, "stabilityai/stable-diffusion-3.5-medium", ["sd3.5_medium.safetensors"]),
  entry(sd35Medium, "tensorart/bokeh_3.5_medium", ["bokeh_3.5_medium.safetensors"]),
  ...[
    "imagepipeline/zavychromaxl_v90",
    "John6666/photoart-v50-sdxl",
    "stoiqo/newrealityxlAllInOne_Newreality40",
    "imagepipeline/epicrealismXL_v8Kiss",
    "SG161222/RealVisXL_V5.0",
    "imagepipeline/epicrealismXL_vxiiAbea2t",
    "John6666/jib-mix-realistic-xl-v16-aphrodite-xxx-sdxl",
    "John6666/stoiqo-new-reality-sdxl-xlpro-sdxl",
    "John6666/stoiqo-afrodite-xl-xl31-sdxl",
    "imagepipeline/juggernautXL_juggXIByRundiffusion",
    "GraydientPlatformAPI/lustifySDXLNSFW_endgame",
  ].map((repo) => entry(sdxl16, repo, [])),
  entry(sdxl16, "Lykon/dreamshaper-xl-v2-turbo", [], { defaults: { ...sdxl(16), steps: 6, guidance: 2 } }),
  entry(sdxl16, "playgroundai/playground-v2-1024px-aesthetic", []),
  entry(sdxl16, "bluepen5805/bluePencilXL_v700", []),
  entry(sdxl16, "GraydientPlatformAPI/forrealv1-sdxl", []),
  entry(sdxl16, "Lykon/AAM_XL_AnimeMix", []),
  entry(sdxl16, "stablediffusionapi/erotic-vision", []),
  entry(sdxl16, "stabilityai/stable-diffusion-xl-base-1.0", []),
  entry(sdxl16, "stabilityai/sdxl-turbo", [], {
    defaults: { ...sdxl(16), width: 512, height: 512, steps: 2, guidance: 0 },
    params: X.filter((p) => p !== "neg"),
  }),
  ...[
    "stoiqo/newrealityxlAllInOne_Newreality40",
    "GraydientPlatformAPI/forreal05",
    "imagepipeline/zavychromaxl_v90",
    "imagepipeline/epicrealismXL_v8Kiss",
    "comin/IterComp",
    "mann-e/Mann-E_Art",
    "fluently/Fluently-XL-Final",
    "dataautogpt3/ProteusSigma",
    "dataautogpt3/ProteusV0.4",
    "stablediffusionapi/realistic-stock-photo",
    "stablediffusionapi/newrealityxl-global-nsfw",
  ].map((repo) => entry(sdxl32, repo, [])),
  entry(fluxSchnellQ, "lmz/candle-flux", ["flux1-schnell.gguf"]),
  entry(fluxSchnellQ, "tovanel/FluxSigmaVisionAlpha1-Q8_0", ["fluxSigmaVision_q80.gguf"]),
  entry(fluxSchnellQ, "advokat/AnimePro-FLUX", ["animepro-Q5_K_M.gguf"]),
  entry(fluxDevFull, "black-forest-labs/FLUX.1-dev", ["flux1-dev.safetensors"]),
  entry(fluxDevFull, "tovanel/FLUX.1-dev", ["flux1-dev.safetensors"]),
  entry(fluxDevFull, "tovanel/Creart-Ultimate", ["8StepsCreartHyperFlux_creartUltimate.safetensors"]),
  entry(fluxDevFull, "tovanel/JibMixFlux-v10", ["jibMixFlux_v10AnalogAgain.safetensors"]),
  entry(fluxDevFull, "John6666/stoiqo-afrodite-fluxxl-f1dalpha-fp8-flux", [
    "transformer/diffusion_pytorch_model-00001-of-00002.safetensors",
    "transformer/diffusion_pytorch_model-00002-of-00002.safetensors",
  ]),
  entry(fluxSchnellFull, "black-forest-labs/FLUX.1-schnell", ["flux1-schnell.safetensors"]),
  entry(qwenShape, "tovanel/Qwen-Image-Q4", none, qwen(30, 2.5, 0, D)),
  entry(qwenShape, "tovanel/Qwen-Image-2512-Q4", none, qwen(28, 4, 0, D)),
  entry(qwenShape, "Disty0/Qwen_Image_2_1_sdnq_dynamic_8bit", none, qwen(40, 1, 2, D2)),
  entry(qwenShape, "tovanel/Qwen-Image-Edit-2511-Q4", none, qwen(28, 4.5, 2, D2)),
  entry(qwenShape, "tovanel/Qwen-Image-Edit-2509-Q4", none, qwen(50, 4, 2, D2)),
  entry(qwenShape, "tovanel/qwen-image-layered-q4", none, qwen(28, 5, 1, QWEN_LAYERED, false)),
  entry(qwenShape, "Qwen/Qwen-Image", none, qwen(30, 2.5, 0, D)),
  entry(qwenShape, "Qwen/Qwen-Image-2512", none, qwen(28, 4, 0, D)),
  entry(qwenShape, "Qwen/Qwen-Image-2.1", none, qwen(40, 1, 2, D2)),
  entry(qwenShape, "Qwen/Qwen-Image-Edit-2511", none, qwen(28, 4.5, 2, D2)),
  entry(qwenShape, "Qwen/Qwen-Image-Edit-2509", none, qwen(50, 4, 2, D2)),
  entry(moss, "OpenMOSS-Team/MOSS-Image-SFT", none),
  entry(moss, "OpenMOSS-Team/MOSS-Image-Base", none),
  entry(hidream, "tovanel/HiDream-I1-Full-Q4", none),
  entry(flux2(28, 2.5), "diffusers/FLUX.2-dev-bnb-4bit", none),
  entry(flux2(28, 2.5), "black-forest-labs/FLUX.2-dev", none),
  entry(flux2(4, 1), "black-forest-labs/FLUX.2-klein-9b-kv", none),
  entry(flux2(4, 1), "Disty0/FLUX.2-klein-9B-SDNQ-4bit-dynamic-svd-r32", none),
  entry(flux2(28, 2.5), "diffusers/FLUX.2-dev-bnb-4bit-low-vr", none),
  entry(dz(9, 1, ZD), DEFAULT_MODEL_REPO, none),
  entry(dz(50, 4, ZD_NEG), "Tongyi-MAI/Z-Image", none),
  entry(dz(9, 0, ZD), "Tongyi-MAI/Z-Image-Turbo", none),
  entry(ernie(40, 4), "Baidu/ERNIE-Image", none),
  entry(ernie(9, 1), "Baidu/ERNIE-Image-Turbo", none),
  entry(wan, "Wan-AI/Wan2.2-I2V-A14B-Diffusers", none),
  entry(wan, "QuantStack/Wan2.2-I2V-A14B-GGUF-Q8", none),
  entry(wan, "QuantStack/Wan2.2-I2V-A14B-GGUF-Q8-LOWVRAM", none),
  entry(ltx, "ltxfan/LTX-2-bnb-4bit-transformer", none),
];

const lora = (reponame: string, file: string): AvailableLora => ({ reponame, modelfiles: [file] });

export const BUILTIN_MODEL_CATALOG: AvailableModels = {
  schema_version: 1,
  pipelines: [
    "Z-IMAGE",
    "FLUX_DEV_Q",
    "SD35_LARGE",
    "SD35_MEDIUM",
    "SDXL",
    "FLUX_SCHNELL_Q",
    "FLUX_DEV",
    "FLUX_SCHNELL",
    "DIFFUSERS_QWEN_IMAGE",
    "DIFFUSERS_MOSS_IMAGE",
    "DIFFUSERS_HIDREAM",
    "DIFFUSERS_FLUX.2",
    "DIFFUSERS_Z-IMAGE",
    "DIFFUSERS_ERNIE_IMAGE",
    "DIFFUSERS_WAN_2.2",
    "DIFFUSERS_LTX2",
  ],
  models,
  lora_groups: {
    default: [],
    flux2: [],
    z_image: [],
    hidream: [
      lora("pixelmaker/HiDream-I1-pixel-art-lora", "hidream_pixel_art.safetensors"),
      lora("inkmaker/HiDream-I1-Full-ink-drawing-lora-3", "pytorch_lora_weights.safetensors"),
    ],
    qwen: [
      lora("flymy-ai/qwen-image-realism-lora", "flymy_realism.safetensors"),
      lora("animefan/qwen-image-modern-anime-lora", "lora.safetensors"),
      lora("lightx2v/Qwen-Image-Lightning", "Qwen-Image-Lightning-4steps-V2.0.safetensors"),
      lora("lightx2v/Qwen-Image-Lightning", "Qwen-Image-Lightning-8steps-V2.0.safetensors"),
      lora("studiofan/Qwen-Image-Studio-Realism", "qwen-studio-realism.safetensors"),
      lora("camfan/Qwen-image_SamsungCam_UltraReal", "Samsung.safetensors"),
      lora("adorable/adorablegirls_qwen", "adorablegirls.safetensors"),
      lora("paintfan/qwen-image-oil-painting-lora", "oil_painting.safetensors"),
      lora("tovanel/qwen-image-film-photography-lora", "film_photography.safetensors"),
    ],
    qwen_edit: [
      lora("fal/Qwen-Image-Edit-2511-Multiple-Angles-LoRA", "qwen-image-edit-2511-multiple-angles-lora.safetensors"),
      lora("flymy-ai/qwen-image-edit-2509-inscene-lora", "pytorch_lora_weights.safetensors"),
      lora("lightx2v/Qwen-Image-Lightning", "Qwen-Image-Edit-Lightning-8steps-V1.0.safetensors"),
      lora("texturefan/extract_texture_qwen_image_edit_2509", "extract_texture_qwen_image_edit_2509.safetensors"),
      lora("texturefan/apply_texture_qwen_image_edit_2509", "apply_texture_v2_qwen_image_edit_2509.safetensors"),
      lora("animefan/Qwen-Image-Edit-2509-Photo-to-Anime", "Qwen-Image-Edit-2509-Photo-to-Anime_000001000.safetensors"),
      lora("eigen-ai-labs/eigen-banana-qwen-image-edit", "eigen-banana-qwen-image-edit-2509-fp16-lora.safetensors"),
      lora("lightfan/Qwen-Image-Edit-2509-Light_restoration", "移除光影.safetensors"),
    ],
  },
  lora_groups_by_pipeline: {
    "Z-IMAGE": ["z_image"],
    FLUX_DEV_Q: ["default"],
    SD35_LARGE: ["default"],
    SD35_MEDIUM: ["default"],
    SDXL: ["default"],
    FLUX_SCHNELL_Q: ["default"],
    FLUX_DEV: ["default"],
    FLUX_SCHNELL: ["default"],
    DIFFUSERS_QWEN_IMAGE: ["qwen", "qwen_edit"],
    DIFFUSERS_MOSS_IMAGE: ["default"],
    DIFFUSERS_HIDREAM: ["hidream"],
    "DIFFUSERS_FLUX.2": ["flux2"],
    "DIFFUSERS_Z-IMAGE": ["z_image"],
    DIFFUSERS_ERNIE_IMAGE: ["default"],
    "DIFFUSERS_WAN_2.2": ["default"],
    DIFFUSERS_LTX2: ["default"],
  },
};
