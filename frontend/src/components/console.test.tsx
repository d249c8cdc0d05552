// @vitest-environment jsdom
// The whole console page against a scripted server: what a user sees when answers arrive late,
// out of order, or as failures.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { App } from "../App";
import { ApiClient, UNREACHABLE_TEXT } from "../lib/api";
import { LiveUpdates, type SocketLike } from "../lib/liveUpdates";
import type { SdkInstance } from "../lib/models";
import { NotificationList } from "../lib/notifications";
import { Session } from "../lib/session";
import { MemoryStore, StorageKeys } from "../lib/storage";
import { SDK_PAIRING_POLL_MS } from "../queries";
import { ServicesContext, type Services } from "../services";
import { REACHABILITY_POLL_MS } from "./Unreachable";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const CREATED_AT = "2026-01-01T10:00:00Z";
// A failed pairing may have run out of time or had its grant go unsent: the page names neither.
const PAIRING_FAILED_TEXT = "The SDK was not paired. Check that it is still running, then try again with the code it shows now.";
const ORG = { id: "o1", name: "Acme", status: "created", environment: "sandbox", created_at: CREATED_AT };
const APP = { id: "a1", name: "Shop", organisation_id: "o1", status: "created", environment: "sandbox", created_at: CREATED_AT, updated_at: CREATED_AT };
const CONFIG = { config: { android_integrity_configured: false, ios_integrity_configured: false, android_push_configured: false, ios_push_configured: false } };

type Answer = { status: number; body?: unknown };

// A console server in memory. `answer` overrides one route; `hold` keeps the answers of one route
// back (decided when the request came in, as a server would) until the test releases them.
class FakeConsole {
  org: typeof ORG | null = ORG;
  sdks: SdkInstance[] = [];
  // Stopped: every request fails without an answer, as the browser's fetch does.
  down = false;
  readonly requests: string[] = [];
  readonly overrides = new Map<string, Answer>();
  private readonly held = new Map<string, Array<() => void>>();
  private readonly holding = new Set<string>();

  answer(route: string, answer: Answer) {
    this.overrides.set(route, answer);
  }

  hold(route: string) {
    this.holding.add(route);
  }

  release(route: string) {
    this.holding.delete(route);
    for (const send of this.held.get(route) ?? []) send();
    this.held.delete(route);
  }

  count(route: string): number {
    return this.requests.filter((r) => r === route).length;
  }

  readonly fetch = async (input: string, init?: RequestInit): Promise<Response> => {
    const route = `${init?.method ?? "GET"} ${input}`;
    this.requests.push(route);
    if (this.down) throw new TypeError("Failed to fetch");
    const answer = this.overrides.get(route) ?? this.route(route, init);
    const respond = () =>
      new Response(answer.body === undefined ? null : typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body), {
        status: answer.status,
        headers: { "Content-Type": "application/json" },
      });
    if (!this.holding.has(route)) return respond();
    return new Promise((resolve) => this.held.set(route, [...(this.held.get(route) ?? []), () => resolve(respond())]));
  };

  private route(route: string, init?: RequestInit): Answer {
    switch (route) {
      case "GET /v1/org":
        return this.org ? { status: 200, body: this.org } : { status: 404, body: { message: "organization not found" } };
      case "GET /v1/org/exists":
        return { status: 200, body: { exists: this.org !== null } };
      case "GET /v1/config/version":
        return { status: 200, body: { version: "1.0.0", revision: "r", new_version_info: null } };
      case "GET /v1/apps":
        return { status: 200, body: [APP] };
      case "GET /v1/apps/a1":
        return { status: 200, body: APP };
      case "GET /v1/apps/a1/config":
        return { status: 200, body: CONFIG };
      case "GET /v1/apps/a1/sdks":
        return { status: 200, body: this.sdks.map((s) => ({ ...s })) };
      case "POST /v1/apps/a1/sdks": {
        const { name } = JSON.parse(String(init?.body)) as { name: string };
        const sdk = { id: `s${this.sdks.length + 1}`, name, status: "connecting", created_at: CREATED_AT };
        this.sdks.push(sdk);
        return { status: 201, body: sdk };
      }
      case "POST /v1/apps/a1/config/android-integrity":
        return { status: 200, body: { message: "saved" } };
      case "DELETE /v1/apps/a1/sdks/s1":
        this.sdks = this.sdks.filter((s) => s.id !== "s1");
        return { status: 204 };
      case "GET /v1/users":
        return { status: 200, body: [{ id: "u1", email: "admin@example.org", created_at: CREATED_AT }] };
      default:
        return { status: 404, body: { message: `no route ${route}` } };
    }
  }
}

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((event: Event) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  close() {
    this.readyState = 3;
  }
  send(message: unknown) {
    this.onmessage?.(new MessageEvent("message", { data: JSON.stringify(message) }));
  }
}

