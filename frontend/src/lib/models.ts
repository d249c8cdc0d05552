// Records as the console's REST API answers them.
export interface Organisation {
  id: string;
  name: string;
  status: string;
  environment: string;
  image?: string;
  created_at: string;
}

export interface Application {
  id: string;
  name: string;
  organisation_id: string;
  status: string;
  request_id?: string;
  developer_address?: string;
  document_address?: string;
  logo?: string;
  environment: string;
  created_at: string;
  updated_at: string;
}

export interface SdkInstance {
  id: string;
  name: string;
  status: string;
  created_at: string;
}

export interface User {
  id: string;
  email: string;
  created_at?: string;
}

export interface ConfigFlags {
  android_integrity_configured: boolean;
  ios_integrity_configured: boolean;
  android_push_configured: boolean;
  ios_push_configured: boolean;
  // When each part was last stored with the operator (RFC 3339; empty or absent: never).
  android_integrity_time?: string;
  ios_integrity_time?: string;
  android_push_time?: string;
  ios_push_time?: string;
}

export interface AppConfigAnswer {
  config: ConfigFlags;
}

export interface NewVersionInfo {
  version: string;
  details: string;
  download_urls: Record<string, string>;
}

export interface VersionAnswer {
  version: string;
  revision: string;
  new_version_info: NewVersionInfo | null;
}

export interface ExistsAnswer {
  exists: boolean;
}

// An organisation whose setup has finished: "created", or "active", where a setup that the
// administrator approved on the mobile app ends.
export function isOrgUsable(status: string | undefined): boolean {
  return status === "created" || status === "active";
}

// Cache keys of the API answers; live updates refetch by these.
export const queryKeys = {
  organisation: ["organization"] as const,
  organisationExists: ["organization-exists"] as const,
  apps: (orgId?: string) => (orgId ? (["apps", orgId] as const) : (["apps"] as const)),
  app: (appId: string) => ["app", appId] as const,
  sdks: (appId: string) => ["app-sdks", appId] as const,
  appConfig: (appId: string) => ["app-config", appId] as const,
  users: ["users"] as const,
  version: ["version"] as const,
};
