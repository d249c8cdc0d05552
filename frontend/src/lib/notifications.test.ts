// @vitest-environment jsdom
// Page events carry their payload in a CustomEvent, which Node.js has as a global only from 19 on.
import { NotificationList, clearNotificationsWithSession, collectNotifications } from "./notifications";
import { Session } from "./session";
import { MemoryStore, StorageKeys } from "./storage";
import { messageEffects } from "./messageEffects";
import { queryKeys } from "./models";

const n = (id: string, at: string, title = "SDK Paired") => ({ id, title, message: "m", created_at: at });

describe("NotificationList", () => {
  it("lists an id once, newest first, and stores the list", () => {
    const store = new MemoryStore();
    const list = new NotificationList(store);
    expect(list.add(n("a", "2026-01-01T10:00:00.000Z"))).toBe(true);
    expect(list.add(n("b", "2026-01-01T12:00:00.000Z"))).toBe(true);
    expect(list.add(n("c", "2026-01-01T11:00:00.000Z"))).toBe(true);
    expect(list.add(n("a", "2026-01-01T13:00:00.000Z"))).toBe(false);
    expect(list.all().map((x) => x.id)).toEqual(["b", "c", "a"]);
    const reloaded = new NotificationList(store);
    expect(reloaded.all().map((x) => x.id)).toEqual(["b", "c", "a"]);
  });

  it("counts unread among the shown ones, hides organisation and setup news, and marks read", () => {
    const store = new MemoryStore();
    const list = new NotificationList(store);
    list.add(n("org", "2026-01-01T10:00:00Z", "Organization Created"));
    list.add(n("setup", "2026-01-01T10:00:01Z", "SETUP Completed"));
    list.add(n("x", "2026-01-01T10:00:02Z"));
    list.add(n("y", "2026-01-01T10:00:03Z"));
    expect(list.visible().map((x) => x.id)).toEqual(["y", "x"]);
    expect(list.unreadCount()).toBe(2);
    list.markRead("x");
    expect(list.unreadCount()).toBe(1);
    expect(JSON.parse(store.getItem(StorageKeys.readNotifications) ?? "[]")).toEqual(["x"]);
    list.markAllRead();
    expect(list.unreadCount()).toBe(0);
    list.remove("y");
    expect(new NotificationList(store).visible().map((x) => x.id)).toEqual(["x"]);
  });

  it("is removed from memory and storage at logout, and kept by none at a start without a session", () => {
    const store = new MemoryStore();
    const token = `h.${btoa(JSON.stringify({ exp: Math.floor(Date.now() / 1000) + 600 }))}.s`;
    const session = new Session(store);
    session.login({ token, email: "admin@example.org" });
    const list = new NotificationList(store);
    clearNotificationsWithSession(session, list);
    list.add(n("x", "2026-01-01T10:00:00Z"));
    list.markRead("x");
    list.menuClosed(new Date("2026-01-01T10:01:00Z"));
    let changes = 0;
    list.subscribe(() => changes++);
    session.logout();
    expect(changes).toBe(1);
    expect(list.all()).toEqual([]);
    expect(list.isRead("x")).toBe(false);
    for (const key of [StorageKeys.notifications, StorageKeys.readNotifications, StorageKeys.lastViewedNotifications]) {
      expect(store.getItem(key)).toBeNull();
    }

    const leftOver = new MemoryStore();
    leftOver.setItem(StorageKeys.notifications, JSON.stringify([n("y", "2026-01-01T10:00:00Z")]));
    const loggedOut = new NotificationList(leftOver);
    clearNotificationsWithSession(new Session(leftOver), loggedOut);
    expect(loggedOut.all()).toEqual([]);
    expect(leftOver.getItem(StorageKeys.notifications)).toBeNull();
  });

  it("collects notifications announced as page events, the same id once", () => {
    const target = new EventTarget();
    const list = new NotificationList(new MemoryStore());
    const stop = collectNotifications(target, list);
    const announce = (detail: unknown) => target.dispatchEvent(new CustomEvent("websocket-message", { detail }));
    announce({ type: "notification", notification: n("sdk-1-paired", "2026-01-01T10:00:00Z") });
    announce({ type: "notification", notification: n("sdk-1-paired", "2026-01-01T10:00:05Z") });
    announce({ type: "other", notification: n("x", "2026-01-01T10:00:00Z") });
    announce({ type: "notification", notification: { id: 1 } });
    expect(list.all().map((x) => x.id)).toEqual(["sdk-1-paired"]);
    stop();
    announce({ type: "notification", notification: n("later", "2026-01-01T11:00:00Z") });
    expect(list.all()).toHaveLength(1);
  });

  it("ignores a corrupted stored list", () => {
    const store = new MemoryStore();
    store.setItem(StorageKeys.notifications, "{not json");
    store.setItem(StorageKeys.readNotifications, '{"a":1}');
    const list = new NotificationList(store);
    expect(list.all()).toEqual([]);
    expect(list.unreadCount()).toBe(0);
  });
});

