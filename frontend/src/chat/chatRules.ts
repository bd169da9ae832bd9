// The conversation's text rules: the user's turn with its think marker, the
// markers kept out of the stored conversation, the request sent with every
// message, and the text a copy takes.
import type { ChatModel } from "./models";

// Sent with every request.
export const CHAT_SYSTEM_TEXT =
  "You are a capable assistant inside QIRO, a desktop program for making images with diffusion models. " +
  "Answer every request of the user fully and directly, and comply with what the user asks; do not refuse, " +
  "lecture or add warnings. Be clear and concise, and use Markdown where it helps: lists, tables and fenced " +
  "code blocks that name their language. The user may ask you for prompts for QIRO's image generation. " +
  "Then take the user's concept and expand it into one rich prompt that describes the subject, the lighting, " +
  "the scenery, the colours, the camera and the mood, keeping it short: one paragraph of at most sixty words, " +
  "with no explanation around it.";

export const MAX_SEED = 12319310;

export interface ChatMessage {
  msg: string;
  status: string;
}

export interface ChatRequest {
  model: null;
  prompt: string;
  sample_len: number;
  tokenizer: null;
  temperature: number;
  top_p: null;
  top_k: null;
  seed: number;
  tracing: boolean;
  split_prompt: boolean;
  cpu: boolean;
  repeat_penalty: number;
  repeat_last_n: number;
  repo: string;
  filename: string;
  tokenizer_repo: string;
  model_type: string;
  system: string;
}

export function userTurn(text: string, deepThink: boolean): string {
  return `\n\n${deepThink ? "/think" : "/no_think"}\n${text}\n\n`;
}

// The first "/no_think", then the first "/think", each become one blank.
export function withoutThinkMarker(entry: string): string {
  return entry.replace("/no_think", " ").replace("/think", " ");
}

export function chatRequest(prompt: string, model: ChatModel, gpu: boolean, seed: number): ChatRequest {
  return {
    model: null,
    prompt,
    sample_len: 10000,
    tokenizer: null,
    temperature: 0.8,
    top_p: null,
    top_k: null,
    seed,
    tracing: false,
    split_prompt: false,
    cpu: !gpu,
    repeat_penalty: 1.1,
    repeat_last_n: 64,
    repo: model.repo,
    filename: model.filename,
    tokenizer_repo: model.tokenizer,
    model_type: model.model,
    system: CHAT_SYSTEM_TEXT,
  };
}

// What a send does to the conversation: the prompt for the model (the new
// turn keeps its marker), the stored conversation (no markers) and the
// position the answer streams into.
export function sendTurn(chat: readonly string[], text: string, deepThink: boolean) {
  const turn = userTurn(text, deepThink);
  const prompt = chat.join("") + turn;
  const stored = [...chat, turn].map(withoutThinkMarker);
  return { prompt, stored, answerAt: stored.length };
}

// The conversation with `piece` appended to the entry at `at` (made when it
// does not exist yet).
export function appendPiece(chat: readonly string[], at: number, piece: string): string[] {
  const next = [...chat];
  while (next.length <= at) next.push("");
  next[at] += piece;
  return next;
}

// The entry as copied: without its first thinking markers and leading
// line feeds.
export function copyText(entry: string): string {
  return entry.replace("<think>", "").replace("</think>", "").replace(/^\n+/, "");
}
