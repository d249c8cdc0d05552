import { useState } from "react";
import { errorText } from "../lib/api";

// Dialog forms share one shape of submission: a stale message must not linger while a new attempt
// runs, and a failure shows the server's reason when it gave one.
export function useFormSubmit() {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (action: () => Promise<void>, fallback: string) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (cause) {
      setError(errorText(cause, fallback));
    } finally {
      setBusy(false);
    }
  };
  return { error, setError, busy, run };
}