function renderConsole(server: FakeConsole, path: string, loggedIn = true) {
  const store = new MemoryStore();
  if (loggedIn) {
    store.setItem(StorageKeys.authToken, `h.${btoa(JSON.stringify({ exp: Math.floor(Date.now() / 1000) + 3600 }))}.s`);
    store.setItem(StorageKeys.userEmail, "admin@example.org");
  }
  const session = new Session(store);
  const socket = new FakeSocket();
  const services: Services = {
    session,
    api: new ApiClient(session, server.fetch),
    live: new LiveUpdates({ url: () => "ws://console/v1/ws", createSocket: () => socket }),
    notifications: new NotificationList(store),
    queryClient: new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } } }),
    fetchImpl: server.fetch,
  };
  services.live.connect();
  render(
    <ServicesContext.Provider value={services}>
      <QueryClientProvider client={services.queryClient}>
        <MemoryRouter initialEntries={[path]} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
          <App />
        </MemoryRouter>
      </QueryClientProvider>
    </ServicesContext.Provider>,
  );
  return { socket, services };
}

function sdkRow(name: string) {
  return screen.getByTitle(name).closest("li") as HTMLElement;
}

describe("pairing an SDK", () => {
  it("ends on the server's 'paired' when the live update overtakes a list answer that still says 'connecting'", async () => {
    // The clock runs on its own and the test moves it on at will: the list's reads while a
    // pairing is under way run on an interval.
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const server = new FakeConsole();
    const { socket } = renderConsole(server, "/apps/a1");
    await screen.findByText("No SDKs linked yet.");

    fireEvent.click(screen.getByRole("button", { name: "Link SDK" }));
    const dialog = screen.getByRole("dialog", { name: "Link an SDK" });
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "Checkout SDK" } });
    fireEvent.change(within(dialog).getByLabelText("Code"), { target: { value: "123456" } });
    // The list read that follows the link is answered "connecting" but arrives late.
    server.hold("GET /v1/apps/a1/sdks");
    fireEvent.click(within(dialog).getByRole("button", { name: "Link SDK" }));
    await waitFor(() => expect(server.count("GET /v1/apps/a1/sdks")).toBe(2));

    // The server announces the pairing before it stores it, so every read until then says
    // "connecting"; the late answers land after the announcement.
    act(() => socket.send({ type: "sdk_status_change", metadata: { appId: "a1", sdkId: "s1", status: "paired", name: "Checkout SDK" } }));
    server.release("GET /v1/apps/a1/sdks");
    await waitFor(() => expect(within(sdkRow("Checkout SDK")).getByText("connecting")).toBeTruthy());

    server.sdks[0].status = "paired";
    await act(() => vi.advanceTimersByTimeAsync(SDK_PAIRING_POLL_MS));
    await waitFor(() => expect(within(sdkRow("Checkout SDK")).getByText("paired")).toBeTruthy());
    expect(screen.queryByRole("dialog")).toBeNull();

    // Once paired, the list is no longer read on a timer.
    const reads = server.count("GET /v1/apps/a1/sdks");
    await act(() => vi.advanceTimersByTimeAsync(SDK_PAIRING_POLL_MS * 3));
    expect(server.count("GET /v1/apps/a1/sdks")).toBe(reads);
  });

  // A production application: the dialog waits for the pairing, which the console ends at its
  // deadline and announces.
  async function failedPairing() {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const server = new FakeConsole();
    server.answer("GET /v1/apps/a1", { status: 200, body: { ...APP, environment: "production" } });
    const { socket } = renderConsole(server, "/apps/a1");
    await screen.findByText("No SDKs linked yet.");
    fireEvent.click(screen.getByRole("button", { name: "Link SDK" }));
    const dialog = screen.getByRole("dialog", { name: "Link an SDK" });
    type(dialog, "Name", "Checkout SDK");
    type(dialog, "Code", "123456");
    fireEvent.click(within(dialog).getByRole("button", { name: "Link SDK" }));
    await screen.findByRole("dialog", { name: "Confirm on your mobile app" });
    server.sdks[0].status = "failed";
    act(() => socket.send({ type: "sdk_status_change", metadata: { appId: "a1", sdkId: "s1", status: "failed", name: "Checkout SDK" } }));
    const failed = await screen.findByRole("dialog", { name: "Pairing failed" });
    return { server, failed };
  }

  it("shows a pairing that failed and stops reading the list for it", async () => {
    const { server, failed } = await failedPairing();
    expect(within(failed).getByRole("alert").textContent).toBe(PAIRING_FAILED_TEXT);
    expect(within(sdkRow("Checkout SDK")).getByText("failed")).toBeTruthy();
    // The row says why in words too: a sandbox link's dialog is long closed when it fails.
    expect(within(sdkRow("Checkout SDK")).getByText(PAIRING_FAILED_TEXT)).toBeTruthy();
    const reads = server.count("GET /v1/apps/a1/sdks");
    await act(() => vi.advanceTimersByTimeAsync(SDK_PAIRING_POLL_MS * 3));
    expect(server.count("GET /v1/apps/a1/sdks")).toBe(reads);
  });

  // "Try again" means one thing wherever it is pressed: the form again with the name kept, for the
  // code the SDK shows now; a new link, with the failed one left listed for the user to delete.
  it.each([
    { from: "the failed pairing's dialog", press: (failed: HTMLElement) => within(failed).getByRole("button", { name: "Try again" }) },
    {
      from: "the failed row",
      press: (failed: HTMLElement) => {
        fireEvent.click(within(failed).getAllByRole("button", { name: "Close" })[0]);
        return within(sdkRow("Checkout SDK")).getByRole("button", { name: "Try again" });
      },
    },
  ])("'Try again' from $from links the SDK anew and leaves the failed record", async ({ press }) => {
    const { server, failed } = await failedPairing();
    fireEvent.click(press(failed));
    const again = screen.getByRole("dialog", { name: "Link an SDK" });
    expect((within(again).getByLabelText("Name") as HTMLInputElement).value).toBe("Checkout SDK");
    expect((within(again).getByLabelText("Code") as HTMLInputElement).value).toBe("");
    type(again, "Code", "654321");
    fireEvent.click(within(again).getByRole("button", { name: "Link SDK" }));
    await screen.findByRole("dialog", { name: "Confirm on your mobile app" });
    await waitFor(() => expect(screen.getAllByTitle("Checkout SDK")).toHaveLength(2));
    expect(server.count("POST /v1/apps/a1/sdks")).toBe(2);
    expect(server.requests.filter((r) => r.startsWith("DELETE"))).toEqual([]);
    expect(server.sdks.map((s) => s.status)).toEqual(["failed", "connecting"]);
  });
});

