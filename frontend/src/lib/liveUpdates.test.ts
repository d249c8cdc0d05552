import { LiveUpdates, MAX_RECONNECT_ATTEMPTS, liveUpdatesUrl, reconnectDelay, type SocketLike } from "./liveUpdates";

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((event: Event) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {}
  open() {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }
  fail() {
    this.readyState = 3;
    this.onclose?.(new Event("close") as CloseEvent);
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const live = new LiveUpdates({
    url: () => "ws://host/v1/ws?token=t",
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
  });
  return { live, sockets };
}

describe("LiveUpdates reconnecting", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("uses min(1000 * 1.5^n, 30000) ms", () => {
    expect([1, 2, 3, 8, 9, 10].map(reconnectDelay)).toEqual([1500, 2250, 3375, 25628.90625, 30000, 30000]);
  });

  it("reconnects with growing delays for at most ten attempts, then stays closed", () => {
    const { live, sockets } = setup();
    live.connect();
    for (let n = 1; n <= MAX_RECONNECT_ATTEMPTS; n++) {
      sockets[sockets.length - 1].fail();
      const before = sockets.length;
      vi.advanceTimersByTime(Math.floor(reconnectDelay(n)) - 1);
      expect(sockets.length).toBe(before);
      vi.advanceTimersByTime(1);
      expect(sockets.length).toBe(before + 1);
    }
    sockets[sockets.length - 1].fail();
    vi.advanceTimersByTime(60_000);
    expect(sockets.length).toBe(MAX_RECONNECT_ATTEMPTS + 1);
    expect(live.reconnectPending).toBe(false);
  });

  it("resets the counter when a connection opens and does nothing while connecting or open", () => {
    const { live, sockets } = setup();
    live.connect();
    live.connect();
    expect(sockets.length).toBe(1);
    sockets[0].fail();
    vi.advanceTimersByTime(1500);
    sockets[1].fail();
    expect(live.attemptCount).toBe(2);
    vi.advanceTimersByTime(2250);
    sockets[2].open();
    expect(live.attemptCount).toBe(0);
    live.connect();
    expect(sockets.length).toBe(3);
    sockets[2].fail();
    vi.advanceTimersByTime(1499);
    expect(sockets.length).toBe(3);
    vi.advanceTimersByTime(1);
    expect(sockets.length).toBe(4);
  });

  it("stops on disconnect: pending reconnect cancelled and counter reset", () => {
    const { live, sockets } = setup();
    live.connect();
    sockets[0].fail();
    expect(live.reconnectPending).toBe(true);
    live.disconnect();
    expect(live.attemptCount).toBe(0);
    vi.advanceTimersByTime(60_000);
    expect(sockets.length).toBe(1);

    live.connect();
    sockets[1].open();
    live.disconnect();
    expect(sockets[1].closed).toBe(true);
    vi.advanceTimersByTime(60_000);
    expect(sockets.length).toBe(2);
  });

  it("retries when the socket cannot be created", () => {
    let calls = 0;
    const live = new LiveUpdates({
      url: () => "ws://x",
      createSocket: () => {
        calls++;
        throw new Error("blocked");
      },
    });
    live.connect();
    vi.advanceTimersByTime(1500);
    expect(calls).toBe(2);
  });
});

describe("LiveUpdates messages", () => {
  it("gives each message to every handler even when one throws, and drops unparsable ones", () => {
    const errors: unknown[] = [];
    const sockets: FakeSocket[] = [];
    const live = new LiveUpdates({
      url: () => "ws://x",
      createSocket: (u) => {
        const s = new FakeSocket(u);
        sockets.push(s);
        return s;
      },
      onHandlerError: (e) => errors.push(e),
    });
    const seen: string[] = [];
    live.addHandler(() => {
      throw new Error("first handler fails");
    });
    live.addHandler((m) => seen.push(m.type));
    live.connect();
    sockets[0].open();
    sockets[0].onmessage?.(new MessageEvent("message", { data: "not json" }));
    sockets[0].onmessage?.(new MessageEvent("message", { data: '{"type":"org_status_change","metadata":{"status":"created"}}\n' }));
    expect(seen).toEqual(["org_status_change"]);
    expect(errors).toHaveLength(1);
  });

  it("builds the URL after the page's scheme with the token URL-encoded", () => {
    expect(liveUpdatesUrl({ protocol: "https:", host: "c.example:8443" }, "a.b+c/=")).toBe("wss://c.example:8443/v1/ws?token=a.b%2Bc%2F%3D");
    expect(liveUpdatesUrl({ protocol: "http:", host: "127.0.0.1:8080" }, "t")).toBe("ws://127.0.0.1:8080/v1/ws?token=t");
  });
});
