import { errorText, isNotFound } from "./api";

// What a page can show for one of its reads.
export type Loaded<T> =
  | { kind: "loading" }
  | { kind: "ready"; data: T }
  | { kind: "missing" }
  | { kind: "failed"; message: string };

export interface ReadLike<T> {
  data: T | undefined;
  error: unknown;
}

// A failed read again does not take away what the page last read: while the console is down or
// answers with a fault the page, and any dialog open over it, stay as they were. Only the server's
// own 404 says the record is gone; a read that never succeeded shows why.
export function loaded<T>(read: ReadLike<T>, fallback: string): Loaded<T> {
  if (isNotFound(read.error)) return { kind: "missing" };
  if (read.data !== undefined) return { kind: "ready", data: read.data };
  if (read.error) return { kind: "failed", message: errorText(read.error, fallback) };
  return { kind: "loading" };
}
