export interface PromptPreset {
  name: string;
  prefix: string;
  suffix: string;
}

export const STYLE_PRESETS: PromptPreset[] = [
  { name: "HQ", prefix: "", suffix: ", coherent, detailed, high quality" },
  { name: "EHQ", prefix: "magnificent, ", suffix: ", award-winning, professional, highly detailed" },
  { name: "Photographic", prefix: "cinematic photo ", suffix: ". 35mm photograph, film, highly detailed" },
  { name: "Concept", prefix: "Fantasy Concept art of ", suffix: ". magnificent, painterly, epic, majestic, art, cover art, dreamlike" },
  { name: "Fashion", prefix: "cinematic photo a centered model, upper body, fashion model, ", suffix: ", very detailed face, designer outfit, award-winning photo,editorial, 35mm, film, professional" },
  { name: "Graffiti", prefix: "graffiti style photo of ", suffix: ",  street art, bold, colorful, vibrant, dynamic, urban, rebellious, intricate, refined" },
  { name: "Comic", prefix: "comic ", suffix: " graphic illustration, comic art, graphic novel art, vibrant, highly detailed" },
  { name: "Fantasy", prefix: "ethereal fantasy concept art of ", suffix: ", magnificent, painterly, epic, majestic, magical, fantasy art, cover art, dreamy" },
  { name: "NeonPunk", prefix: "neonpunk style ", suffix: ". cyberpunk, vaporwave, neon, vibrant, stunningly beautiful, crisp, detailed, sleek, ultramodern, magenta highlights, dark purple shadows, high contrast, cinematic, intricate, glitch" },
  { name: "Line art", prefix: "line art drawing ", suffix: ". professional, sleek, modern, minimalist, graphic, line art, vector graphics" },
  { name: "Cinema 1", prefix: "photograph of ", suffix: ", cinematic composition, artistic story, film grain, great lighting, well lit, highly detailed" },
  { name: "Cinema 2", prefix: "cinematic film still ", suffix: ". shallow depth of field, vignette, highly detailed, high budget Hollywood movie, bokeh, cinemascope, moody, epic, gorgeous, film grain, grainy" },
  { name: "Pixel", prefix: "pixel art ", suffix: ". low-res, blocky, pixel art style, 8-bit graphics" },
];

export const NEGATIVE_PRESETS: PromptPreset[] = [
  { name: "HQ", prefix: "", suffix: ", low quality, low detail, blury, unsharp, chem trails, cross eyed, deformed hands, deformed anatomy, deformed body" },
];

export const RESOLUTION_PRESETS = [
  "1024x1024", "1024x768", "1152x640", "1152x768", "1152x864", "1152x896", "1152x920", "1200x832", "1216x832",
  "1216x896", "1248x832", "1280x736", "1280x768", "1280x800", "1280x704", "1344x768", "1344x832", "1440x720",
  "1456x728", "1536x640", "1584x664", "1768x592",
];

export const presetActive = (text: string, p: PromptPreset) => text.includes(p.prefix) && text.includes(p.suffix);

export function togglePreset(text: string, p: PromptPreset): string {
  if (!presetActive(text, p)) return p.prefix + text + p.suffix;
  const withoutPrefix = p.prefix === "" ? text : text.replace(p.prefix, "");
  return withoutPrefix.replace(p.suffix, "");
}
