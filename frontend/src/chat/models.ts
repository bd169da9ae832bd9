// The local chat models offered on the TEXT screen, in the order shown.
// `model` picks the generator on the native side.
export type ChatModelType = "Qwen3_0Q" | "Qwen2_5" | "GoogleGemma3";

export interface ChatModel {
  name: string;
  repo: string;
  filename: string;
  tokenizer: string;
  model: ChatModelType;
}

const qwen3 = (name: string, repo: string, filename: string, tokenizer: string): ChatModel =>
  ({ name, repo, filename, tokenizer, model: "Qwen3_0Q" });
const qwen25 = (name: string, repo: string, filename: string, tokenizer: string): ChatModel =>
  ({ name, repo, filename, tokenizer, model: "Qwen2_5" });
const gemma3 = (name: string, repo: string, filename: string): ChatModel =>
  ({ name, repo, filename, tokenizer: "google/gemma-3-4b-it", model: "GoogleGemma3" });

export const CHAT_MODELS: readonly ChatModel[] = [
  qwen3("Qwen 3 8B Q4 GGUF", "unsloth/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Qwen/Qwen3-8B"),
  qwen3("Qwen 3 8B Uncensor Q4 GGUF", "mradermacher/Qwen3-8B-abliterated-GGUF", "Qwen3-8B-abliterated.Q4_K_M.gguf", "Qwen/Qwen3-8B"),
  qwen3("Qwen 3 8B Josiefied Abliterated Q4 GGUF", "mradermacher/Josiefied-Qwen3-8B-abliterated-v1-GGUF",
    "Josiefied-Qwen3-8B-abliterated-v1.Q4_K_M.gguf", "Qwen/Qwen3-8B"),
  qwen3("Polaris 4B Preview GGUF", "QuantFactory/Polaris-4B-Preview-GGUF", "Polaris-4B-Preview.Q8_0.gguf", "Qwen/Qwen3-4B"),
  qwen3("Polaris 7B Preview GGUF", "QuantFactory/Polaris-7B-Preview-GGUF", "Polaris-7B-Preview.Q8_0.gguf", "Qwen/Qwen3-4B"),
  qwen3("Qwen 3 0.6B Q4 GGUF", "unsloth/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q4_K_M.gguf", "Qwen/Qwen3-0.6B"),
  qwen3("Qwen 3 1.7B Q4 GGUF", "unsloth/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q4_K_M.gguf", "Qwen/Qwen3-1.7B"),
  qwen3("Qwen 3 4B Q4 GGUF", "unsloth/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", "Qwen/Qwen3-4B"),
  qwen3("Qwen 3 8B Q4 GGUF", "unsloth/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Qwen/Qwen3-8B"),
  qwen3("Qwen 3 14B Q4 GGUF", "unsloth/Qwen3-14B-GGUF", "Qwen3-14B-Q4_K_M.gguf", "Qwen/Qwen3-14B"),
  qwen25("JosieFied Qwen 2.5 7B INSTRUCT Abliterated Q4", "mradermacher/Josiefied-Qwen2.5-7B-Instruct-abliterated-v2-GGUF",
    "Josiefied-Qwen2.5-7B-Instruct-abliterated-v2.Q4_K_M.gguf", "Qwen/Qwen2.5-7B-Instruct"),
  qwen25("JosieFied Qwen 2.5 7B CODER Abliterated Q4", "mradermacher/Josiefied-Qwen2.5-Coder-7B-Instruct-abliterated-GGUF",
    "Josiefied-Qwen2.5-Coder-7B-Instruct-abliterated.Q4_K_M.gguf", "Qwen/Qwen2.5-7B-Instruct"),
  qwen25("JosieFied Qwen 2.5 14B INSTRUCT Abliterated Q4", "mradermacher/Josiefied-Qwen2.5-14B-Instruct-abliterated-v4-GGUF",
    "Josiefied-Qwen2.5-14B-Instruct-abliterated-v4.Q4_K_M.gguf", "Qwen/Qwen2.5-14B-Instruct"),
  qwen25("JosieFied Qwen 2.5 14B CODER Abliterated Q4", "mradermacher/Josiefied-Qwen2.5-Coder-14B-Instruct-abliterated-GGUF",
    "Josiefied-Qwen2.5-Coder-14B-Instruct-abliterated.Q4_K_M.gguf", "Qwen/Qwen2.5-14B-Instruct"),
  qwen25("JosieFied Qwen 2.5 3B INSTRUCT Abliterated Q4", "mradermacher/Josiefied-Qwen2.5-3B-Instruct-abliterated-v2-GGUF",
    "Josiefied-Qwen2.5-3B-Instruct-abliterated-v2.Q4_K_M.gguf", "Qwen/Qwen2.5-3B-Instruct"),
  qwen25("Qwen 2.5 14B CODER MERGE Q4", "mradermacher/Qwen2.5-14B-Coder-Merge-GGUF", "Qwen2.5-14B-Coder-Merge.Q4_K_M.gguf",
    "Qwen/Qwen2.5-14B-Instruct"),
  qwen25("Qwen 2.5 7B Instruct ", "bartowski/Qwen2.5-7B-Instruct-GGUF", "Qwen2.5-7B-Instruct-Q4_K_M.gguf", "Qwen/Qwen2.5-7B-Instruct"),
  gemma3("Gemma 3 Grok Distilled 4B Q8", "mradermacher/gemma-3-4b-it-grok-distilled-GGUF", "gemma-3-4b-it-grok-distilled.Q8_0.gguf"),
  gemma3("Gemma 3 Amoral v2 4B Q4", "mradermacher/amoral-gemma3-4B-v2-GGUF", "amoral-gemma3-4B-v2.Q4_K_M.gguf"),
  gemma3("Gemma 3 Amoral v2 12B Q4", "mradermacher/amoral-gemma3-12B-v2-GGUF", "amoral-gemma3-12B-v2.Q4_K_M.gguf"),
  gemma3("Gemma 3 4B Q4", "google/gemma-3-4b-it-qat-q4_0-gguf", "gemma-3-4b-it-q4_0.gguf"),
  gemma3("Gemma 3 12B Q4", "bartowski/google_gemma-3-12b-it-GGUF", "google_gemma-3-12b-it-Q4_K_M.gguf"),
];
