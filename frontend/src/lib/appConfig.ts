import { isValidPackageName } from "./validation";

// The checks of each configuration part, shared by the dialog of one part and the dialog that
// saves all four at once. Each gives the first problem, or null.
export function androidIntegrityProblem(packageName: string): string | null {
  return isValidPackageName(packageName) ? null : "Please enter a valid Android package name";
}

export function iosIntegrityProblem(packageName: string): string | null {
  return isValidPackageName(packageName) ? null : "Please enter a valid package name (e.g., com.example.app)";
}

export function androidPushProblem(projectId: string, credentialFile: unknown): string | null {
  if (projectId.trim() === "") return "Project ID is required";
  if (credentialFile === null || credentialFile === undefined) return "Credential file is required";
  return null;
}

export function iosPushProblem(bundleId: string, password: string, p12File: unknown): string | null {
  if (!isValidPackageName(bundleId)) return "Please enter a valid bundle ID (e.g., com.example.app)";
  if (password === "") return "P12 password is required";
  if (p12File === null || p12File === undefined) return "P12 certificate file is required";
  return null;
}

// What the combined form holds; an empty part is left out of the request.
export interface AppConfigValues<F = Blob> {
  androidPackageName: string;
  iosPackageName: string;
  androidProjectId: string;
  androidCredentialFile: F | null;
  iosBundleId: string;
  iosP12Password: string;
  iosProduction: boolean;
  iosP12File: F | null;
}

export function emptyAppConfigValues<F = Blob>(): AppConfigValues<F> {
  return {
    androidPackageName: "",
    iosPackageName: "",
    androidProjectId: "",
    androidCredentialFile: null,
    iosBundleId: "",
    iosP12Password: "",
    iosProduction: false,
    iosP12File: null,
  };
}

function filledParts(v: AppConfigValues<unknown>) {
  return {
    androidIntegrity: v.androidPackageName.trim() !== "",
    iosIntegrity: v.iosPackageName.trim() !== "",
    androidPush: v.androidProjectId.trim() !== "" || v.androidCredentialFile !== null,
    iosPush: v.iosBundleId.trim() !== "" || v.iosP12Password !== "" || v.iosP12File !== null,
  };
}

// A part that was begun must be complete; at least one part must be given.
export function appConfigProblem(v: AppConfigValues<unknown>): string | null {
  const parts = filledParts(v);
  if (!Object.values(parts).some(Boolean)) return "Fill in at least one configuration";
  return (
    (parts.androidIntegrity ? androidIntegrityProblem(v.androidPackageName) : null) ??
    (parts.iosIntegrity ? iosIntegrityProblem(v.iosPackageName) : null) ??
    (parts.androidPush ? androidPushProblem(v.androidProjectId, v.androidCredentialFile) : null) ??
    (parts.iosPush ? iosPushProblem(v.iosBundleId, v.iosP12Password, v.iosP12File) : null)
  );
}

// The multipart body of the combined update: the "config" record with the parts given, and the
// files of the push parts.
export function appConfigForm(v: AppConfigValues): FormData {
  const parts = filledParts(v);
  const config: Record<string, unknown> = {};
  if (parts.androidIntegrity) config.androidIntegrity = { packageName: v.androidPackageName.trim() };
  if (parts.iosIntegrity) config.iosIntegrity = { packageName: v.iosPackageName.trim() };
  if (parts.androidPush) config.androidPush = { projectId: v.androidProjectId.trim() };
  if (parts.iosPush) config.iosPush = { bundleId: v.iosBundleId.trim(), p12Password: v.iosP12Password, production: v.iosProduction };
  const form = new FormData();
  form.append("config", JSON.stringify(config));
  if (parts.androidPush && v.androidCredentialFile) form.append("androidCredentialFile", v.androidCredentialFile);
  if (parts.iosPush && v.iosP12File) form.append("iosP12File", v.iosP12File);
  return form;
}
