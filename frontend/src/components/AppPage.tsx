import { useEffect, useState, type FormEvent } from "react";
import { useParams } from "react-router-dom";
import { loaded } from "../lib/loaded";
import type { LiveMessage } from "../lib/liveUpdates";
import { queryKeys, type SdkInstance } from "../lib/models";
import { validateSdkForm } from "../lib/validation";
import { formatDate, formatDateTime, useApp, useAppConfig, useSdks } from "../queries";
import { useServices } from "../services";
import { AppConfigDialog, CONFIG_CARDS, ConfigDialog, type ConfigKind } from "./ConfigDialogs";
import { ConfirmDialog, FormFooter, Modal, Notice } from "./Modal";
import { useFormSubmit, useShownError } from "./useFormSubmit";
import { AppLogo } from "./Logos";
import { NotLoaded } from "./NotLoaded";

export function statusLabel(status: string): string {
  return status === "created" ? "Good" : status.charAt(0).toUpperCase() + status.slice(1);
}

// The console cannot tell here whether the pairing ran out of time or its grant could not be
// sent, so the text names neither: the advice is the same for both.
const PAIRING_FAILED = "The SDK was not paired. Check that it is still running, then try again with the code it shows now.";

// "Try again" after a failed pairing, from this dialog or from the failed row, means one thing: the
// form again, the name kept, for the code the SDK shows now. It links a new record; the failed one
// stays listed until the user deletes it.
function SdkDialog({ appId, sandbox, name: initialName, onClose }: { appId: string; sandbox: boolean; name?: string; onClose: () => void }) {
  const { api, queryClient } = useServices();
  const [name, setName] = useState(initialName ?? "");
  const [code, setCode] = useState("");
  const [errors, setErrors] = useState<{ name?: string; code?: string }>({});
  const { error, setError, busy, run } = useFormSubmit();
  const [waitingFor, setWaitingFor] = useState<SdkInstance | null>(null);
  const sdks = useSdks(appId);

  const waited = waitingFor === null ? undefined : sdks.data?.find((s) => s.id === waitingFor.id);
  const paired = waited?.status === "paired";
  useEffect(() => {
    if (paired) onClose();
  }, [paired, onClose]);

  if (waitingFor && waited?.status === "failed") {
    return (
      <Modal title="Pairing failed" onClose={onClose}>
        <p className="error" role="alert">
          {PAIRING_FAILED}
        </p>
        <div className="actions">
          <button type="button" className="secondary" onClick={onClose}>
            Close
          </button>
          <button
            type="button"
            onClick={() => {
              setCode("");
              setWaitingFor(null);
            }}
          >
            Try again
          </button>
        </div>
      </Modal>
    );
  }
  if (waitingFor) return <Notice title="Confirm on your mobile app" message={`Approve the link of SDK "${waitingFor.name}" in your Developer App to continue.`} />;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const problems = validateSdkForm(name, code);
    setErrors(problems);
    if (problems.name || problems.code) {
      setError(null);
      return;
    }
    await run(async () => {
      const sdk = await api.request<SdkInstance>(`/apps/${encodeURIComponent(appId)}/sdks`, { method: "POST", json: { name: name.trim(), code: code.trim() } });
      await queryClient.invalidateQueries({ queryKey: queryKeys.sdks(appId) });
      if (sandbox || sdk?.status === "paired") onClose();
      else setWaitingFor(sdk);
    }, "Failed to link SDK");
  };

  return (
    <Modal title="Link an SDK" subtitle="Enter a name and the pairing code your SDK shows." onClose={onClose}>
      <form onSubmit={submit} noValidate>
        <label>
          Name
          <input value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        {errors.name && <p className="error">{errors.name}</p>}
        <label>
          Code
          <input value={code} onChange={(e) => setCode(e.target.value)} />
        </label>
        {errors.code && <p className="error">{errors.code}</p>}
        <FormFooter error={error} busy={busy} label="Link SDK" busyLabel="Linking..." onCancel={onClose} />
      </form>
    </Modal>
  );
}

