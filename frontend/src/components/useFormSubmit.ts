import { useEffect, useState } from "react";
import { errorText, noAnswer } from "../lib/api";
import { useSession } from "../services";

// Dialog forms share one shape of submission: a stale message must not linger while a new attempt
// runs, and a failure shows the server's reason when it gave one. A failure for want of an answer
// only says to wait for the console, so it goes once the console answers again.
export function useFormSubmit() {
  const { reachable } = useSession();
  const [failure, setFailure] = useState<{ text: string; outage: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (reachable && failure?.outage) setFailure(null);
  }, [reachable, failure]);
  const setError = (text: string | null) => setFailure(text === null ? null : { text, outage: false });
  const run = async (action: () => Promise<void>, fallback: string) => {
    setBusy(true);
    setFailure(null);
    try {
      await action();
    } catch (cause) {
      setFailure({ text: errorText(cause, fallback), outage: noAnswer(cause) });
    } finally {
      setBusy(false);
    }
  };
  return { error: failure?.text ?? null, setError, busy, run };
}