function type(dialog: HTMLElement, label: string, value: string) {
  fireEvent.change(within(dialog).getByLabelText(label), { target: { value } });
}

function attach(dialog: HTMLElement, label: string, name: string) {
  fireEvent.change(within(dialog).getByLabelText(label), { target: { files: [new File(["{}"], name)] } });
}

interface DialogCase {
  dialog: string;
  path: string;
  route: string;
  fallback: string;
  noOrg?: boolean;
  loggedOut?: boolean;
  open: () => void;
  fill?: (dialog: HTMLElement) => void;
  submit?: string;
}

const DIALOGS: DialogCase[] = [
  {
    dialog: "Configure Your Admin App",
    path: "/",
    noOrg: true,
    route: "POST /v1/org",
    fallback: "Failed to create organization",
    open: () => undefined,
    fill: (d) => type(d, "Organization name", "Acme"),
    submit: "Create Organization",
  },
  {
    dialog: "Add an app",
    path: "/",
    route: "POST /v1/apps",
    fallback: "Failed to create app",
    open: () => fireEvent.click(screen.getByRole("button", { name: "Add an app" })),
    fill: (d) => type(d, "App name", "Shop"),
    submit: "Create App",
  },
  {
    dialog: "Add user",
    path: "/settings/users",
    route: "POST /v1/users",
    fallback: "Failed to add user",
    open: () => fireEvent.click(screen.getByRole("button", { name: "Add user" })),
    fill: (d) => type(d, "Email", "dev@example.org"),
    submit: "Add user",
  },
  {
    dialog: "Link an SDK",
    path: "/apps/a1",
    route: "POST /v1/apps/a1/sdks",
    fallback: "Failed to link SDK",
    open: () => fireEvent.click(screen.getByRole("button", { name: "Link SDK" })),
    fill: (d) => {
      type(d, "Name", "Checkout SDK");
      type(d, "Code", "not-a-code");
    },
    submit: "Link SDK",
  },
  {
    dialog: "Android Integrity Config",
    path: "/apps/a1",
    route: "POST /v1/apps/a1/config/android-integrity",
    fallback: "Failed to add Android Integrity Config",
    open: () => fireEvent.click(screen.getByRole("button", { name: "Add new Android Integrity" })),
    fill: (d) => type(d, "Package name", "com.example.shop"),
    submit: "Save",
  },
  {
    dialog: "iOS Integrity Config",
    path: "/apps/a1",
    route: "POST /v1/apps/a1/config/ios-integrity",
    fallback: "Failed to add iOS Integrity Config",
    open: () => fireEvent.click(screen.getByRole("button", { name: "Add new iOS Integrity" })),
    fill: (d) => type(d, "Package name", "com.example.shop"),
    submit: "Save",
  },
  {
    dialog: "Android Push Config",
    path: "/apps/a1",
    route: "POST /v1/apps/a1/config/android-push",
    fallback: "Failed to add Android Push Config",
    open: () => fireEvent.click(screen.getByRole("button", { name: "Add new Android Push" })),
    fill: (d) => {
      type(d, "Project ID", "shop-push");
      attach(d, "Credential file (JSON)", "credential.json");
    },
    submit: "Save",
  },
  {
    dialog: "iOS Push Config",
    path: "/apps/a1",
    route: "POST /v1/apps/a1/config/ios-push",
    fallback: "Failed to add iOS Push Config",
    open: () => fireEvent.click(screen.getByRole("button", { name: "Add new iOS Push" })),
    fill: (d) => {
      type(d, "Bundle ID", "com.example.shop");
      type(d, "P12 password", "secret");
      attach(d, "P12 certificate file", "push.p12");
    },
    submit: "Save",
  },
  {
    dialog: "App Configuration",
    path: "/apps/a1",
    route: "POST /v1/apps/a1/config",
    fallback: "Failed to update app configuration",
    open: () => fireEvent.click(screen.getByRole("button", { name: "Update all" })),
    fill: (d) => {
      type(d, "Android package name", "com.example.shop");
      type(d, "Project ID", "shop-push");
      attach(d, "Credential file (JSON)", "credential.json");
    },
    submit: "Save",
  },
  {
    dialog: "Sign in with Developer App",
    path: "/",
    loggedOut: true,
    route: "POST /v1/auth",
    fallback: "Authentication failed. Please try again.",
    open: () => fireEvent.click(screen.getByRole("button", { name: "Sign In" })),
  },
];

