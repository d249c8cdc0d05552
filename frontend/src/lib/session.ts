import { isTokenExpired } from "./token";
import { KeyValueStore, StorageKeys } from "./storage";

export interface SessionState {
  token: string | null;
  email: string | null;
  image: string | null;
  loginOpen: boolean;
  reauthentication: boolean;
  // Whether the server answered the last request; the console shows only a notice while it is not.
  reachable: boolean;
}

export interface LoginResult {
  token: string;
  email: string;
  image?: string;
}

type Listener = () => void;
export type SessionEvent = "login" | "logout";

// The login state of the console: the stored token, the login dialog and the reachability of
// the server. Plain TypeScript so the rules are tested without a browser; React reads it through
// useSyncExternalStore.
export class Session {
  private state: SessionState;
  private readonly listeners = new Set<Listener>();
  private readonly eventListeners = new Set<(event: SessionEvent) => void>();

  constructor(
    private readonly store: KeyValueStore,
    private readonly now: () => number = Date.now,
  ) {
    this.state = {
      token: store.getItem(StorageKeys.authToken),
      email: store.getItem(StorageKeys.userEmail),
      image: store.getItem(StorageKeys.userImage),
      loginOpen: false,
      reauthentication: false,
      reachable: true,
    };
    this.checkExpiry();
  }

  get snapshot(): SessionState {
    return this.state;
  }

  get loggedIn(): boolean {
    return this.state.token !== null && this.state.email !== null;
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): SessionState => this.state;

  onEvent(listener: (event: SessionEvent) => void): () => void {
    this.eventListeners.add(listener);
    return () => this.eventListeners.delete(listener);
  }

  // An expired or unreadable token ends the session and asks for a new login.
  checkExpiry(): void {
    const token = this.state.token;
    if (token === null || !isTokenExpired(token, this.now())) return;
    this.store.removeItem(StorageKeys.authToken);
    this.store.removeItem(StorageKeys.userEmail);
    this.update({ token: null, email: null, loginOpen: true, reauthentication: true });
  }

  login(result: LoginResult): void {
    this.store.setItem(StorageKeys.authToken, result.token);
    this.store.setItem(StorageKeys.userEmail, result.email);
    if (result.image) this.store.setItem(StorageKeys.userImage, result.image);
    this.update({
      token: result.token,
      email: result.email,
      image: result.image ? result.image : this.state.image,
      loginOpen: false,
      reauthentication: false,
    });
    this.checkExpiry();
    if (this.state.token !== null) this.emit("login");
  }

  logout(): void {
    this.store.removeItem(StorageKeys.authToken);
    this.store.removeItem(StorageKeys.userEmail);
    this.update({ token: null, email: null });
    this.emit("logout");
  }

  openLogin(reauthentication = false): void {
    this.update({ loginOpen: true, reauthentication });
  }

  closeLogin(): void {
    this.update({ loginOpen: false });
  }

  setReachable(reachable: boolean): void {
    if (this.state.reachable !== reachable) this.update({ reachable });
  }

  // A 401 means the session ended on the server: log out and ask again.
  sessionRejected(): void {
    if (this.state.token !== null) this.logout();
    this.openLogin(true);
  }

  private update(patch: Partial<SessionState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private emit(event: SessionEvent): void {
    for (const listener of [...this.eventListeners]) listener(event);
  }
}
