import { useEffect, useState } from "react";
import { Link, NavLink, Navigate, Route, Routes, useLocation, useNavigate } from "react-router-dom";
import { messageEffects } from "./lib/messageEffects";
import { isOrgUsable } from "./lib/models";
import { useApps, useOrganisation, useVersion } from "./queries";
import { SETUP_STATUS_EVENT, WEBSOCKET_MESSAGE_EVENT, useServices, useSession } from "./services";
import { ORG_BLOCKING, SetupProvider, useSetup } from "./setup";
import { AppPage } from "./components/AppPage";
import { Dashboard } from "./components/Dashboard";
import { LoginDialog } from "./components/LoginDialog";
import { DefaultLogo } from "./components/Logos";
import { ConfirmDialog, Notice } from "./components/Modal";
import { NotificationBell } from "./components/NotificationBell";
import { OrgPage } from "./components/OrgPage";
import { Unreachable } from "./components/Unreachable";
import { UpdateDialog } from "./components/UpdateDialog";
import { UsersPage } from "./components/UsersPage";

// Turns live-update messages into cache refreshes and page events.
function useLiveUpdateEffects() {
  const { live, queryClient } = useServices();
  useEffect(
    () =>
      live.addHandler((message) => {
        const effects = messageEffects(message, new Date());
        for (const key of effects.refetch) void queryClient.invalidateQueries({ queryKey: key });
        if (effects.setupStatus !== undefined) {
          window.dispatchEvent(new CustomEvent(SETUP_STATUS_EVENT, { detail: { status: effects.setupStatus, setupId: message.metadata?.setupId } }));
        }
        if (effects.notification) {
          window.dispatchEvent(new CustomEvent(WEBSOCKET_MESSAGE_EVENT, { detail: { type: "notification", notification: effects.notification } }));
        }
      }),
    [live, queryClient],
  );
}

// The side bar's toggle; narrow windows show it instead of a side bar that is always there.
function NavToggle({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  return (
    <button type="button" className="secondary nav-toggle" aria-controls={SIDEBAR_ID} aria-expanded={open} onClick={onToggle}>
      Menu
    </button>
  );
}

const SIDEBAR_ID = "main-navigation";

function Header({ nav }: { nav?: { open: boolean; onToggle: () => void } }) {
  const { session } = useServices();
  const { email, image, token } = useSession();
  const version = useVersion();
  const [showUpdate, setShowUpdate] = useState(false);
  const [confirmLogout, setConfirmLogout] = useState(false);
  const info = version.data?.new_version_info ?? null;
  return (
    <header className="topbar">
      <div className="topbar-left">
        {nav && <NavToggle open={nav.open} onToggle={nav.onToggle} />}
        <Link to="/" className="brand">
          <DefaultLogo size={28} />
          <span>Vumo Admin</span>
        </Link>
      </div>
      <div className="topbar-right">
        {version.data && (
          <button
            type="button"
            className={info ? "version has-update" : "version"}
            disabled={!info}
            title={info ? `Update available: ${info.version}` : undefined}
            onClick={() => setShowUpdate(true)}
          >
            v{version.data.version}
          </button>
        )}
        {token !== null && <NotificationBell />}
        {token !== null && email && (
          <span className="user">
            {image && image.startsWith("data:image/") && <img className="avatar" src={image} alt="" />}
            <span className="truncate" title={email}>
              {email}
            </span>
          </span>
        )}
        {token !== null && (
          <button type="button" className="secondary" onClick={() => setConfirmLogout(true)}>
            Log out
          </button>
        )}
      </div>
      {showUpdate && info && <UpdateDialog info={info} onClose={() => setShowUpdate(false)} />}
      {confirmLogout && (
        <ConfirmDialog
          title="Confirm Logout"
          message="Are you sure you want to log out?"
          confirmLabel="Log out"
          onCancel={() => setConfirmLogout(false)}
          onConfirm={() => {
            setConfirmLogout(false);
            session.logout();
          }}
        />
      )}
    </header>
  );
}

function Sidebar({ orgId, open }: { orgId?: string; open: boolean }) {
  const apps = useApps(orgId);
  return (
    <nav id={SIDEBAR_ID} className={open ? "sidebar open" : "sidebar"} aria-label="Main">
      <NavLink to="/" end>
        Dashboard
      </NavLink>
      {(apps.data ?? []).length > 0 && <p className="sidebar-label">Apps</p>}
      {(apps.data ?? []).map((a) => (
        <NavLink key={a.id} to={`/apps/${a.id}`} className="sub name" title={a.name}>
          {a.name}
        </NavLink>
      ))}
      <p className="sidebar-label">Settings</p>
      <NavLink to="/org">Organization</NavLink>
      <NavLink to="/settings/users">Users</NavLink>
    </nav>
  );
}

function Shell() {
  const { token } = useSession();
  const org = useOrganisation();
  const setup = useSetup();
  const location = useLocation();
  const navigate = useNavigate();
  const o = org.data ?? null;

  // While the organisation is not usable, only the dashboard is.
  const blocked = o !== null && ORG_BLOCKING.has(o.status);
  useEffect(() => {
    if (blocked && location.pathname !== "/") navigate("/", { replace: true });
  }, [blocked, location.pathname, navigate]);

  // In a narrow window the navigation opens on request and closes again once it has been used.
  const [navOpen, setNavOpen] = useState(false);
  useEffect(() => setNavOpen(false), [location.pathname]);

  const loggedInWithOrg = token !== null && o !== null && isOrgUsable(o.status);
  return (
    <div className="shell">
      <Header nav={loggedInWithOrg ? { open: navOpen, onToggle: () => setNavOpen((v) => !v) } : undefined} />
      <div className="body">
        {loggedInWithOrg && <Sidebar orgId={o.id} open={navOpen} />}
        <main className="content">
          <Routes>
            <Route path="/" element={<Dashboard />} />
            <Route path="/apps" element={<Dashboard />} />
            <Route path="/dashboard" element={<Navigate to="/" replace />} />
            <Route path="/organizations" element={<Navigate to="/" replace />} />
            <Route path="/org" element={token ? <OrgPage /> : <Dashboard />} />
            <Route path="/organizations/:orgId" element={token ? <OrgPage /> : <Dashboard />} />
            <Route path="/apps/:appId" element={token ? <AppPage /> : <Dashboard />} />
            <Route path="/settings/users" element={token ? <UsersPage /> : <Dashboard />} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Routes>
        </main>
      </div>
      {setup.creating && o !== null && o.environment !== "sandbox" && (
        <Notice title="Create Org" message="Please confirm the creation of your organization on your mobile app." />
      )}
    </div>
  );
}

export function App() {
  const { reachable, loginOpen } = useSession();
  const org = useOrganisation();
  useLiveUpdateEffects();
  // The unreachable banner sits over the console without covering it: the page and an open
  // dialog stay usable and readable, and a save tried meanwhile says why it failed.
  return (
    <SetupProvider organisation={org.data}>
      <Shell />
      {loginOpen && <LoginDialog />}
      {!reachable && <Unreachable />}
    </SetupProvider>
  );
}
