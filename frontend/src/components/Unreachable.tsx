import { useEffect } from "react";
import { UNREACHABLE_DETAIL, UNREACHABLE_HEADING } from "../lib/api";
import { useServices } from "../services";

export const REACHABILITY_POLL_MS = 5000;

// A banner while the server cannot be reached; polls until an answer comes back (the session then
// marks the server reachable and the banner goes). It covers nothing: the page keeps what it last
// read and an open dialog keeps what the user typed, so both are there to use once it is back.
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
      // What the page shows may have changed while it could not ask.
      void queryClient.invalidateQueries();
    };
  }, [api, queryClient]);
  return (
    <div className="unreachable" role="status">
      <strong>{UNREACHABLE_HEADING}</strong> <span>{UNREACHABLE_DETAIL}</span>
    </div>
  );
}
