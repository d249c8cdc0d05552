import { useQuery } from "@tanstack/react-query";
import { ApiError } from "./lib/api";
import { queryKeys, type AppConfigAnswer, type Application, type ExistsAnswer, type Organisation, type SdkInstance, type User, type VersionAnswer } from "./lib/models";
import { useServices, useSession } from "./services";

// The organisation, or null while none has been created (the server answers 404).
export function useOrganisation() {
  const { api } = useServices();
  const { token } = useSession();
  return useQuery({
    queryKey: queryKeys.organisation,
    enabled: token !== null,
    refetchInterval: 10_000,
    queryFn: async () => {
      try {
        return await api.request<Organisation>("/org");
      } catch (error) {
        if (error instanceof ApiError && error.status === 404) return null;
        throw error;
      }
    },
  });
}

export function useOrganisationExists() {
  const { api } = useServices();
  const { token } = useSession();
  return useQuery({
    queryKey: queryKeys.organisationExists,
    enabled: token !== null,
    queryFn: () => api.request<ExistsAnswer>("/org/exists"),
  });
}

export function useApps(orgId: string | undefined) {
  const { api } = useServices();
  return useQuery({
    queryKey: queryKeys.apps(orgId),
    enabled: orgId !== undefined,
    refetchInterval: 10_000,
    queryFn: async () => (await api.request<Application[] | null>("/apps")) ?? [],
  });
}

export function useApp(appId: string) {
  const { api } = useServices();
  return useQuery({
    queryKey: queryKeys.app(appId),
    refetchInterval: 30_000,
    queryFn: () => api.request<Application>(`/apps/${encodeURIComponent(appId)}`),
  });
}

// How often the SDK list is read again while a pairing is under way.
export const SDK_PAIRING_POLL_MS = 3000;

// A list answer that left the server before a pairing's live update can land after it and still
// say "connecting", so while any instance is on its way to "paired" the list is read again until
// the server's own answer shows where it ended. An instance whose pairing never started stays
// "created" and is not waited for.
export function pairingUnderWay(sdks: SdkInstance[] | undefined): boolean {
  return (sdks ?? []).some((s) => s.status === "connecting" || s.status === "pairing");
}

export function useSdks(appId: string) {
  const { api } = useServices();
  return useQuery({
    queryKey: queryKeys.sdks(appId),
    refetchInterval: (query) => (pairingUnderWay(query.state.data) ? SDK_PAIRING_POLL_MS : false),
    queryFn: async () => (await api.request<SdkInstance[] | null>(`/apps/${encodeURIComponent(appId)}/sdks`)) ?? [],
  });
}

export function useAppConfig(appId: string) {
  const { api } = useServices();
  return useQuery({
    queryKey: queryKeys.appConfig(appId),
    refetchInterval: 30_000,
    queryFn: () => api.request<AppConfigAnswer>(`/apps/${encodeURIComponent(appId)}/config`),
  });
}

export function useUsers(enabled = true, refetchInterval: number | false = 10_000) {
  const { api } = useServices();
  return useQuery({
    queryKey: queryKeys.users,
    enabled,
    refetchInterval,
    queryFn: async () => (await api.request<User[] | null>("/users")) ?? [],
  });
}

export function useVersion() {
  const { api } = useServices();
  const { token } = useSession();
  return useQuery({
    queryKey: queryKeys.version,
    enabled: token !== null,
    staleTime: Infinity,
    queryFn: () => api.request<VersionAnswer>("/config/version"),
  });
}

export function formatDate(text: string | undefined): string {
  if (!text) return "";
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

export function formatDateTime(text: string | undefined): string {
  if (!text) return "";
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString(undefined, { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}
