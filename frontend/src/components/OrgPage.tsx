import { useOrganisation } from "../queries";
import { formatDate } from "../queries";
import { AppLogo } from "./Logos";
import { statusLabel } from "./AppPage";

export function OrgPage() {
  const org = useOrganisation();
  if (org.isPending) return <p className="muted">Loading organization...</p>;
  if (!org.data) return <p className="muted">No organization has been set up yet.</p>;
  const o = org.data;
  return (
    <div className="page">
      <header className="page-head">
        <AppLogo logo={o.image} name={o.name} />
        <div>
          <h1 className="truncate" title={o.name}>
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
