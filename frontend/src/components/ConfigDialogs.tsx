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

function PackageNameField({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  return (
    <label>
      {label}
      <input value={value} placeholder="com.example.app" onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}

function AndroidPushFields(props: { projectId: string; onProjectId: (value: string) => void; onFile: (file: File | null) => void }) {
  return (
    <>
      <label>
        Project ID
        <input value={props.projectId} onChange={(e) => props.onProjectId(e.target.value)} />
      </label>
      <label>
        Credential file (JSON)
        <input type="file" accept=".json,application/json" onChange={(e) => props.onFile(e.target.files?.[0] ?? null)} />
      </label>
    </>
  );
}

function IosPushFields(props: {
  bundleId: string;
  password: string;
  production: boolean;
  onBundleId: (value: string) => void;
  onPassword: (value: string) => void;
  onProduction: (value: boolean) => void;
  onFile: (file: File | null) => void;
}) {
  return (
    <>
      <PackageNameField label="Bundle ID" value={props.bundleId} onChange={props.onBundleId} />
      <label>
        P12 password
        <input type="password" autoComplete="off" value={props.password} onChange={(e) => props.onPassword(e.target.value)} />
      </label>
      <label className="radio">
        <input type="checkbox" checked={props.production} onChange={(e) => props.onProduction(e.target.checked)} />
        Production
      </label>
      <label>
        P12 certificate file
        <input type="file" accept=".p12,application/x-pkcs12" onChange={(e) => props.onFile(e.target.files?.[0] ?? null)} />
      </label>
    </>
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
          <PackageNameField label="Package name" value={packageName} onChange={setPackageName} />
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
          <AndroidPushFields projectId={projectId} onProjectId={setProjectId} onFile={setFile} />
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
          <IosPushFields
            bundleId={bundleId}
            password={password}
            production={production}
            onBundleId={setBundleId}
            onPassword={setPassword}
            onProduction={setProduction}
            onFile={setFile}
          />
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
        <PackageNameField label="Android package name" value={values.androidPackageName} onChange={(v) => set("androidPackageName", v)} />
      </fieldset>
      <fieldset>
        <legend>iOS Integrity</legend>
        <PackageNameField label="iOS package name" value={values.iosPackageName} onChange={(v) => set("iosPackageName", v)} />
      </fieldset>
      <fieldset>
        <legend>Android Push</legend>
        <AndroidPushFields projectId={values.androidProjectId} onProjectId={(v) => set("androidProjectId", v)} onFile={(f) => set("androidCredentialFile", f)} />
      </fieldset>
      <fieldset>
        <legend>iOS Push</legend>
        <IosPushFields
          bundleId={values.iosBundleId}
          password={values.iosP12Password}
          production={values.iosProduction}
          onBundleId={(v) => set("iosBundleId", v)}
          onPassword={(v) => set("iosP12Password", v)}
          onProduction={(v) => set("iosProduction", v)}
          onFile={(f) => set("iosP12File", f)}
        />
      </fieldset>
    </ConfigForm>
  );
}
