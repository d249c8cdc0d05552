import { useState, type FormEvent, type ReactNode } from "react";
import {
  androidIntegrityProblem,
  androidPushProblem,
  appConfigForm,
  appConfigProblem,
  emptyAppConfigValues,
  iosIntegrityProblem,
  iosPushProblem,
  type AppConfigValues,
} from "../lib/appConfig";
import type { ConfigFlags } from "../lib/models";
import { useServices } from "../services";
import { FormFooter, Modal } from "./Modal";
import { useFormSubmit } from "./useFormSubmit";

export type ConfigKind = "android-integrity" | "ios-integrity" | "android-push" | "ios-push";

export const CONFIG_CARDS: Array<{ kind: ConfigKind; title: string; flag: keyof ConfigFlags; time: keyof ConfigFlags; description: string }> = [
  { kind: "android-integrity", title: "Android Integrity", flag: "android_integrity_configured", time: "android_integrity_time", description: "Verify that requests come from your genuine Android app." },
  { kind: "ios-integrity", title: "iOS Integrity", flag: "ios_integrity_configured", time: "ios_integrity_time", description: "Verify that requests come from your genuine iOS app." },
  { kind: "android-push", title: "Android Push", flag: "android_push_configured", time: "android_push_time", description: "Send push notifications to your Android app." },
  { kind: "ios-push", title: "iOS Push", flag: "ios_push_configured", time: "ios_push_time", description: "Send push notifications to your iOS app." },
];

function ConfigForm(props: { title: string; subtitle?: string; wide?: boolean; onClose: () => void; onSubmit: () => Promise<void>; validate: () => string | null; fallback: string; children: ReactNode }) {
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
    <Modal title={props.title} subtitle={props.subtitle} wide={props.wide} onClose={props.onClose}>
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
          validate={() => (android ? androidIntegrityProblem(packageName) : iosIntegrityProblem(packageName))}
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
          validate={() => androidPushProblem(projectId, file)}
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
          validate={() => iosPushProblem(bundleId, password, file)}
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

// All four parts in one request; a part left empty is not sent and keeps what the operator has.
export function AppConfigDialog({ appId, onClose }: { appId: string; onClose: () => void }) {
  const { api } = useServices();
  const [values, setValues] = useState<AppConfigValues<File>>(emptyAppConfigValues);
  const set = <K extends keyof AppConfigValues<File>>(key: K, value: AppConfigValues<File>[K]) => setValues((v) => ({ ...v, [key]: value }));
  return (
    <ConfigForm
      title="App Configuration"
      subtitle="Fill in the parts to save; empty parts are left as they are."
      wide
      onClose={onClose}
      fallback="Failed to update app configuration"
      validate={() => appConfigProblem(values)}
      onSubmit={() => api.request(`/apps/${encodeURIComponent(appId)}/config`, { method: "POST", form: appConfigForm(values) })}
    >
      <fieldset>
        <legend>Android Integrity</legend>
        <label>
          Android package name
          <input value={values.androidPackageName} placeholder="com.example.app" onChange={(e) => set("androidPackageName", e.target.value)} />
        </label>
      </fieldset>
      <fieldset>
        <legend>iOS Integrity</legend>
        <label>
          iOS package name
          <input value={values.iosPackageName} placeholder="com.example.app" onChange={(e) => set("iosPackageName", e.target.value)} />
        </label>
      </fieldset>
      <fieldset>
        <legend>Android Push</legend>
        <label>
          Project ID
          <input value={values.androidProjectId} onChange={(e) => set("androidProjectId", e.target.value)} />
        </label>
        <label>
          Credential file (JSON)
          <input type="file" accept=".json,application/json" onChange={(e) => set("androidCredentialFile", e.target.files?.[0] ?? null)} />
        </label>
      </fieldset>
      <fieldset>
        <legend>iOS Push</legend>
        <label>
          Bundle ID
          <input value={values.iosBundleId} placeholder="com.example.app" onChange={(e) => set("iosBundleId", e.target.value)} />
        </label>
        <label>
          P12 password
          <input type="password" autoComplete="off" value={values.iosP12Password} onChange={(e) => set("iosP12Password", e.target.value)} />
        </label>
        <label className="radio">
          <input type="checkbox" checked={values.iosProduction} onChange={(e) => set("iosProduction", e.target.checked)} />
          Production
        </label>
        <label>
          P12 certificate file
          <input type="file" accept=".p12,application/x-pkcs12" onChange={(e) => set("iosP12File", e.target.files?.[0] ?? null)} />
        </label>
      </fieldset>
    </ConfigForm>
  );
}
