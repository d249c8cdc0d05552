import type { Loaded } from "../lib/loaded";

// The place of a page (or part of one) whose read has not given it anything to show.
export function NotLoaded({ state, loading, missing }: { state: Exclude<Loaded<unknown>, { kind: "ready" }>; loading?: string; missing?: string }) {
  switch (state.kind) {
    case "loading":
      return <p className="muted">{loading ?? "Loading..."}</p>;
    case "missing":
      return <p className="error">{missing ?? "Not found"}</p>;
    case "failed":
      return (
        <p className="error" role="alert">
          {state.message}
        </p>
      );
  }
}
