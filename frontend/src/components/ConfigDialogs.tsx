import { useState, type FormEvent, type ReactNode } from "react";
import { isValidPackageName } from "../lib/validation";
import { useServices } from "../services";
import { FormFooter, Modal } from "./Modal";
import { useFormSubmit } from "./useFormSubmit";

export type ConfigKind = "android-integrity" | "ios-integrity" | "android-push" | "ios-push";

export const CONFIG_CARDS: Array<{ kind: ConfigKind; title: string; flag: keyof import("../lib/models").ConfigFlags; description: string }> = [
  { kind: "android-integrity", title: "Android Integrity", flag: "android_integrity_configured", description: "Verify that requests come from your genuine Android app." },
  { kind: "ios-integrity", title: "iOS Integrity", flag: "ios_integrity_configured", description: "Verify that requests come from your genuine iOS app." },
  { kind: "android-push", title: "Android Push", flag: "android_push_configured", description: "Send push notifications to your Android app." },
  { kind: "ios-push", title: "iOS Push", flag: "ios_push_configured", description: "Send push notifications to your iOS app." },
];

function ConfigForm(props: { title: string; onClose: () => void; onSubmit: () => Promise<void>; validate: () => string | null; fallback: string; children: ReactNode }) {
  const { queryClient } = useServices();
  const { error, setError, busy, run } = useFormSubmit();
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const problem = props.validate();
    if (problem) {
      setError(problem);
      return;
    }
    await run(async () => {
      await props.onSubmit();
      await queryClient.invalidateQueries({ queryKey: ["app-config"] });
      props.onClose();
    }, props.fallback);
  };
  return (
    <Modal title={props.title} onClose={props.onClose}>
      <form onSubmit={submit} noValidate>
        {props.children}
        <FormFooter error={error} busy={busy} label="Save" busyLabel="Saving..." onCancel={props.onClose} />
      </form>
    </Modal>
  );
}

export function ConfigDialog({ appId, kind, onClose }: { appId: string; kind: ConfigKind; onClose: () => void }) {
  const { api } = useServices();
  const [packageName, setPackageName] = useState("");
  const [projectId, setProjectId] = useState("");
  const [bundleId, setBundleId] = useState("");
  const [password, setPassword] = useState("");
  const [production, setProduction] = useState(false);
  const [file, setFile] = useState<File | null>(null);
  const base = `/apps/${encodeURIComponent(appId)}/config/${kind}`;

  switch (kind) {
    case "android-integrity":
    case "ios-integrity": {
      const android = kind === "android-integrity";
      return (
        <ConfigForm
          title={android ? "Android Integrity Config" : "iOS Integrity Config"}
          onClose={onClose}
          fallback={android ? "Failed to add Android Integrity Config" : "Failed to add iOS Integrity Config"}
          validate={() =>
            isValidPackageName(packageName) ? null : android ? "Please enter a valid Android package name" : "Please enter a valid package name (e.g., com.example.app)"
          }
          onSubmit={() => api.request(base, { method: "POST", json: { packageName: packageName.trim() } })}
        >
          <label>
            Package name
            <input value={packageName} placeholder="com.example.app" onChange={(e) => setPackageName(e.target.value)} />
          </label>
        </ConfigForm>
      );
    }
    case "android-push":
      return (
        <ConfigForm
          title="Android Push Config"
          onClose={onClose}
          fallback="Failed to add Android Push Config"
          validate={() => (projectId.trim() === "" ? "Project ID is required" : file === null ? "Credential file is required" : null)}
          onSubmit={() => {
            const form = new FormData();
            form.append("projectId", projectId.trim());
            form.append("credentialFile", file as File);
            return api.request(base, { method: "POST", form });
          }}
        >
          <label>
            Project ID
            <input value={projectId} onChange={(e) => setProjectId(e.target.value)} />
          </label>
          <label>
            Credential file (JSON)
            <input type="file" accept=".json,application/json" onChange={(e) => setFile(e.target.files?.[0] ?? null)} />
          </label>
        </ConfigForm>
      );
    case "ios-push":
      return (
        <ConfigForm
          title="iOS Push Config"
          onClose={onClose}
          fallback="Failed to add iOS Push Config"
          validate={() =>
            !isValidPackageName(bundleId)
              ? "Please enter a valid bundle ID (e.g., com.example.app)"
              : password === ""
                ? "P12 password is required"
                : file === null
                  ? "P12 certificate file is required"
                  : null
          }
          onSubmit={() => {
            const form = new FormData();
            form.append("bundleId", bundleId.trim());
            form.append("p12Password", password);
            form.append("production", production ? "true" : "false");
            form.append("p12File", file as File);
            return api.request(base, { method: "POST", form });
          }}
        >
          <label>
            Bundle ID
            <input value={bundleId} placeholder="com.example.app" onChange={(e) => setBundleId(e.target.value)} />
          </label>
          <label>
            P12 password
            <input type="password" autoComplete="off" value={password} onChange={(e) => setPassword(e.target.value)} />
          </label>
          <label className="radio">
            <input type="checkbox" checked={production} onChange={(e) => setProduction(e.target.checked)} />
            Production
          </label>
          <label>
            P12 certificate file
            <input type="file" accept=".p12,application/x-pkcs12" onChange={(e) => setFile(e.target.files?.[0] ?? null)} />
          </label>
        </ConfigForm>
      );
  }
}
