// Keys of what the console keeps in the browser's persistent storage.
export const StorageKeys = {
  authToken: "auth_token",
  userEmail: "user_email",
  userImage: "user_image",
  notifications: "notifications",
  readNotifications: "read_notifications",
  lastViewedNotifications: "last_viewed_notifications",
} as const;

// The part of the Web Storage interface the console uses; tests pass an in-memory one.
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export class MemoryStore implements KeyValueStore {
  private readonly values = new Map<string, string>();
  getItem(key: string): string | null {
    return this.values.has(key) ? (this.values.get(key) as string) : null;
  }
  setItem(key: string, value: string): void {
    this.values.set(key, String(value));
  }
  removeItem(key: string): void {
    this.values.delete(key);
  }
}

// Browsers can refuse storage (private modes, quotas); the console then works for the tab's life.
export function browserStore(): KeyValueStore {
  try {
    const store = window.localStorage;
    const probe = "__vumo_probe__";
    store.setItem(probe, probe);
    store.removeItem(probe);
    return store;
  } catch {
    return new MemoryStore();
  }
}

export function readJson<T>(store: KeyValueStore, key: string, fallback: T): T {
  const text = store.getItem(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}
