import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router-dom";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { App } from "./App";
import { ApiClient, ApiError } from "./lib/api";
import { LiveUpdates, liveUpdatesUrl } from "./lib/liveUpdates";
import { NotificationList, clearNotificationsWithSession, collectNotifications } from "./lib/notifications";
import { Session } from "./lib/session";
import { browserStore } from "./lib/storage";
import { ServicesContext, WEBSOCKET_MESSAGE_EVENT, type Services } from "./services";
import "./styles.css";

function createServices(): Services {
  const store = browserStore();
  const session = new Session(store);
  const fetchImpl = (input: string, init?: RequestInit) => window.fetch(input, init);
  const api = new ApiClient(session, fetchImpl);
  const queryClient = new QueryClient({
    defaultOptions: {
      queries: {
        retry: (failures, error) => failures < 1 && !(error instanceof ApiError && error.status === 401),
        refetchOnWindowFocus: false,
      },
    },
  });
  const live = new LiveUpdates({
    url: () => liveUpdatesUrl(window.location, session.snapshot.token ?? ""),
    createSocket: (url) => new WebSocket(url),
    onHandlerError: (error) => console.error("live-update handler failed", error),
  });
  const notifications = new NotificationList(store);
  collectNotifications(window, notifications, WEBSOCKET_MESSAGE_EVENT);
  clearNotificationsWithSession(session, notifications);

  session.onEvent((event) => {
    queryClient.clear();
    if (event === "login") {
      live.disconnect();
      live.connect();
    } else {
      live.disconnect();
    }
  });
  if (session.loggedIn) live.connect();
  return { session, api, live, notifications, queryClient, fetchImpl };
}

const services = createServices();
createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <ServicesContext.Provider value={services}>
      <QueryClientProvider client={services.queryClient}>
        <BrowserRouter>
          <App />
        </BrowserRouter>
      </QueryClientProvider>
    </ServicesContext.Provider>
  </StrictMode>,
);
