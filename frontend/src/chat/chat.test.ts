import { describe, expect, it, vi } from "vitest";
import { createRoot } from "solid-js";
import type { CommandChannel } from "../bridge/transport";
import { appendPiece, chatRequest, type ChatMessage, type ChatRequest, copyText, sendTurn, userTurn, withoutThinkMarker } from "./chatRules";
import { ANSWERING_STATUS, createChatStore, hasUsableGpu } from "./chatStore";
import { CHAT_MODELS } from "./models";

describe("chat rules", () => {
  it("wraps the user's text with the think marker, kept only in the prompt", () => {
    expect(userTurn("hi", false)).toBe("\n\n/no_think\nhi\n\n");
    expect(userTurn("hi", true)).toBe("\n\n/think\nhi\n\n");
    const first = sendTurn([], "hi", true);
    expect(first.prompt).toBe("\n\n/think\nhi\n\n");
    expect(first.stored).toEqual(["\n\n \nhi\n\n"]);
    expect(first.answerAt).toBe(1);
    const second = sendTurn([...first.stored, "answer /think kept"], "more", false);
    expect(second.prompt).toBe("\n\n \nhi\n\nanswer /think kept\n\n/no_think\nmore\n\n");
    // Every stored entry loses its first markers.
    expect(second.stored).toEqual(["\n\n \nhi\n\n", "answer   kept", "\n\n \nmore\n\n"]);
    expect(second.answerAt).toBe(3);
    expect(withoutThinkMarker("/no_think /think /think")).toBe("    /think");
  });

  it("appends pieces to their own entry, making it when missing", () => {
    expect(appendPiece(["q"], 1, "a")).toEqual(["q", "a"]);
    expect(appendPiece(["q", "a"], 1, "b")).toEqual(["q", "ab"]);
    expect(appendPiece(["q"], 3, "x")).toEqual(["q", "", "", "x"]);
  });

  it("copies without the first thinking markers and leading line feeds", () => {
    expect(copyText("\n\n<think>\nhmm\n</think>\n\nAnswer <think>")).toBe("hmm\n\n\nAnswer <think>");
  });

  it("builds the request of the table", () => {
    const r = chatRequest("p", CHAT_MODELS[5]!, false, 42);
    expect(Object.keys(r)).toEqual(["model", "prompt", "sample_len", "tokenizer", "temperature", "top_p", "top_k", "seed",
      "tracing", "split_prompt", "cpu", "repeat_penalty", "repeat_last_n", "repo", "filename", "tokenizer_repo",
      "model_type", "system"]);
    expect(r).toMatchObject({ model: null, prompt: "p", sample_len: 10000, temperature: 0.8, seed: 42, cpu: true,
      repeat_penalty: 1.1, repeat_last_n: 64, repo: "unsloth/Qwen3-0.6B-GGUF", filename: "Qwen3-0.6B-Q4_K_M.gguf",
      tokenizer_repo: "Qwen/Qwen3-0.6B", model_type: "Qwen3_0Q" });
    expect(r.system).toContain("QIRO");
    expect(r.system.length).toBeGreaterThan(600);
    expect(r.system.length).toBeLessThan(800);
  });

  it("lists the models in order, every Gemma on the 4B tokenizer", () => {
    expect(CHAT_MODELS).toHaveLength(22);
    expect(CHAT_MODELS[0]).toEqual(CHAT_MODELS[8]);
    expect(CHAT_MODELS[16]!.name).toBe("Qwen 2.5 7B Instruct ");
    for (const m of CHAT_MODELS.slice(17)) expect([m.model, m.tokenizer]).toEqual(["GoogleGemma3", "google/gemma-3-4b-it"]);
    for (const m of CHAT_MODELS) expect(m.filename.endsWith(".gguf")).toBe(true);
  });
});

// A stand-in for the native command: the test sends the pieces and settles
// each call by hand.
function harness(gpuFound: () => Promise<boolean> = async () => true) {
  const calls: { args: ChatRequest; reader: CommandChannel<ChatMessage>; resolve: () => void; reject: (e: unknown) => void }[] = [];
  const invoke = (args: ChatRequest, reader: CommandChannel<ChatMessage>) =>
    new Promise<unknown>((resolve, reject) => calls.push({ args, reader, resolve: () => resolve(""), reject }));
  const store = createRoot(() => createChatStore(invoke, () => 0.5, gpuFound));
  return { store, calls };
}

describe("chat device", () => {
  it("counts a GPU only when the system information names one with memory", () => {
    const info = (gpu: unknown) => ({ machine_id: "m", qiro_version: "0.12.0", gpu }) as never;
    expect(hasUsableGpu(info({ name: "NVIDIA RTX 4090", memory_info: { free: 1, total: 24e9, used: 0 } }))).toBe(true);
    // What the native side answers without an NVIDIA driver.
    expect(hasUsableGpu(info({ name: null, memory_info: { free: 0, total: 0, used: 0 } }))).toBe(false);
    expect(hasUsableGpu(info({ name: "GPU", memory_info: { free: 0, total: 0, used: 0 } }))).toBe(false);
    expect(hasUsableGpu(undefined)).toBe(false);
  });

  it("starts on the CPU without a GPU and on the GPU with one", async () => {
    for (const found of [false, true]) {
      const { store, calls } = harness(async () => found);
      await Promise.resolve();
      expect(store.gpu()).toBe(found);
      store.setNewChat("hi");
      void store.handleChat();
      expect(calls[0]!.args.cpu).toBe(!found);
    }
  });

  it("starts on the CPU until the reading comes, and keeps the user's choice", async () => {
    let answer: (found: boolean) => void = () => {};
    const { store } = harness(() => new Promise((resolve) => (answer = resolve)));
    expect(store.gpu()).toBe(false);
    store.setGpu(false);
    answer(true);
    await Promise.resolve();
    expect(store.gpu()).toBe(false);
    const failed = harness(() => Promise.reject(new Error("no host")));
    await Promise.resolve();
    expect(failed.store.gpu()).toBe(false);
  });
});

