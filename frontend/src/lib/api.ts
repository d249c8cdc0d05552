import type { Session } from "./session";

export class ApiError extends Error {
  constructor(
    message: string,
    // Absent when no answer came back at all.
    readonly status?: number,
    // The `message` of the server's JSON error body, when it had one.
    readonly serverMessage?: string,
  ) {
    super(message);
    this.name = "ApiError";
  }

  // The error of a failed answer, carrying the `message` of its JSON body when it had one.
  static async fromAnswer(response: Response): Promise<ApiError> {
    return ApiError.fromBody(response.status, await response.text().catch(() => ""));
  }

  static fromBody(status: number, text: string): ApiError {
    const serverMessage = messageOf(parseJson(text));
    return new ApiError(serverMessage ?? `Request failed with status ${status}`, status, serverMessage);
  }
}

function parseJson(text: string): unknown {
  if (text === "") return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function messageOf(body: unknown): string | undefined {
  if (body === null || typeof body !== "object") return undefined;
  const message = (body as { message?: unknown }).message;
  return typeof message === "string" && message !== "" ? message : undefined;
}

export type Reachability = { reachable: boolean; sessionRejected: boolean };

// What an answer (or its absence) says about the server and the session.
export function classifyAnswer(status: number | undefined): Reachability {
  if (status === undefined || status >= 500) return { reachable: false, sessionRejected: false };
  return { reachable: true, sessionRejected: status === 401 };
}

// What the console says while no answer comes back, in the banner and in a form or page whose call
// failed for it: one set of words, so the user reads one state, not two.
export const UNREACHABLE_HEADING = "Connecting to Backend...";
export const UNREACHABLE_DETAIL = "We're having trouble reaching the server. Please wait while we try to reconnect.";
export const UNREACHABLE_TEXT = `${UNREACHABLE_HEADING} ${UNREACHABLE_DETAIL}`;

export function noAnswer(error: unknown): boolean {
  return error instanceof ApiError && error.status === undefined;
}

export function isNotFound(error: unknown): boolean {
  return error instanceof ApiError && error.status === 404;
}

// The text a form shows for a failed call: the server's own message, else why there was none,
// else the form's text.
export function errorText(error: unknown, fallback?: string): string {
  if (error instanceof ApiError && error.serverMessage) return error.serverMessage;
  if (noAnswer(error)) return UNREACHABLE_TEXT;
  return fallback ?? "An unexpected error occurred";
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

export interface RequestOptions {
  method?: string;
  json?: unknown;
  form?: FormData;
  headers?: Record<string, string>;
}

export class ApiClient {
  constructor(
    private readonly session: Session,
    private readonly fetchImpl: FetchLike = (input, init) => fetch(input, init),
  ) {}

  // Sends one request under /v1 and applies the reachability and session rules to its answer.
  async request<T>(path: string, options: RequestOptions = {}): Promise<T> {
    const headers: Record<string, string> = { ...(options.headers ?? {}) };
    const token = this.session.snapshot.token;
    if (token) headers["Authorization"] = `Bearer ${token}`;
    let body: BodyInit | undefined;
    if (options.form) {
      body = options.form;
    } else if (options.json !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(options.json);
    }
    let response: Response;
    try {
      response = await this.fetchImpl(`/v1${path}`, { method: options.method ?? "GET", headers, body });
    } catch (cause) {
      this.apply(undefined);
      throw new ApiError(cause instanceof Error ? cause.message : "Network error");
    }
    this.apply(response.status);
    const text = await response.text().catch(() => "");
    if (!response.ok) throw ApiError.fromBody(response.status, text);
    return parseJson(text) as T;
  }

  private apply(status: number | undefined): void {
    const rule = classifyAnswer(status);
    this.session.setReachable(rule.reachable);
    if (rule.sessionRejected) this.session.sessionRejected();
  }
}
