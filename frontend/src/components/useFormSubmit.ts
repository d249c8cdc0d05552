import { useEffect, useState } from "react";
import { errorText, noAnswer } from "../lib/api";
import { useSession } from "../services";

// An error shown to the user, in a dialog or on a page. One for want of an answer only says to
// wait for the console, so it goes once the console answers again; any other stays until replaced.
export function useShownError() {
  const { reachable } = useSession();
  const [failure, setFailure] = useState<{ text: string; outage: boolean } | null>(null);
  useEffect(() => {
    if (reachable && failure?.outage) setFailure(null);
  }, [reachable, failure]);
  const setError = (text: string | null) => setFailure(text === null ? null : { text, outage: false });
  // A failed call: the server's reason when it gave one, else the fallback.
  const setFailed = (cause: unknown, fallback: string) => setFailure({ text: errorText(cause, fallback), outage: noAnswer(cause) });
  return { error: failure?.text ?? null, setError, setFailed };
}

// Dialog forms share one shape of submission: a stale message must not linger while a new attempt
// runs, and a failure shows the server's reason when it gave one.
export function useFormSubmit() {
  const { error, setError, setFailed } = useShownError();
  const [busy, setBusy] = useState(false);
  const run = async (action: () => Promise<void>, fallback: string) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (cause) {
      setFailed(cause, fallback);
    } finally {
      setBusy(false);
    }
  };
  return { error, setError, busy, run };
}
