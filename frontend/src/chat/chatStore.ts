// The one conversation of the front end. It lives as long as the page, so
// leaving the TEXT screen and coming back shows it unchanged; nothing of it
// is stored on disk.
import { createRoot, createSignal } from "solid-js";
import { CommandChannel } from "../bridge/transport";
import { NativeClient, type SystemInfo } from "../native/client";
import { appendPiece, chatRequest, type ChatMessage, type ChatRequest, MAX_SEED, sendTurn } from "./chatRules";
import { CHAT_MODELS } from "./models";

// What the status line says while the answer's text streams in.
export const ANSWERING_STATUS = "Answering";

export type ChatInvoke = (args: ChatRequest, reader: CommandChannel<ChatMessage>) => Promise<unknown>;

// Whether the system information (the reading the status bar shows) found
// a GPU: a device with a name and memory.
export function hasUsableGpu(info: SystemInfo | undefined): boolean {
  const gpu = info?.gpu;
  const total = gpu?.memory_info?.total;
  return typeof gpu?.name === "string" && gpu.name !== "" && typeof total === "number" && total > 0;
}

// Asks the native side once; a failed reading counts as no GPU.
export async function probeGpu(): Promise<boolean> {
  try {
    return hasUsableGpu(await NativeClient.System.systemInfo());
  } catch {
    return false;
  }
}

export function createChatStore(
  invoke: ChatInvoke = NativeClient.Chat.chat,
  random: () => number = Math.random,
  gpuFound: () => Promise<boolean> = probeGpu,
) {
  const [chat, setChat] = createSignal<string[]>([]);
  const [answerPosition, setAnswerPosition] = createSignal(0);
  const [newChat, setNewChat] = createSignal("");
  const [submitting, setSubmitting] = createSignal(false);
  // The device starts on the GPU only where one was found, on the CPU
  // otherwise (and until the answer comes); the user's own choice stands.
  const [gpuChoice, setGpuChoice] = createSignal<boolean | undefined>(undefined);
  const [gpuDetected, setGpuDetected] = createSignal(false);
  void gpuFound().then(setGpuDetected, () => {});
  const gpu = () => gpuChoice() ?? gpuDetected();
  const setGpu = (on: boolean) => setGpuChoice(on);
  const [deepThink, setDeepThink] = createSignal(false);
  const [selectedModel, setSelectedModel] = createSignal(1);
  const [ipcChannelStatus, setIpcChannelStatus] = createSignal<string | undefined>(undefined);
  // Whether the newest answer has text yet.
  const [answering, setAnswering] = createSignal(false);
  // A cleared conversation drops whatever its running answers still send;
  // each answer otherwise streams into its own entry, even after a later
  // send. The status line is the newest call's: an older answer that is
  // still being written (or ending, once the newer question stopped it)
  // does not speak over it.
  let conversation = 0;
  let lastCall = 0;

  function handleChat(): Promise<void> {
    const call = ++lastCall;
    const mine = conversation;
    const { prompt, stored, answerAt } = sendTurn(chat(), newChat(), deepThink());
    const reader = new CommandChannel<ChatMessage>();
    reader.onmessage = (m) => {
      if (mine !== conversation) return;
      if (m.msg) setChat((c) => appendPiece(c, answerAt, m.msg));
      if (call !== lastCall) return;
      if (m.msg) setAnswering(true);
      setIpcChannelStatus(m.status);
    };
    setAnswering(false);
    setSubmitting(true);
    setChat(stored);
    setAnswerPosition(answerAt);
    setNewChat("");
    const request = chatRequest(prompt, CHAT_MODELS[selectedModel()] ?? CHAT_MODELS[0]!, gpu(), Math.floor(random() * MAX_SEED));
    return invoke(request, reader).then(
      () => {
        if (call === lastCall && mine === conversation) setSubmitting(false);
      },
      // A failed run keeps the send button waiting: the status line shows
      // the error until the user clears the input or the conversation.
      (e) => console.error("chat", e),
    );
  }

  function deleteChatSection(index: number) {
    setChat((c) => c.filter((_, i) => i !== index));
  }

  function clearConversation() {
    conversation++;
    setSubmitting(false);
    setChat([]);
    setIpcChannelStatus(undefined);
    setAnswering(false);
  }

  // The status as the screen shows it: the native side says "Thinking" with
  // every piece of the answer, but once text has come the model is writing.
  const shownStatus = () => {
    const status = ipcChannelStatus();
    return status === "Thinking" && answering() ? ANSWERING_STATUS : status;
  };

  function clearInput() {
    setNewChat("");
    setSubmitting(false);
  }

  return {
    chat, answerPosition, newChat, submitting, gpu, deepThink, selectedModel, ipcChannelStatus, shownStatus,
    setChat, setNewChat, setSubmitting, setGpu, setDeepThink, setSelectedModel,
    handleChat, deleteChatSection, clearConversation, clearInput,
  };
}

export type ChatStore = ReturnType<typeof createChatStore>;

let store: ChatStore | undefined;

export function useChatStore(): ChatStore {
  store ??= createRoot(() => createChatStore());
  return store;
}
