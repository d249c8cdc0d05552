import type { Session } from "./session";
import { KeyValueStore, StorageKeys, readJson } from "./storage";

export interface Notification {
  id: string;
  title: string;
  message: string;
  created_at: string; // ISO 8601
}

type Listener = () => void;

function byNewest(a: Notification, b: Notification): number {
  return Date.parse(b.created_at) - Date.parse(a.created_at);
}

// The bell menu's list: stored newest first, each id once, with the ids marked read.
export class NotificationList {
  private items: Notification[];
  private read: Set<string>;
  private readonly listeners = new Set<Listener>();
  private version = 0;

  constructor(private readonly store: KeyValueStore) {
    const stored = readJson<unknown>(store, StorageKeys.notifications, []);
    this.items = Array.isArray(stored) ? (stored.filter(isNotification) as Notification[]).sort(byNewest) : [];
    const readIds = readJson<unknown>(store, StorageKeys.readNotifications, []);
    this.read = new Set(Array.isArray(readIds) ? readIds.filter((id): id is string => typeof id === "string") : []);
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  all(): Notification[] {
    return this.items;
  }

  // What the menu lists: organisation and setup news are shown elsewhere.
  visible(): Notification[] {
    return this.items.filter((n) => !/organization|setup/i.test(n.title));
  }

  isRead(id: string): boolean {
    return this.read.has(id);
  }

  unreadCount(): number {
    return this.visible().filter((n) => !this.read.has(n.id)).length;
  }

  // Returns false when a notification with this id is already listed.
  add(notification: Notification): boolean {
    if (this.items.some((n) => n.id === notification.id)) return false;
    this.items = [notification, ...this.items].sort(byNewest);
    this.save();
    return true;
  }

  remove(id: string): void {
    this.items = this.items.filter((n) => n.id !== id);
    this.save();
  }

  markRead(id: string): void {
    if (this.read.has(id)) return;
    this.read.add(id);
    this.saveRead();
  }

  markAllRead(): void {
    for (const n of this.visible()) this.read.add(n.id);
    this.saveRead();
  }

  // Forgets the list, the read marks and when the menu was last seen, in memory and in storage.
  clear(): void {
    this.items = [];
    this.read = new Set();
    this.store.removeItem(StorageKeys.notifications);
    this.store.removeItem(StorageKeys.readNotifications);
    this.store.removeItem(StorageKeys.lastViewedNotifications);
    this.changed();
  }

  menuClosed(now: Date): void {
    this.store.setItem(StorageKeys.lastViewedNotifications, now.toISOString());
  }

  private save(): void {
    this.store.setItem(StorageKeys.notifications, JSON.stringify(this.items));
    this.changed();
  }

  private saveRead(): void {
    this.store.setItem(StorageKeys.readNotifications, JSON.stringify([...this.read]));
    this.changed();
  }

  private changed(): void {
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
  }
}

function isNotification(value: unknown): boolean {
  if (value === null || typeof value !== "object") return false;
  const n = value as Record<string, unknown>;
  return typeof n.id === "string" && typeof n.title === "string" && typeof n.message === "string" && typeof n.created_at === "string";
}

// Collects the notifications that live updates announce as "websocket-message" events.
export function collectNotifications(target: EventTarget, list: NotificationList, eventName = "websocket-message"): () => void {
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<{ type?: string; notification?: Notification }>).detail;
    if (detail?.type === "notification" && detail.notification && isNotification(detail.notification)) list.add(detail.notification);
  };
  target.addEventListener(eventName, listener);
  return () => target.removeEventListener(eventName, listener);
}

// Notifications belong to the session that received them: a logout removes them, and a tab
// that starts without a session (an expired token, a logout in another tab) keeps none.
export function clearNotificationsWithSession(session: Session, list: NotificationList): () => void {
  if (!session.loggedIn) list.clear();
  return session.onEvent((event) => {
    if (event === "logout") list.clear();
  });
}
