// Reads the payload of a session token (a JSON Web Token) without verifying it: the server
// verifies; the browser only needs `exp` to notice a session that has already ended.
export function decodeTokenPayload(token: string): Record<string, unknown> | null {
  const parts = token.split(".");
  if (parts.length !== 3 || parts[1] === "") return null;
  try {
    const base64 = parts[1].replace(/-/g, "+").replace(/_/g, "/");
    const padded = base64 + "=".repeat((4 - (base64.length % 4)) % 4);
    const binary = atob(padded);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const payload: unknown = JSON.parse(new TextDecoder().decode(bytes));
    return payload !== null && typeof payload === "object" && !Array.isArray(payload) ? (payload as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// True when the token cannot be read, has no numeric `exp`, or `exp` lies before now (whole seconds).
export function isTokenExpired(token: string, nowMs: number): boolean {
  const payload = decodeTokenPayload(token);
  if (payload === null || typeof payload.exp !== "number") return true;
  return payload.exp < Math.floor(nowMs / 1000);
}