// A failure the console explains, one refused before the operator is asked, and one from
// something in between that carries no explanation (the dialog's own words then).
const FAILURES: Array<{ status: number; message?: string }> = [
  { status: 500, message: "failed to store the configuration with the operator" },
  { status: 413, message: "the file is larger than the operator accepts (4 MiB)" },
  { status: 400, message: "the credential file is not a JSON document" },
  { status: 502 },
];

describe("a dialog whose request fails", () => {
  const cases = DIALOGS.flatMap((d) => FAILURES.map((f) => ({ ...d, ...f, label: `${d.dialog}: ${f.status}` })));
  it.each(cases)("$label stays open and says why", async (c) => {
    const server = new FakeConsole();
    if (c.noOrg) server.org = null;
    server.answer(c.route, { status: c.status, body: c.message === undefined ? "<html>Bad Gateway</html>" : { message: c.message } });
    renderConsole(server, c.path, !c.loggedOut);

    await waitFor(() => c.open());
    const dialog = await screen.findByRole("dialog", { name: c.dialog });
    c.fill?.(dialog);
    if (c.submit) fireEvent.click(within(dialog).getByRole("button", { name: c.submit }));

    const shown = c.message ?? c.fallback;
    await waitFor(() => expect(within(screen.getByRole("dialog", { name: c.dialog })).getByRole("alert").textContent).toBe(shown));
    // Once the server answers again the dialog is still there, with the user's input and a button
    // to try again, and the console is not covered.
    expect(screen.queryByText("Connecting to Backend...")).toBeNull();
    if (c.submit) expect(within(screen.getByRole("dialog", { name: c.dialog })).getByRole("button", { name: c.submit })).toBeTruthy();
    expect(server.count(c.route)).toBe(1);
  });
});