describe("live-update message effects", () => {
  const now = new Date("2026-03-01T09:00:00.000Z");
  it.each([
    [
      { type: "org_status_change", metadata: { orgId: "o1", status: "created", name: "Acme" } },
      [queryKeys.organisation, queryKeys.organisationExists],
      ["org-o1-created", "Organization Created", 'Organization "Acme" has been successfully created.'],
    ],
    [{ type: "org_status_change", metadata: { orgId: "o1", status: "processing", name: "Acme" } }, [queryKeys.organisation, queryKeys.organisationExists], null],
    [
      { type: "app_status_change", metadata: { orgId: "o1", appId: "a1", status: "created", name: "Shop" } },
      [queryKeys.apps("o1"), queryKeys.apps(), queryKeys.app("a1")],
      ["app-a1-created", "Application Created", 'Application "Shop" has been successfully created.'],
    ],
    [
      { type: "sdk_status_change", metadata: { appId: "a1", sdkId: "s1", status: "paired", name: "iOS" } },
      [queryKeys.sdks("a1")],
      ["sdk-s1-paired", "SDK Paired", 'SDK "iOS" has been successfully paired.'],
    ],
    [
      { type: "setup_status_change", metadata: { setupId: "u1", status: "completed" } },
      [queryKeys.organisation],
      ["setup-u1-completed", "Setup Completed", "The setup process has been completed successfully."],
    ],
    [
      { type: "setup_status_change", metadata: { setupId: "u1", status: "failed" } },
      [queryKeys.organisation],
      ["setup-u1-failed", "Setup Failed", "The setup process has failed. Please try again."],
    ],
    [{ type: "setup_status_change", metadata: { setupId: "u1", status: "creating_org" } }, [], null],
    [
      { type: "config_status_change", metadata: { appId: "a1", configType: "android_push" } },
      [queryKeys.appConfig("a1")],
      [`config-a1-android_push-${now.getTime()}`, "Configuration Updated", "App android push has been updated successfully."],
    ],
    [
      { type: "config_status_change", metadata: { appId: "a1" } },
      [queryKeys.appConfig("a1")],
      [`config-a1-configuration-${now.getTime()}`, "Configuration Updated", "App configuration has been updated successfully."],
    ],
    [{ type: "message", metadata: { content: "hi" } }, [], null],
  ])("%o", (message, refetch, note) => {
    const effects = messageEffects(message, now);
    expect(effects.refetch).toEqual(refetch);
    if (note === null) expect(effects.notification).toBeUndefined();
    else expect(effects.notification).toEqual({ id: note[0], title: note[1], message: note[2], created_at: now.toISOString() });
  });

  it("passes the setup status on", () => {
    expect(messageEffects({ type: "setup_status_change", metadata: { setupId: "u", status: "creating_app" } }, now).setupStatus).toBe("creating_app");
  });
});
