import { isOrgUsable } from "./models";

export interface SetupState {
  creating: boolean;
  setupId: string | null;
  status: string | null;
}

export const ORG_BUSY = new Set(["pending", "processing"]);
export const ORG_BLOCKING = new Set(["pending", "processing", "failed"]);

type Timers = { set: (callback: () => void, ms: number) => unknown; clear: (handle: unknown) => void };

// The organisation setup as the page sees it: derived from the organisation's status and moved
// on by the setup status messages of the live updates.
export class SetupTracker {
  private current: SetupState = { creating: false, setupId: null, status: null };
  private readonly listeners = new Set<() => void>();
  private pending: unknown[] = [];

  constructor(
    private readonly timers: Timers = {
      set: (callback, ms) => setTimeout(callback, ms),
      clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    },
  ) {}

  get state(): SetupState {
    return this.current;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): SetupState => this.current;

  startCreating(setupId: string | null = null): void {
    this.update({ creating: true, setupId, status: null });
  }

  organisationStatus(status: string | undefined): void {
    if (status === undefined) return;
    if (ORG_BUSY.has(status)) {
      if (!this.current.creating) this.update({ creating: true });
    } else if ((isOrgUsable(status) || status === "failed") && this.current.creating) {
      this.update({ creating: false });
    }
  }

  // A finished sandbox setup ends at once; any other end is shown for a moment first.
  setupStatus(status: string | null, setupId: string | undefined, sandbox: boolean): void {
    this.update({ status, setupId: setupId ?? this.current.setupId });
    if (status !== "completed" && status !== "failed") return;
    if (status === "completed" && sandbox) {
      this.update({ creating: false });
      return;
    }
    this.pending.push(
      this.timers.set(() => {
        this.update({ creating: false });
        this.pending.push(this.timers.set(() => this.update({ setupId: null }), 500));
      }, 2000),
    );
  }

  dispose(): void {
    for (const handle of this.pending) this.timers.clear(handle);
    this.pending = [];
  }

  private update(patch: Partial<SetupState>): void {
    this.current = { ...this.current, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}
