import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useLocation } from "react-router-dom";
import { useServices } from "../services";

export function NotificationBell() {
  const { notifications } = useServices();
  useSyncExternalStore(notifications.subscribe, notifications.getVersion);
  const [open, setOpen] = useState(false);
  const unread = notifications.unreadCount();
  const shown = notifications.visible();
  const bell = useRef<HTMLDivElement>(null);
  const locationKey = useLocation().key;
  const openedAt = useRef(locationKey);

  const close = useCallback(() => {
    notifications.menuClosed(new Date());
    setOpen(false);
  }, [notifications]);

  const toggle = () => {
    if (open) {
      close();
    } else {
      openedAt.current = locationKey;
      setOpen(true);
    }
  };

  // The menu is a passing view: Escape, a press anywhere else and a move to another page end it.
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    const onPress = (event: Event) => {
      if (bell.current && !bell.current.contains(event.target as Node)) close();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPress);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPress);
    };
  }, [open, close]);

  useEffect(() => {
    if (open && openedAt.current !== locationKey) close();
  }, [open, locationKey, close]);

  return (
    <div className="bell" ref={bell}>
      <button type="button" className="icon-button" aria-label="Notifications" aria-expanded={open} onClick={toggle}>
        <svg width="20" height="20" viewBox="0 0 24 24" aria-hidden="true">
          <path fill="currentColor" d="M12 22a2 2 0 0 0 2-2h-4a2 2 0 0 0 2 2zm6-6V11a6 6 0 0 0-5-5.9V4a1 1 0 0 0-2 0v1.1A6 6 0 0 0 6 11v5l-2 2v1h16v-1z" />
        </svg>
        {unread > 0 && (
          <span className="badge" aria-label={`${unread} unread`}>
            {unread}
          </span>
        )}
      </button>
      {open && (
        <div className="menu" role="menu" aria-label="Notification list">
          <div className="menu-head">
            <strong>Notifications</strong>
            {shown.length > 0 && (
              <button type="button" className="link" onClick={() => notifications.markAllRead()}>
                Mark all as read
              </button>
            )}
          </div>
          {shown.length === 0 ? (
            <p className="muted menu-empty">No notifications</p>
          ) : (
            <ul className="menu-list">
              {shown.map((n) => {
                const read = notifications.isRead(n.id);
                return (
                  <li key={n.id} className={read ? "read" : "unread"}>
                    <div className="menu-text" onClick={() => notifications.markRead(n.id)}>
                      <strong>{n.title}</strong>
                      <span>{n.message}</span>
                      <small className="muted">{new Date(n.created_at).toLocaleString()}</small>
                    </div>
                    <div className="menu-actions">
                      {!read && (
                        <button type="button" className="link" onClick={() => notifications.markRead(n.id)}>
                          Mark as read
                        </button>
                      )}
                      <button type="button" className="link danger" aria-label={`Delete ${n.title}`} onClick={() => notifications.remove(n.id)}>
                        Delete
                      </button>
                    </div>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
