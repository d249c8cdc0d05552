import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { Organisation } from "./lib/models";
import { SETUP_STATUS_EVENT } from "./services";

export interface SetupState {
  creating: boolean;
  setupId: string | null;
  status: string | null;
}

interface SetupContextValue extends SetupState {
  startCreating: (setupId?: string | null) => void;
}

const SetupContext = createContext<SetupContextValue | null>(null);

export function useSetup(): SetupContextValue {
  const value = useContext(SetupContext);
  if (value === null) throw new Error("setup state is not provided");
  return value;
}

export const ORG_BUSY = new Set(["pending", "processing"]);
export const ORG_BLOCKING = new Set(["pending", "processing", "failed"]);

// The organisation setup as the page sees it: derived from the organisation's status and moved
// on by the setup status messages of the live updates.
export function SetupProvider({ organisation, children }: { organisation: Organisation | null | undefined; children: ReactNode }) {
  const [state, setState] = useState<SetupState>({ creating: false, setupId: null, status: null });
  const timers = useRef<Array<ReturnType<typeof setTimeout>>>([]);
  const orgStatus = organisation?.status;
  const sandbox = organisation?.environment === "sandbox";

  useEffect(() => {
    if (orgStatus === undefined) return;
    if (ORG_BUSY.has(orgStatus)) setState((s) => (s.creating ? s : { ...s, creating: true }));
    else if (orgStatus === "created" || orgStatus === "failed") setState((s) => (s.creating ? { ...s, creating: false } : s));
  }, [orgStatus]);

  useEffect(() => {
    const onStatus = (event: Event) => {
      const detail = (event as CustomEvent<{ status?: string; setupId?: string }>).detail ?? {};
      const status = detail.status ?? null;
      setState((s) => ({ ...s, status, setupId: detail.setupId ?? s.setupId }));
      if (status !== "completed" && status !== "failed") return;
      if (status === "completed" && sandbox) {
        setState((s) => ({ ...s, creating: false }));
        return;
      }
      timers.current.push(
        setTimeout(() => {
          setState((s) => ({ ...s, creating: false }));
          timers.current.push(setTimeout(() => setState((s) => ({ ...s, setupId: null })), 500));
        }, 2000),
      );
    };
    window.addEventListener(SETUP_STATUS_EVENT, onStatus);
    return () => window.removeEventListener(SETUP_STATUS_EVENT, onStatus);
  }, [sandbox]);

  useEffect(
    () => () => {
      for (const t of timers.current) clearTimeout(t);
    },
    [],
  );

  const value = useMemo<SetupContextValue>(
    () => ({ ...state, startCreating: (setupId = null) => setState({ creating: true, setupId, status: null }) }),
    [state],
  );
  return <SetupContext.Provider value={value}>{children}</SetupContext.Provider>;
}
