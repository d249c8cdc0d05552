import { useEffect, useState, type FormEvent } from "react";
import { useNavigate } from "react-router-dom";
import type { LiveMessage } from "../lib/liveUpdates";
import { queryKeys, type Application } from "../lib/models";
import { useServices } from "../services";
import { LogoPicker } from "./LogoPicker";
import { FormFooter, Modal, Notice } from "./Modal";
import { useFormSubmit } from "./useFormSubmit";

export const APP_POLL_MS = 3000;

// Waits for a new application to be confirmed on the mobile app, then opens its page.
function AwaitApp({ app, onDone }: { app: Application; onDone: () => void }) {
  const { api, live, queryClient } = useServices();
  const navigate = useNavigate();
  useEffect(() => {
    let finished = false;
    const finish = () => {
      if (finished) return;
      finished = true;
      void queryClient.invalidateQueries({ queryKey: queryKeys.apps() });
      onDone();
      navigate(`/apps/${app.id}`);
    };
    const timer = setInterval(async () => {
      try {
        const current = await api.request<Application>(`/apps/${encodeURIComponent(app.id)}`);
        if (current?.status === "created") finish();
      } catch {
        // keep polling; reachability is handled by the client
      }
    }, APP_POLL_MS);
    const remove = live.addHandler((message: LiveMessage) => {
      if (message.type === "app_status_change" && message.metadata?.appId === app.id && message.metadata?.status === "created") finish();
    });
    return () => {
      clearInterval(timer);
      remove();
    };
  }, [api, live, queryClient, navigate, app.id, onDone]);
  return <Notice title="Confirm on your mobile app" message={`Approve the creation of "${app.name}" in your Developer App to continue.`} />;
}

export function AppDialog({ onClose }: { onClose: () => void }) {
  const { api, queryClient } = useServices();
  const [name, setName] = useState("");
  const [logo, setLogo] = useState<string | null>(null);
  const { error, setError, busy, run } = useFormSubmit();
  const [created, setCreated] = useState<Application | null>(null);

  if (created) return <AwaitApp app={created} onDone={onClose} />;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (name.trim() === "") {
      setError("App name is required");
      return;
    }
    await run(async () => {
      const body: Record<string, string> = { name: name.trim(), environment: "sandbox" };
      if (logo) body.logo = logo;
      const app = await api.request<Application>("/apps", { method: "POST", json: body });
      await queryClient.invalidateQueries({ queryKey: queryKeys.apps() });
      setCreated(app);
    }, "Failed to create app");
  };

  return (
    <Modal title="Add an app" onClose={onClose}>
      <form onSubmit={submit} noValidate>
        <label>
          App name
          <input value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        <p className="muted small">Environment: Sandbox</p>
        <LogoPicker value={logo} onChange={setLogo} />
        <FormFooter error={error} busy={busy} label="Create App" busyLabel="Creating..." onCancel={onClose} />
      </form>
    </Modal>
  );
}
