import { useEffect, useState } from "react";
import { Link } from "react-router-dom";
import { loaded } from "../lib/loaded";
import { isOrgUsable } from "../lib/models";
import { formatDate, useApps, useOrganisation, useOrganisationExists, useUsers } from "../queries";
import { settings, useServices, useSession } from "../services";
import { useSetup } from "../setup";
import { AppDialog } from "./AppDialog";
import { AppLogo } from "./Logos";
import { NotLoaded } from "./NotLoaded";
import { OrgDialog } from "./OrgDialog";
import { UsersList } from "./UsersPage";
import { statusLabel } from "./AppPage";

export const CONNECTION_CHECK_MS = 15_000;

const INFO_CARDS = [
  { title: "Link your SDK", text: "Integrate the Vumo SDK in your app, then link it here with the pairing code it shows." },
  { title: "Configure your app", text: "Add integrity checks and push notification credentials for Android and iOS." },
  { title: "Invite your team", text: "Add the e-mail addresses of the people who may sign in to this console." },
];

function SignedOut() {
  const { session } = useServices();
  return (
    <div className="empty-state">
      <h1>Please sign in to continue</h1>
      <button type="button" onClick={() => session.openLogin(false)}>
        Sign In
      </button>
    </div>
  );
}

export function Dashboard() {
  const { live } = useServices();
  const { token } = useSession();
  const exists = useOrganisationExists();
  const org = useOrganisation();
  const setup = useSetup();
  const o = org.data ?? null;
  const usable = isOrgUsable(o?.status);
  const apps = useApps(usable ? o?.id : undefined);
  const users = useUsers(usable);
  const [addingApp, setAddingApp] = useState(false);
  const [orgDialogOpen, setOrgDialogOpen] = useState(false);

  // The live-update connection may have given up; while an organisation exists keep it alive.
  const hasOrg = o !== null;
  useEffect(() => {
    if (!hasOrg || token === null) return;
    const timer = setInterval(() => {
      if (!live.isOpen()) live.connect();
    }, CONNECTION_CHECK_MS);
    return () => clearInterval(timer);
  }, [hasOrg, token, live]);

  useEffect(() => {
    if (o?.status === "failed") setOrgDialogOpen(true);
  }, [o?.status]);

  if (token === null) return <SignedOut />;
  // Without an answer the console cannot tell whether an organisation exists: the form to create
  // one is offered only when the server says there is none.
  const orgState = loaded(org, "Failed to load the organization");
  if (orgState.kind !== "ready") return <NotLoaded state={orgState} />;
  if (exists.isPending && o === null) return <p className="muted">Loading...</p>;

  if (exists.data?.exists === false || o === null) {
    return (
      <div className="empty-state">
        <h1>Finish admin app setup to continue</h1>
        <OrgDialog />
      </div>
    );
  }

  if (setup.creating || o.status === "pending" || o.status === "processing") {
    return (
      <div className="empty-state">
        <div className="spinner" aria-hidden="true" />
        <h1>Processing your organization...</h1>
        <p className="muted">Please check your device and come back to this screen.</p>
      </div>
    );
  }

  if (o.status === "failed") {
    return (
      <div className="empty-state">
        <h1>Organization creation failed</h1>
        <p className="muted">Please try creating your organization again.</p>
        {orgDialogOpen ? (
          <OrgDialog onClose={() => setOrgDialogOpen(false)} />
        ) : (
          <button type="button" onClick={() => setOrgDialogOpen(true)}>
            Try again
          </button>
        )}
      </div>
    );
  }

  const appList = apps.data ?? [];
  return (
    <div className="page">
      <h1>Welcome to your Vumo Admin App</h1>
      <section className="card org-card">
        <AppLogo logo={o.image} name={o.name} />
        <div>
          <h2 className="name" title={o.name}>
            {o.name}
          </h2>
          <p className="muted">
            <span className={`status status-${o.status}`}>{statusLabel(o.status)}</span> · {o.environment} · Created {formatDate(o.created_at)}
          </p>
        </div>
        <Link to="/org" className="link">
          View organization
        </Link>
      </section>

      <section className="card">
        <div className="card-head">
          <h2>Apps</h2>
          <button type="button" onClick={() => setAddingApp(true)}>
            Add an app
          </button>
        </div>
        {apps.isSuccess && appList.length === 0 && <p>To begin developing with Vumo, please create your first App.</p>}
        <ul className="rows">
          {appList.map((a) => (
            <li key={a.id}>
              <Link to={`/apps/${a.id}`} className="row-link">
                <AppLogo logo={a.logo} name={a.name} size={28} />
                <strong className="name" title={a.name}>
                  {a.name}
                </strong>
              </Link>
              <span className={`status status-${a.status}`}>{statusLabel(a.status)}</span>
              <span className="muted small">{a.environment}</span>
            </li>
          ))}
        </ul>
      </section>

      <section className="card">
        <div className="card-head">
          <h2>Users</h2>
          <Link to="/settings/users" className="link">
            Manage users
          </Link>
        </div>
        <UsersList users={users.data ?? []} />
      </section>

      <section className="grid">
        {INFO_CARDS.map((card) => (
          <div className="card" key={card.title}>
            <h3>{card.title}</h3>
            <p className="muted small">{card.text}</p>
          </div>
        ))}
        {settings.docsUrl && (
          <div className="card">
            <h3>Documentation</h3>
            <a href={settings.docsUrl} target="_blank" rel="noreferrer">
              Read the developer guides
            </a>
          </div>
        )}
      </section>
      {addingApp && <AppDialog onClose={() => setAddingApp(false)} />}
    </div>
  );
}
