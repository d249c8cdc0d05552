import type { LiveMessage } from "./liveUpdates";
import type { Notification } from "./notifications";
import { queryKeys } from "./models";

export type QueryKey = readonly unknown[];

// What one live-update message changes in the console.
export interface MessageEffects {
  refetch: QueryKey[];
  notification?: Notification;
  setupStatus?: string;
}

export function messageEffects(message: LiveMessage, now: Date): MessageEffects {
  const m = message.metadata ?? {};
  const at = now.toISOString();
  const note = (id: string, title: string, text: string): Notification => ({ id, title, message: text, created_at: at });
  switch (message.type) {
    case "org_status_change":
      return {
        refetch: [queryKeys.organisation, queryKeys.organisationExists],
        notification:
          m.status === "created"
            ? note(`org-${m.orgId}-created`, "Organization Created", `Organization "${m.name}" has been successfully created.`)
            : undefined,
      };
    case "app_status_change":
      return {
        refetch: [queryKeys.apps(m.orgId), queryKeys.apps(), queryKeys.app(m.appId)],
        notification:
          m.status === "created"
            ? note(`app-${m.appId}-created`, "Application Created", `Application "${m.name}" has been successfully created.`)
            : undefined,
      };
    case "sdk_status_change":
      return {
        refetch: [queryKeys.sdks(m.appId)],
        notification:
          m.status === "paired" ? note(`sdk-${m.sdkId}-paired`, "SDK Paired", `SDK "${m.name}" has been successfully paired.`) : undefined,
      };
    case "setup_status_change": {
      const terminal = m.status === "completed" || m.status === "failed";
      return {
        refetch: terminal ? [queryKeys.organisation] : [],
        setupStatus: m.status,
        notification:
          m.status === "completed"
            ? note(`setup-${m.setupId}-completed`, "Setup Completed", "The setup process has been completed successfully.")
            : m.status === "failed"
              ? note(`setup-${m.setupId}-failed`, "Setup Failed", "The setup process has failed. Please try again.")
              : undefined,
      };
    }
    case "config_status_change": {
      const configType = m.configType || "configuration";
      return {
        refetch: [queryKeys.appConfig(m.appId)],
        notification: note(
          `config-${m.appId}-${configType}-${now.getTime()}`,
          "Configuration Updated",
          `App ${configType.replace(/_/g, " ")} has been updated successfully.`,
        ),
      };
    }
    default:
      return { refetch: [] };
  }
}