describe("chat store", () => {
  it("streams the answer into its entry in order and frees the button when done", async () => {
    const { store, calls } = harness();
    await Promise.resolve();
    store.setNewChat("hello");
    const done = store.handleChat();
    expect(store.submitting()).toBe(true);
    expect(store.newChat()).toBe("");
    expect(calls[0]!.args.seed).toBe(Math.floor(0.5 * 12319310));
    expect(calls[0]!.args.cpu).toBe(false);
    expect(calls[0]!.args.repo).toBe(CHAT_MODELS[1]!.repo);
    const send = (msg: string, status: string) => calls[0]!.reader.onmessage({ msg, status });
    send("", "Downloading model");
    expect(store.chat()).toEqual(["\n\n \nhello\n\n"]);
    send("Hel", "Thinking");
    send("lo", "Thinking");
    send("", "Finished");
    send("", "Ready");
    expect(store.chat()).toEqual(["\n\n \nhello\n\n", "Hello"]);
    expect(store.ipcChannelStatus()).toBe("Ready");
    calls[0]!.resolve();
    await done;
    expect(store.submitting()).toBe(false);
  });

  it("keeps each stream on its own answer and drops pieces after a clear", async () => {
    const { store, calls } = harness();
    store.setNewChat("one");
    void store.handleChat();
    calls[0]!.reader.onmessage({ msg: "A", status: "Thinking" });
    store.clearInput();
    store.setNewChat("two");
    void store.handleChat();
    calls[0]!.reader.onmessage({ msg: "a", status: "Thinking" });
    calls[1]!.reader.onmessage({ msg: "B", status: "Thinking" });
    expect(store.chat()).toEqual(["\n\n \none\n\n", "Aa", "\n\n \ntwo\n\n", "B"]);
    expect(calls[1]!.args.prompt).toBe("\n\n \none\n\nA\n\n/no_think\ntwo\n\n");
    // The first call ending does not free the button of the second.
    calls[0]!.resolve();
    await Promise.resolve();
    expect(store.submitting()).toBe(true);
    store.clearConversation();
    calls[1]!.reader.onmessage({ msg: "late", status: "Thinking" });
    expect(store.chat()).toEqual([]);
    expect(store.submitting()).toBe(false);
  });

  it("stays submitting after a failure until a clear", async () => {
    const { store, calls } = harness();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    store.setNewChat("x");
    const done = store.handleChat();
    calls[0]!.reader.onmessage({ msg: "", status: "Error: no usable GPU; choose CPU" });
    calls[0]!.reject("no usable GPU; choose CPU");
    await done;
    expect(store.submitting()).toBe(true);
    expect(store.ipcChannelStatus()).toBe("Error: no usable GPU; choose CPU");
    expect(error).toHaveBeenCalled();
    store.clearInput();
    expect(store.submitting()).toBe(false);
    error.mockRestore();
  });

  it("says Thinking only until text comes, speaks for the newest question only, and clears with the conversation", () => {
    const { store, calls } = harness();
    store.setNewChat("one");
    void store.handleChat();
    const first = (msg: string, status: string) => calls[0]!.reader.onmessage({ msg, status });
    first("", "Loading Model");
    expect(store.shownStatus()).toBe("Loading Model");
    first("", "Thinking");
    expect(store.shownStatus()).toBe("Thinking");
    first("A", "Thinking");
    expect(store.shownStatus()).toBe(ANSWERING_STATUS);
    expect(store.ipcChannelStatus()).toBe("Thinking");

    // Asked again while the first answer is still written: its pieces stay
    // its own, its statuses (its end among them) no longer show.
    store.clearInput();
    store.setNewChat("two");
    void store.handleChat();
    const second = (msg: string, status: string) => calls[1]!.reader.onmessage({ msg, status });
    second("", "Thinking");
    first("a", "Thinking");
    first("", "Error: the answer was stopped: a newer question took its place");
    expect(store.shownStatus()).toBe("Thinking");
    second("B", "Thinking");
    expect(store.shownStatus()).toBe(ANSWERING_STATUS);
    expect(store.chat()).toEqual(["\n\n \none\n\n", "Aa", "\n\n \ntwo\n\n", "B"]);

    store.clearConversation();
    expect(store.shownStatus()).toBeUndefined();
    second("late", "Thinking");
    expect(store.shownStatus()).toBeUndefined();
    store.setNewChat("three");
    void store.handleChat();
    calls[2]!.reader.onmessage({ msg: "", status: "Thinking" });
    expect(store.shownStatus()).toBe("Thinking");
  });

  it("deletes one entry", () => {
    const { store } = harness();
    store.setChat(["a", "b", "c"]);
    store.deleteChatSection(1);
    expect(store.chat()).toEqual(["a", "c"]);
  });
});
