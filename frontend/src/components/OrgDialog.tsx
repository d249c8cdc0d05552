import { useState, type FormEvent } from "react";
import { useNavigate } from "react-router-dom";
import { queryKeys, type Organisation } from "../lib/models";
import { useServices } from "../services";
import { useSetup } from "../setup";
import { LogoPicker } from "./LogoPicker";
import { FormFooter, Modal } from "./Modal";
import { useFormSubmit } from "./useFormSubmit";

export function OrgDialog({ onClose }: { onClose?: () => void }) {
  const { api, queryClient } = useServices();
  const { startCreating } = useSetup();
  const navigate = useNavigate();
  const [name, setName] = useState("");
  const [logo, setLogo] = useState<string | null>(null);
  const { error, setError, busy, run } = useFormSubmit();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (name.trim() === "") {
      setError("Organization name is required");
      return;
    }
    await run(async () => {
      const body: Record<string, string> = { name: name.trim(), environment: "sandbox" };
      if (logo) body.image = logo;
      const created = await api.request<Organisation>("/org", { method: "POST", json: body });
      if (created?.environment !== "sandbox") startCreating();
      await queryClient.invalidateQueries({ queryKey: queryKeys.organisation });
      await queryClient.invalidateQueries({ queryKey: queryKeys.organisationExists });
      onClose?.();
      navigate("/");
    }, "Failed to create organization");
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
        <FormFooter error={error} busy={busy} label="Create Organization" busyLabel="Creating..." />
      </form>
    </Modal>
  );
}