// Records every text that ever appeared on the page, however briefly.
function watchFor(text: string) {
  const seen: string[] = [];
  const check = () => {
    if (document.body.textContent?.includes(text)) seen.push(text);
  };
  const observer = new MutationObserver(check);
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  return {
    seen,
    stop: () => observer.disconnect(),
  };
}

const OUTAGE_MS = 40_000;

function banner() {
  return screen.queryByRole("status");
}

describe("an outage", () => {
  it("leaves the application page and its open dialog as they were; a save says why it failed and works once the console is back", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const server = new FakeConsole();
    renderConsole(server, "/apps/a1");
    const notFound = watchFor("App not found");
    fireEvent.click(await screen.findByRole("button", { name: "Add new Android Integrity" }));
    type(screen.getByRole("dialog", { name: "Android Integrity Config" }), "Package name", "com.example.shop");

    server.down = true;
    await act(() => vi.advanceTimersByTimeAsync(OUTAGE_MS));
    // The application's read again at 30 s has failed by now.
    await waitFor(() => expect(server.count("GET /v1/apps/a1")).toBe(2));
    const dialog = screen.getByRole("dialog", { name: "Android Integrity Config" });
    expect((within(dialog).getByLabelText("Package name") as HTMLInputElement).value).toBe("com.example.shop");
    expect(screen.getByRole("heading", { name: "Shop" })).toBeTruthy();
    await waitFor(() => expect(banner()?.textContent).toContain("Connecting to Backend..."));
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(within(dialog).getByRole("alert").textContent).toBe(UNREACHABLE_TEXT));
    // The banner and the dialog say it in the same words.
    expect(banner()?.textContent).toBe(UNREACHABLE_TEXT);

    server.down = false;
    await act(() => vi.advanceTimersByTimeAsync(REACHABILITY_POLL_MS));
    await waitFor(() => expect(banner()).toBeNull());
    // Its words were about the outage: they go with it, nothing typed goes.
    expect(within(dialog).queryByRole("alert")).toBeNull();
    expect((within(dialog).getByLabelText("Package name") as HTMLInputElement).value).toBe("com.example.shop");
    fireEvent.click(within(screen.getByRole("dialog", { name: "Android Integrity Config" })).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(server.count("POST /v1/apps/a1/config/android-integrity")).toBe(2);
    notFound.stop();
    expect(notFound.seen).toEqual([]);
  });

  // A page's own error, from a delete tried while the console is down, says to wait for it, as a
  // dialog's does: it goes with the outage, and what the page lists stays.
  it.each([
    {
      page: "application",
      path: "/apps/a1",
      sdks: [{ id: "s1", name: "Checkout SDK", status: "paired", created_at: CREATED_AT }],
      shows: "Checkout SDK",
      del: () => within(sdkRow("Checkout SDK")).getByRole("button", { name: "Delete" }),
      route: "DELETE /v1/apps/a1/sdks/s1",
    },
    {
      page: "users",
      path: "/settings/users",
      sdks: [],
      shows: "admin@example.org",
      del: () => screen.getByRole("button", { name: "Delete admin@example.org" }),
      route: "DELETE /v1/users/u1",
    },
  ])("takes the $page page's error for a delete tried during it away once the console is back", async (c) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const server = new FakeConsole();
    server.sdks = c.sdks;
    renderConsole(server, c.path);
    await waitFor(() => expect(screen.getAllByText(c.shows).length).toBeGreaterThan(0));

    server.down = true;
    fireEvent.click(c.del());
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(UNREACHABLE_TEXT));
    await waitFor(() => expect(banner()?.textContent).toBe(UNREACHABLE_TEXT));
    expect(server.count(c.route)).toBe(1);

    server.down = false;
    await act(() => vi.advanceTimersByTimeAsync(REACHABILITY_POLL_MS));
    await waitFor(() => expect(banner()).toBeNull());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getAllByText(c.shows).length).toBeGreaterThan(0);
  });

  it.each([
    { page: "dashboard", path: "/", shows: "Welcome to your Vumo Admin App" },
    { page: "organisation", path: "/org", shows: "Organization ID" },
    { page: "users", path: "/settings/users", shows: "admin@example.org" },
    { page: "application", path: "/apps/a1", shows: "App ID" },
  ])("keeps the $page page as last read and lifts the banner when the console is back", async ({ path, shows }) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const server = new FakeConsole();
    renderConsole(server, path);
    await waitFor(() => expect(screen.getAllByText(shows).length).toBeGreaterThan(0));
    server.down = true;
    await act(() => vi.advanceTimersByTimeAsync(OUTAGE_MS));
    await waitFor(() => expect(banner()).not.toBeNull());
    expect(screen.getAllByText(shows).length).toBeGreaterThan(0);
    server.down = false;
    await act(() => vi.advanceTimersByTimeAsync(REACHABILITY_POLL_MS));
    await waitFor(() => expect(banner()).toBeNull());
    expect(screen.getAllByText(shows).length).toBeGreaterThan(0);
  });
});

