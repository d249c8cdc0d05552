import { useEffect } from "react";
import { queryKeys } from "../lib/models";
import { useServices } from "../services";

export const REACHABILITY_POLL_MS = 5000;

// Covers the whole console while the server cannot be reached; polls until an answer comes back
// (the session then marks the server reachable and this notice goes away).
export function Unreachable() {
  const { api, queryClient } = useServices();
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const poll = async () => {
      try {
        await api.request("/org");
      } catch {
        // Any answer at all counts; the client has already updated the reachable flag.
      }
      if (stopped) return;
      timer = setTimeout(poll, REACHABILITY_POLL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      void queryClient.invalidateQueries({ queryKey: queryKeys.organisation });
    };
  }, [api, queryClient]);
  return (
    <div className="fullpage unreachable">
      <div className="spinner" aria-hidden="true" />
      <h1>Connecting to Backend...</h1>
      <p>We're having trouble reaching the server. Please wait while we try to reconnect.</p>
    </div>
  );
}
