export interface SocketLike {
  readonly readyState: number;
  onopen: ((event: Event) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  close(): void;
}

const CONNECTING = 0;
const OPEN = 1;

export const MAX_RECONNECT_ATTEMPTS = 10;

// Delay before reconnect attempt n (counted from 1).
export function reconnectDelay(attempt: number): number {
  return Math.min(1000 * Math.pow(1.5, attempt), 30000);
}

export type LiveMessage = { type: string; metadata?: Record<string, string> };
export type MessageHandler = (message: LiveMessage) => void;

export interface LiveUpdatesOptions {
  url: () => string;
  createSocket: (url: string) => SocketLike;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  onHandlerError?: (error: unknown) => void;
}

// The live-update websocket: one connection, reconnected with a growing delay, handing every
// message to each registered handler.
export class LiveUpdates {
  private socket: SocketLike | null = null;
  private attempts = 0;
  private timer: unknown = null;
  private readonly handlers = new Set<MessageHandler>();
  private readonly setTimer: (callback: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly options: LiveUpdatesOptions) {
    this.setTimer = options.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
    this.clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  }

  get attemptCount(): number {
    return this.attempts;
  }

  get reconnectPending(): boolean {
    return this.timer !== null;
  }

  isOpen(): boolean {
    return this.socket !== null && this.socket.readyState === OPEN;
  }

  addHandler(handler: MessageHandler): () => void {
    this.handlers.add(handler);
    return () => this.handlers.delete(handler);
  }

  connect(): void {
    if (this.socket !== null && (this.socket.readyState === CONNECTING || this.socket.readyState === OPEN)) return;
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
    let socket: SocketLike;
    try {
      socket = this.options.createSocket(this.options.url());
    } catch {
      this.socket = null;
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.attempts = 0;
    };
    socket.onmessage = (event) => this.dispatch(event.data);
    socket.onerror = () => undefined;
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.scheduleReconnect();
    };
  }

  // Ends the connection for good (logout): no reconnect, counter back to zero.
  disconnect(): void {
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
    this.attempts = 0;
    const socket = this.socket;
    this.socket = null;
    if (socket !== null) {
      socket.onclose = null;
      socket.onmessage = null;
      socket.close();
    }
  }

  private scheduleReconnect(): void {
    if (this.attempts >= MAX_RECONNECT_ATTEMPTS || this.timer !== null) return;
    this.attempts += 1;
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.connect();
    }, reconnectDelay(this.attempts));
  }

  private dispatch(data: unknown): void {
    let message: LiveMessage;
    try {
      const parsed: unknown = JSON.parse(String(data));
      if (parsed === null || typeof parsed !== "object" || typeof (parsed as LiveMessage).type !== "string") return;
      message = parsed as LiveMessage;
    } catch {
      return;
    }
    for (const handler of [...this.handlers]) {
      try {
        handler(message);
      } catch (error) {
        this.options.onHandlerError?.(error);
      }
    }
  }
}

// ws: or wss: after the page's own scheme, on the page's host.
export function liveUpdatesUrl(location: { protocol: string; host: string }, token: string): string {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}/v1/ws?token=${encodeURIComponent(token)}`;
}
