// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Link, MemoryRouter } from "react-router-dom";
import { QueryClient } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { ApiClient } from "../lib/api";
import { LiveUpdates } from "../lib/liveUpdates";
import { NotificationList } from "../lib/notifications";
import { Session } from "../lib/session";
import { MemoryStore, StorageKeys } from "../lib/storage";
import { ServicesContext, type Services } from "../services";
import { LoginDialog } from "./LoginDialog";
import { NotificationBell } from "./NotificationBell";
import { UpdateDialog } from "./UpdateDialog";

afterEach(cleanup);

function services(fetchImpl: Services["fetchImpl"], store = new MemoryStore()): Services {
  const session = new Session(store);
  return {
    session,
    api: new ApiClient(session, fetchImpl),
    live: new LiveUpdates({ url: () => "ws://x", createSocket: () => ({}) as never }),
    notifications: new NotificationList(store),
    queryClient: new QueryClient(),
    fetchImpl,
  };
}

function wrap(s: Services, node: ReactNode) {
  return <ServicesContext.Provider value={s}>{node}</ServicesContext.Provider>;
}

// A response body whose chunks the test pushes one at a time.
function controlledStream() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
  const encoder = new TextEncoder();
  return { body, push: (text: string) => controller.enqueue(encoder.encode(text)) };
}

describe("LoginDialog", () => {
  it("shows the streamed QR code and logs in with the record carrying token and e-mail", async () => {
    const stream = controlledStream();
    const s = services(async () => new Response(stream.body, { status: 200 }));
    s.session.openLogin();
    render(wrap(s, <LoginDialog />));
    expect(screen.getByRole("dialog", { name: "Sign in with Developer App" })).toBeTruthy();
    expect(screen.getByText("Scan the QR code below using your Developer App to sign in securely")).toBeTruthy();

    await act(async () => stream.push('data: {"status":"processing","qr_code":"PHN2Zy8+"}\n\ndata: {"status":"completed",'));
    const image = await screen.findByAltText("Login QR code");
    expect(image.getAttribute("src")).toBe("data:image/svg+xml;base64,PHN2Zy8+");
    expect(image.getAttribute("width")).toBe("200");
    expect(s.session.loggedIn).toBe(false);

    const token = `h.${btoa(JSON.stringify({ exp: Math.floor(Date.now() / 1000) + 600 }))}.s`;
    await act(async () => stream.push(`"token":"${token}","email":"admin@example.com"}\n\n`));
    await waitFor(() => expect(s.session.loggedIn).toBe(true));
    expect(s.session.snapshot.loginOpen).toBe(false);
  });

  it("asks again after an expired session and reports a transport failure", async () => {
    const store = new MemoryStore();
    store.setItem(StorageKeys.authToken, "h.eyJleHAiOjF9.s");
    store.setItem(StorageKeys.userEmail, "admin@example.com");
    const s = services(async () => {
      throw new TypeError("Failed to fetch");
    }, store);
    expect(s.session.snapshot).toMatchObject({ loginOpen: true, reauthentication: true, token: null });
    render(wrap(s, <LoginDialog />));
    expect(screen.getByRole("dialog", { name: "Session Expired" })).toBeTruthy();
    expect(screen.getByText("Please authenticate again to continue")).toBeTruthy();
    expect(await screen.findByText("Authentication failed. Please try again.")).toBeTruthy();
  });
});

describe("UpdateDialog", () => {
  it("renders the notes and offers only the browser's platform", () => {
    const info = {
      version: "v1.4.0",
      details: "### Features\n* Faster\n\n### Bugfixes\n* Fixed",
      download_urls: { "darwin-amd64": "https://d/a", "darwin-arm64": "https://d/b", "linux-amd64": "https://d/c" },
    };
    render(<UpdateDialog info={info} onClose={() => undefined} platformInfo={{ userAgent: "X11; Linux x86_64" }} />);
    expect(screen.getByRole("dialog", { name: "Update Available: Version v1.4.0" })).toBeTruthy();
    expect(screen.getAllByRole("heading", { level: 3 }).map((h) => h.textContent)).toEqual(["Features", "Bugfixes"]);
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual(["Faster", "Fixed"]);
    const links = screen.getAllByRole("link");
    expect(links.map((a) => a.getAttribute("href"))).toEqual(["https://d/c"]);
  });
});

describe("NotificationBell", () => {
  it("closes on Escape, on a press outside it and on navigation, noting when it was last seen", () => {
    const store = new MemoryStore();
    const s = services(async () => new Response(null, { status: 204 }), store);
    s.notifications.add({ id: "n1", title: "SDK Paired", message: "SDK \"x\" has been successfully paired.", created_at: "2026-01-01T10:00:00Z" });
    render(
      wrap(
        s,
        <MemoryRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
          <NotificationBell />
          <p>page content</p>
          <Link to="/settings/users">Users</Link>
        </MemoryRouter>,
      ),
    );
    const bell = screen.getByRole("button", { name: "Notifications" });
    const menu = () => screen.queryByRole("menu", { name: "Notification list" });
    const closings: Array<[string, () => void]> = [
      ["Escape", () => fireEvent.keyDown(document, { key: "Escape" })],
      ["outside press", () => fireEvent.pointerDown(screen.getByText("page content"))],
      ["navigation", () => fireEvent.click(screen.getByRole("link", { name: "Users" }))],
    ];
    for (const [name, closeIt] of closings) {
      store.removeItem(StorageKeys.lastViewedNotifications);
      fireEvent.click(bell);
      expect(menu(), name).not.toBeNull();
      // Pressing inside the menu keeps it open.
      fireEvent.pointerDown(screen.getByText("SDK Paired"));
      expect(menu(), name).not.toBeNull();
      act(closeIt);
      expect(menu(), name).toBeNull();
      expect(store.getItem(StorageKeys.lastViewedNotifications), name).not.toBeNull();
    }
  });
});
