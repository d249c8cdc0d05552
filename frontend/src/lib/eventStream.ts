import { ApiError, type FetchLike } from "./api";

// One record of the login event stream.
export interface AuthEvent {
  status?: string;
  qr_code?: string;
  dynamic_link?: string;
  token?: string;
  error?: string;
  email?: string;
  image?: string;
}

// Splits the event stream into records. A record is complete only at its blank line, so a
// chunk that ends in the middle of one leaves the rest in the buffer for the next chunk.
export class EventStreamParser {
  private buffer = "";

  push(chunk: string): AuthEvent[] {
    this.buffer += chunk;
    const pieces = this.buffer.split("\n\n");
    this.buffer = pieces.pop() ?? "";
    const events: AuthEvent[] = [];
    for (const piece of pieces) {
      if (!piece.startsWith("data: ")) continue;
      try {
        const value: unknown = JSON.parse(piece.slice("data: ".length));
        if (value !== null && typeof value === "object" && !Array.isArray(value)) events.push(value as AuthEvent);
      } catch {
        // A piece that is not JSON is skipped; the stream goes on.
      }
    }
    return events;
  }
}

export function endsStream(event: AuthEvent): boolean {
  return event.status === "completed" || event.status === "error";
}

// Reads a body stream to its end or to the first record that ends the login, handing each
// record to `onEvent` in order. The reader is cancelled when reading stops early.
export async function readEventStream(body: ReadableStream<Uint8Array>, onEvent: (event: AuthEvent) => void): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const parser = new EventStreamParser();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      for (const event of parser.push(decoder.decode(value, { stream: true }))) {
        onEvent(event);
        if (endsStream(event)) return;
      }
    }
  } finally {
    reader.cancel().catch(() => undefined);
  }
}

// Starts a login: POST /v1/auth and relay its records. Rejects on a transport failure or an
// answer that is not a stream; an abort through `signal` resolves quietly.
export async function startLoginStream(fetchImpl: FetchLike, onEvent: (event: AuthEvent) => void, signal: AbortSignal): Promise<void> {
  try {
    const response = await fetchImpl("/v1/auth", {
      method: "POST",
      headers: { Accept: "text/event-stream", "Cache-Control": "no-cache" },
      signal,
    });
    if (!response.ok) throw await ApiError.fromAnswer(response);
    if (response.body === null) throw new Error(`login stream answered ${response.status}`);
    await readEventStream(response.body, onEvent);
  } catch (error) {
    if (signal.aborted) return;
    throw error;
  }
}

// Errors after which this login cannot succeed: the dialog closes instead of waiting.
export const FATAL_LOGIN_ERRORS = new Set([
  "no email found in credential",
  "user not found",
  "failed to get users",
  "credential presentation failed, please try again",
]);
