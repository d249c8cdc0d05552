import { EventStreamParser, readEventStream, startLoginStream, type AuthEvent } from "./eventStream";

function streamOf(chunks: string[]): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  return new ReadableStream({
    start(controller) {
      for (const chunk of chunks) controller.enqueue(encoder.encode(chunk));
      controller.close();
    },
  });
}

describe("EventStreamParser", () => {
  it("keeps a record split across chunks in the buffer until its blank line arrives", () => {
    const parser = new EventStreamParser();
    expect(parser.push('data: {"status":"proce')).toEqual([]);
    expect(parser.push('ssing","qr_code":"PHN2Zz4="}\n')).toEqual([]);
    expect(parser.push('\ndata: {"status":"completed","token":"t","email":"a@b.c"}\n\n')).toEqual([
      { status: "processing", qr_code: "PHN2Zz4=" },
      { status: "completed", token: "t", email: "a@b.c" },
    ]);
  });

  it("skips pieces that are not data records or not JSON", () => {
    const parser = new EventStreamParser();
    const events = parser.push(': comment\n\ndata: {broken\n\nevent: x\n\ndata: []\n\ndata: {"status":"processing"}\n\n');
    expect(events).toEqual([{ status: "processing" }]);
  });
});

describe("readEventStream", () => {
  it.each([
    ["completed", '{"status":"completed","token":"t","email":"a@b.c"}'],
    ["error", '{"status":"error","error":"user not found"}'],
  ])("stops reading at a %s record", async (_, last) => {
    const seen: AuthEvent[] = [];
    const body = streamOf(['data: {"status":"processing"}\n\n', `data: ${last}\n\ndata: {"status":"processing","qr_code":"late"}\n\n`]);
    await readEventStream(body, (e) => seen.push(e));
    expect(seen.map((e) => e.status)).toEqual(["processing", last.includes("completed") ? "completed" : "error"]);
  });

  it("decodes a multi-byte character split between chunks", async () => {
    const bytes = new TextEncoder().encode('data: {"status":"error","error":"é"}\n\n');
    const cut = bytes.indexOf(0xc3) + 1;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(bytes.slice(0, cut));
        c.enqueue(bytes.slice(cut));
        c.close();
      },
    });
    const seen: AuthEvent[] = [];
    await readEventStream(body, (e) => seen.push(e));
    expect(seen[0].error).toBe("é");
  });
});

describe("startLoginStream", () => {
  it("posts to /v1/auth asking for an event stream and rejects on a transport failure", async () => {
    const calls: Array<[string, RequestInit | undefined]> = [];
    const ok = async (url: string, init?: RequestInit) => {
      calls.push([url, init]);
      return new Response(streamOf(['data: {"status":"error","error":"x"}\n\n']), { status: 200 });
    };
    await startLoginStream(ok, () => undefined, new AbortController().signal);
    expect(calls[0][0]).toBe("/v1/auth");
    expect(calls[0][1]?.method).toBe("POST");
    expect(calls[0][1]?.headers).toEqual({ Accept: "text/event-stream", "Cache-Control": "no-cache" });

    const failing = async () => {
      throw new TypeError("Failed to fetch");
    };
    await expect(startLoginStream(failing, () => undefined, new AbortController().signal)).rejects.toThrow();
    const aborted = new AbortController();
    aborted.abort();
    await expect(startLoginStream(failing, () => undefined, aborted.signal)).resolves.toBeUndefined();
  });
});