export function AppPage() {
  const { appId = "" } = useParams();
  const { api, live, queryClient } = useServices();
  const app = useApp(appId);
  const config = useAppConfig(appId);
  const sdks = useSdks(appId);
  const [linking, setLinking] = useState(false);
  const [retryName, setRetryName] = useState<string | undefined>(undefined);
  const [editing, setEditing] = useState<ConfigKind | "all" | null>(null);
  const [deleting, setDeleting] = useState<SdkInstance | null>(null);
  const [copied, setCopied] = useState(false);
  const { error: actionError, setError: setActionError, setFailed: setActionFailed } = useShownError();

  useEffect(
    () =>
      live.addHandler((message: LiveMessage) => {
        const m = message.metadata ?? {};
        if (m.appId !== appId) return;
        if (message.type === "app_status_change") {
          void queryClient.invalidateQueries({ queryKey: queryKeys.app(appId) });
          void queryClient.invalidateQueries({ queryKey: queryKeys.appConfig(appId) });
        } else if (message.type === "sdk_status_change" && m.sdkId && m.status) {
          // Shown at once; the list is read again as well (by the console-wide handler, and on a
          // timer while a pairing is under way), and that answer is what the page keeps.
          queryClient.setQueryData<SdkInstance[]>(queryKeys.sdks(appId), (list) => list?.map((s) => (s.id === m.sdkId ? { ...s, status: m.status } : s)));
        }
      }),
    [live, queryClient, appId],
  );

  const appState = loaded(app, "Failed to load app");
  if (appState.kind !== "ready") return <NotLoaded state={appState} loading="Loading app..." missing="App not found" />;
  const a = appState.data;
  const created = a.status === "created";
  const flags = config.data?.config;
  const configState = loaded(config, "Failed to load the configuration");
  const sdksState = loaded(sdks, "Failed to load SDKs");

  const copy = async () => {
    if (!a.document_address) return;
    try {
      await navigator.clipboard.writeText(a.document_address);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch {
      setActionError("Could not copy to the clipboard");
    }
  };

  const deleteSdk = async (sdk: SdkInstance) => {
    setDeleting(null);
    try {
      await api.request(`/apps/${encodeURIComponent(appId)}/sdks/${encodeURIComponent(sdk.id)}`, { method: "DELETE" });
      setActionError(null);
    } catch (cause) {
      setActionFailed(cause, "Failed to delete SDK");
    }
    await queryClient.invalidateQueries({ queryKey: queryKeys.sdks(appId) });
  };

  return (
    <div className="page">
      <header className="page-head">
        <AppLogo logo={a.logo} name={a.name} />
        <div>
          <h1 className="name" title={a.name}>
            {a.name}
          </h1>
          <p className="muted">
            <span className={`status status-${a.status}`}>{statusLabel(a.status)}</span> · {a.environment} · Created {formatDate(a.created_at)}
          </p>
        </div>
      </header>
      {actionError && (
        <p className="error" role="alert">
          {actionError}
        </p>
      )}
      <section className="card">
        <h2>Details</h2>
        <dl className="details">
          <dt>App ID</dt>
          <dd className="mono">{a.id}</dd>
          {a.document_address && (
            <>
              <dt>Document address</dt>
              <dd className="mono">
                {a.document_address}{" "}
                <button type="button" className="link" onClick={copy}>
                  {copied ? "Copied" : "Copy"}
                </button>
              </dd>
            </>
          )}
          {a.developer_address && (
            <>
              <dt>Developer address</dt>
              <dd className="mono">{a.developer_address}</dd>
            </>
          )}
        </dl>
      </section>

      <section className="card">
        <div className="card-head">
          <h2>SDKs</h2>
          <button type="button" disabled={!created} title={created ? undefined : "App must be fully created before linking SDKs"} onClick={() => setLinking(true)}>
            Link SDK
          </button>
        </div>
        {!created && <p className="muted small">App must be fully created before linking SDKs</p>}
        {sdksState.kind === "failed" && <NotLoaded state={sdksState} />}
        {sdks.data && sdks.data.length === 0 && <p className="muted">No SDKs linked yet.</p>}
        <ul className="rows">
          {sdks.data?.map((sdk) => (
            <li key={sdk.id}>
              <div>
                <strong className="name" title={sdk.name}>
                  {sdk.name}
                </strong>
                <span className="muted small"> Added: {formatDate(sdk.created_at)}</span>
                {/* A sandbox link's dialog has closed long before its pairing fails: the row says why. */}
                {sdk.status === "failed" && <p className="error small reason">{PAIRING_FAILED}</p>}
              </div>
              <span className={`status status-${sdk.status}`}>{sdk.status}</span>
              {sdk.status === "failed" && created && (
                <button
                  type="button"
                  className="link"
                  onClick={() => {
                    setRetryName(sdk.name);
                    setLinking(true);
                  }}
                >
                  Try again
                </button>
              )}
              <button type="button" className="link danger" onClick={() => setDeleting(sdk)}>
                Delete
              </button>
            </li>
          ))}
        </ul>
      </section>

      <div className="card-head">
        <h2>Configuration</h2>
        <button type="button" className="secondary" onClick={() => setEditing("all")}>
          Update all
        </button>
      </div>
      {configState.kind === "failed" && <NotLoaded state={configState} />}
      <section className="grid" aria-label="Configuration">
        {CONFIG_CARDS.map((card) => {
          const configured = flags?.[card.flag] === true;
          const savedAt = flags?.[card.time];
          return (
            <div className="card" key={card.kind}>
              <h3>{card.title}</h3>
              <p className="muted small">{card.description}</p>
              <p className={configured ? "ok" : "muted"}>{configured ? "Configured" : "Not configured"}</p>
              {configured && typeof savedAt === "string" && savedAt !== "" && <p className="muted small">Saved {formatDateTime(savedAt)}</p>}
              <button type="button" className="secondary" aria-label={`${configured ? "Update" : "Add new"} ${card.title}`} onClick={() => setEditing(card.kind)}>
                {configured ? "Update" : "Add new"}
              </button>
            </div>
          );
        })}
      </section>

      {linking && (
        <SdkDialog
          appId={appId}
          sandbox={a.environment === "sandbox"}
          name={retryName}
          onClose={() => {
            setLinking(false);
            setRetryName(undefined);
          }}
        />
      )}
      {editing === "all" && <AppConfigDialog appId={appId} onClose={() => setEditing(null)} />}
      {editing && editing !== "all" && <ConfigDialog appId={appId} kind={editing} onClose={() => setEditing(null)} />}
      {deleting && (
        <ConfirmDialog
          title="Delete SDK"
          message={`Delete the SDK "${deleting.name}"?`}
          confirmLabel="Delete"
          onConfirm={() => void deleteSdk(deleting)}
          onCancel={() => setDeleting(null)}
        />
      )}
    </div>
  );
}
