import { Session } from "./session";
import { MemoryStore, StorageKeys } from "./storage";
import { ApiClient, ApiError, classifyAnswer, errorText } from "./api";

function token(payload: object | string): string {
  const body = typeof payload === "string" ? payload : btoa(JSON.stringify(payload)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  return `eyJhbGciOiJIUzI1NiJ9.${body}.c2ln`;
}

const NOW = 1_800_000_000_000;

function storedSession(tok: string | null) {
  const store = new MemoryStore();
  if (tok !== null) {
    store.setItem(StorageKeys.authToken, tok);
    store.setItem(StorageKeys.userEmail, "admin@example.com");
  }
  store.setItem(StorageKeys.userImage, "data:image/png;base64,AA==");
  return { store, session: new Session(store, () => NOW) };
}

describe("token expiry at start", () => {
  it.each([
    ["expired", token({ exp: NOW / 1000 - 1 }), true],
    ["undecodable payload", token("%%%"), true],
    ["not three parts", "abc.def", true],
    ["no exp", token({ sub: "x" }), true],
    ["valid", token({ exp: NOW / 1000 + 3600 }), false],
    ["expires this second", token({ exp: NOW / 1000 }), false],
  ])("%s token", (_, tok, removed) => {
    const { store, session } = storedSession(tok);
    expect(store.getItem(StorageKeys.authToken) === null).toBe(removed);
    expect(store.getItem(StorageKeys.userEmail) === null).toBe(removed);
    expect(store.getItem(StorageKeys.userImage)).not.toBeNull();
    expect(session.snapshot.loginOpen).toBe(removed);
    expect(session.snapshot.reauthentication).toBe(removed);
    expect(session.loggedIn).toBe(!removed);
  });

  it("opens nothing when no token is stored", () => {
    const { session } = storedSession(null);
    expect(session.snapshot.loginOpen).toBe(false);
    expect(session.loggedIn).toBe(false);
  });

  it("stores a login and clears it on logout, announcing both", () => {
    const { store, session } = storedSession(null);
    const events: string[] = [];
    session.onEvent((e) => events.push(e));
    session.openLogin();
    session.login({ token: token({ exp: NOW / 1000 + 60 }), email: "a@b.c", image: "data:image/png;base64,BB==" });
    expect(session.snapshot.loginOpen).toBe(false);
    expect(store.getItem(StorageKeys.userEmail)).toBe("a@b.c");
    expect(store.getItem(StorageKeys.userImage)).toBe("data:image/png;base64,BB==");
    session.logout();
    expect(store.getItem(StorageKeys.authToken)).toBeNull();
    expect(store.getItem(StorageKeys.userImage)).toBe("data:image/png;base64,BB==");
    expect(events).toEqual(["login", "logout"]);
  });
});

describe("reachability rules", () => {
  it.each([
    [200, true, false],
    [204, true, false],
    [400, true, false],
    [401, true, true],
    [404, true, false],
    [500, false, false],
    [503, false, false],
    [undefined, false, false],
  ])("status %s: reachable %s, session rejected %s", (status, reachable, rejected) => {
    expect(classifyAnswer(status)).toEqual({ reachable, sessionRejected: rejected });
  });

  function client(answer: () => Promise<Response>) {
    const { session } = storedSession(token({ exp: NOW / 1000 + 3600 }));
    const seen: RequestInit[] = [];
    const api = new ApiClient(session, (_url, init) => {
      seen.push(init ?? {});
      return answer();
    });
    return { session, api, seen };
  }

  it("a 500 marks the server unreachable and the next success reachable again", async () => {
    let status = 500;
    const { session, api, seen } = client(async () => new Response(JSON.stringify({ message: "boom" }), { status }));
    await expect(api.request("/org")).rejects.toMatchObject({ status: 500, serverMessage: "boom" });
    expect(session.snapshot.reachable).toBe(false);
    status = 200;
    await api.request("/org");
    expect(session.snapshot.reachable).toBe(true);
    expect((seen[0].headers as Record<string, string>)["Authorization"]).toMatch(/^Bearer eyJ/);
  });

  it("no answer marks unreachable; a 401 logs out into re-authentication", async () => {
    const down = client(async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(down.api.request("/org")).rejects.toBeInstanceOf(ApiError);
    expect(down.session.snapshot.reachable).toBe(false);

    const rejected = client(async () => new Response('{"message":"invalid or expired jwt"}', { status: 401 }));
    rejected.session.setReachable(false);
    await expect(rejected.api.request("/apps")).rejects.toMatchObject({ status: 401 });
    expect(rejected.session.snapshot).toMatchObject({ reachable: true, token: null, loginOpen: true, reauthentication: true });
  });

  it("shows the server's message, else why there was none, else the form's text, else the general one", () => {
    expect(errorText(new ApiError("x", 409, "email already exists"), "Failed to add user")).toBe("email already exists");
    expect(errorText(new ApiError("Failed to fetch"), "Failed to add user")).toBe("Connecting to Backend... We're having trouble reaching the server. Please wait while we try to reconnect.");
    expect(errorText(new ApiError("x", 502), "Failed to add user")).toBe("Failed to add user");
    expect(errorText(new Error("x"))).toBe("An unexpected error occurred");
  });
});
