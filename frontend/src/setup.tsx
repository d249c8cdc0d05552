import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import type { Organisation } from "./lib/models";
import { SetupTracker, type SetupState } from "./lib/setupTracker";
import { SETUP_STATUS_EVENT } from "./services";

export { ORG_BLOCKING } from "./lib/setupTracker";

interface SetupContextValue extends SetupState {
  startCreating: (setupId?: string | null) => void;
}

const SetupContext = createContext<SetupContextValue | null>(null);

export function useSetup(): SetupContextValue {
  const value = useContext(SetupContext);
  if (value === null) throw new Error("setup state is not provided");
  return value;
}

export function SetupProvider({ organisation, children }: { organisation: Organisation | null | undefined; children: ReactNode }) {
  const [tracker] = useState(() => new SetupTracker());
  const state = useSyncExternalStore(tracker.subscribe, tracker.getSnapshot);
  const orgStatus = organisation?.status;
  const sandbox = organisation?.environment === "sandbox";

  useEffect(() => tracker.organisationStatus(orgStatus), [tracker, orgStatus]);

  useEffect(() => {
    const onStatus = (event: Event) => {
      const detail = (event as CustomEvent<{ status?: string; setupId?: string }>).detail ?? {};
      tracker.setupStatus(detail.status ?? null, detail.setupId, sandbox);
    };
    window.addEventListener(SETUP_STATUS_EVENT, onStatus);
    return () => window.removeEventListener(SETUP_STATUS_EVENT, onStatus);
  }, [tracker, sandbox]);

  useEffect(() => () => tracker.dispose(), [tracker]);

  const value = useMemo<SetupContextValue>(() => ({ ...state, startCreating: (setupId = null) => tracker.startCreating(setupId) }), [state, tracker]);
  return <SetupContext.Provider value={value}>{children}</SetupContext.Provider>;
}
