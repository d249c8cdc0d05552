import { useState, type FormEvent } from "react";
import { useNavigate } from "react-router-dom";
import { errorText } from "../lib/api";
import { queryKeys, type Organisation } from "../lib/models";
import { useServices } from "../services";
import { useSetup } from "../setup";
import { LogoPicker } from "./LogoPicker";
import { Modal } from "./Modal";

export function OrgDialog({ onClose }: { onClose?: () => void }) {
  const { api, queryClient } = useServices();
  const { startCreating } = useSetup();
  const navigate = useNavigate();
  const [name, setName] = useState("");
  const [logo, setLogo] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (name.trim() === "") {
      setError("Organization name is required");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const body: Record<string, string> = { name: name.trim(), environment: "sandbox" };
      if (logo) body.image = logo;
      const created = await api.request<Organisation>("/org", { method: "POST", json: body });
      if (created?.environment !== "sandbox") startCreating();
      await queryClient.invalidateQueries({ queryKey: queryKeys.organisation });
      await queryClient.invalidateQueries({ queryKey: queryKeys.organisationExists });
      onClose?.();
      navigate("/");
    } catch (cause) {
      setError(errorText(cause, "Failed to create organization"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title="Configure Your Admin App" subtitle="Name your organization to finish setting up the console." onClose={onClose}>
      <form onSubmit={submit} noValidate>
        <label>
          Organization name
          <input value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        <p className="muted small">Environment: Sandbox</p>
        <LogoPicker value={logo} onChange={setLogo} />
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <div className="actions">
          <button type="submit" disabled={busy}>
            {busy ? "Creating..." : "Create Organization"}
          </button>
        </div>
      </form>
    </Modal>
  );
}