describe("a page whose first read fails", () => {
  it.each([
    // Without an answer nothing says the organisation is missing: no form to create another.
    { label: "dashboard, console down", path: "/", down: true, shows: UNREACHABLE_TEXT, never: "Finish admin app setup to continue" },
    { label: "organisation page, console down", path: "/org", down: true, shows: UNREACHABLE_TEXT, never: "No organization has been set up yet." },
    { label: "users page, console down", path: "/settings/users", down: true, shows: UNREACHABLE_TEXT, never: "No users yet." },
    { label: "application page, console down", path: "/apps/a1", down: true, shows: UNREACHABLE_TEXT, never: "App not found" },
    { label: "application page, a fault without words", path: "/apps/a1", answer: { status: 502, body: "<html>Bad Gateway</html>" }, shows: "Failed to load app", never: "App not found" },
    { label: "application page, gone", path: "/apps/a1", answer: { status: 404, body: { message: "app not found" } }, shows: "App not found" },
  ])("$label", async (c) => {
    const server = new FakeConsole();
    server.down = c.down === true;
    if (c.answer) server.answer("GET /v1/apps/a1", c.answer);
    renderConsole(server, c.path);
    await screen.findByText(c.shows);
    if (c.never) expect(screen.queryByText(c.never)).toBeNull();
  });
});
