import { loaded } from "../lib/loaded";
import { useOrganisation } from "../queries";
import { formatDate } from "../queries";
import { AppLogo } from "./Logos";
import { NotLoaded } from "./NotLoaded";
import { statusLabel } from "./AppPage";

export function OrgPage() {
  const state = loaded(useOrganisation(), "Failed to load the organization");
  if (state.kind !== "ready") return <NotLoaded state={state} loading="Loading organization..." />;
  if (state.data === null) return <p className="muted">No organization has been set up yet.</p>;
  const o = state.data;
  return (
    <div className="page">
      <header className="page-head">
        <AppLogo logo={o.image} name={o.name} />
        <div>
          <h1 className="name" title={o.name}>
            {o.name}
          </h1>
          <p className="muted">
            <span className={`status status-${o.status}`}>{statusLabel(o.status)}</span> · {o.environment}
          </p>
        </div>
      </header>
      <section className="card">
        <h2>Organization</h2>
        <dl className="details">
          <dt>Organization ID</dt>
          <dd className="mono">{o.id}</dd>
          <dt>Environment</dt>
          <dd>{o.environment}</dd>
          <dt>Created</dt>
          <dd>{formatDate(o.created_at)}</dd>
        </dl>
      </section>
    </div>
  );
}
