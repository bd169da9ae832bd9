import { afterEach, describe, expect, it } from "vitest";
import { CommandChannel, httpTransport, invokeCommand, setTransport, shellTransport, type ShellBridge } from "./transport";

// A bridge that answers like the shell: the pieces of a streaming call go to
// its handler first, then the answer settles the call.
function streamingBridge(pieces: unknown[], answer: unknown) {
  const seen: { name: string; args: string; streamed: boolean }[] = [];
  const bridge: ShellBridge = {
    async invoke(name, args, onPiece) {
      seen.push({ name, args: JSON.stringify(args), streamed: typeof onPiece === "function" });
      await Promise.resolve();
      for (const piece of pieces) onPiece?.(piece);
      return answer;
    },
    convertFileSrc: (p) => p,
  };
  return { bridge, seen };
}

describe("streamed answers", () => {
  afterEach(() => setTransport(httpTransport("http://127.0.0.1:1")));

  it("delivers the pieces to the channel in order and leaves a marker among the arguments", async () => {
    const { bridge, seen } = streamingBridge([{ msg: "a" }, { msg: "b" }, { msg: "c" }], "done");
    setTransport(shellTransport(bridge));
    const reader = new CommandChannel<{ msg: string }>();
    const got: string[] = [];
    reader.onmessage = (piece) => got.push(piece.msg);
    await expect(invokeCommand("chat", { args: { prompt: "hi" }, reader, skipped: undefined })).resolves.toBe("done");
    expect(got).toEqual(["a", "b", "c"]);
    expect(seen).toEqual([{ name: "chat", args: '{"args":{"prompt":"hi"},"reader":{"channel":true}}', streamed: true }]);

    await invokeCommand("get_queue");
    expect(seen[1].streamed).toBe(false);
  });

  it("refuses a call that carries two channels", async () => {
    const { bridge, seen } = streamingBridge([], null);
    setTransport(shellTransport(bridge));
    await expect(invokeCommand("chat", { a: new CommandChannel(), b: new CommandChannel() })).rejects.toBe(
      "Command chat was given more than one channel",
    );
    expect(seen).toEqual([]);
  });

  it("reads a streamed answer over HTTP as JSON lines", async () => {
    const lines = (tail: string) =>
      async () =>
        new Response(`{"piece":1}\n{"piece":{"x":2}}\n${tail}`, {
          headers: { "content-type": "application/x-ndjson" },
        });
    const cases: { tail: string; outcome: "resolve" | "reject"; value: unknown }[] = [
      { tail: '{"ok":"finished"}\n', outcome: "resolve", value: "finished" },
      { tail: '{"error":"Error: out of memory"}\n', outcome: "reject", value: "Error: out of memory" },
      { tail: "", outcome: "reject", value: "The QIRO host ended the answer early" },
    ];
    for (const c of cases) {
      setTransport(httpTransport("http://host", lines(c.tail) as unknown as typeof fetch));
      const reader = new CommandChannel();
      const got: unknown[] = [];
      reader.onmessage = (piece) => got.push(piece);
      const call = invokeCommand("chat", { reader });
      if (c.outcome === "resolve") await expect(call).resolves.toEqual(c.value);
      else await expect(call).rejects.toEqual(c.value);
      expect(got).toEqual([1, { x: 2 }]);
    }
  });

  it("hands each streamed piece on as soon as its line has arrived", async () => {
    const encoder = new TextEncoder();
    let push!: (part: string | Uint8Array) => void;
    let end!: () => void;
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        push = (part) => controller.enqueue(typeof part === "string" ? encoder.encode(part) : part);
        end = () => controller.close();
      },
    });
    const fetchImpl = async () => new Response(body, { headers: { "content-type": "application/x-ndjson" } });
    setTransport(httpTransport("http://host", fetchImpl as unknown as typeof fetch));
    const reader = new CommandChannel();
    const got: unknown[] = [];
    reader.onmessage = (piece) => got.push(piece);
    let answered = false;
    const call = invokeCommand("chat", { reader }).then((v) => {
      answered = true;
      return v;
    });
    const settle = () => new Promise((resolve) => setTimeout(resolve, 10));
    // A line cut between two reads, and a character cut between its bytes.
    push('{"piece":"h');
    await settle();
    expect(got).toEqual([]);
    push('\u00e9"}\n{"piece":');
    await settle();
    expect(got).toEqual(["h\u00e9"]);
    const snowman = encoder.encode('"\u2603"}\n');
    push(snowman.slice(0, 2));
    await settle();
    expect(got).toEqual(["h\u00e9"]);
    expect(answered).toBe(false);
    push(snowman.slice(2));
    push('{"ok":"done"}');
    end();
    await expect(call).resolves.toBe("done");
    expect(got).toEqual(["h\u00e9", "\u2603"]);
  });
});
