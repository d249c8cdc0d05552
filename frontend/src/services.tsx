import { createContext, useContext, useSyncExternalStore } from "react";
import type { QueryClient } from "@tanstack/react-query";
import type { ApiClient } from "./lib/api";
import type { LiveUpdates } from "./lib/liveUpdates";
import type { NotificationList } from "./lib/notifications";
import type { Session, SessionState } from "./lib/session";

// The long-lived objects of one console tab.
export interface Services {
  session: Session;
  api: ApiClient;
  live: LiveUpdates;
  notifications: NotificationList;
  queryClient: QueryClient;
  fetchImpl: (input: string, init?: RequestInit) => Promise<Response>;
}

export const ServicesContext = createContext<Services | null>(null);

export function useServices(): Services {
  const services = useContext(ServicesContext);
  if (services === null) throw new Error("console services are not provided");
  return services;
}

export function useSession(): SessionState {
  const { session } = useServices();
  return useSyncExternalStore(session.subscribe, session.getSnapshot);
}

// Browser events through which live updates reach parts of the page.
export const WEBSOCKET_MESSAGE_EVENT = "websocket-message";
export const SETUP_STATUS_EVENT = "setup-status-change";

// Deployment settings; empty hides what they feed.
export const settings = {
  appStoreUrl: import.meta.env.VITE_APP_STORE_URL ?? "",
  playStoreUrl: import.meta.env.VITE_PLAY_STORE_URL ?? "",
  docsUrl: import.meta.env.VITE_DOCS_URL ?? "",
};
