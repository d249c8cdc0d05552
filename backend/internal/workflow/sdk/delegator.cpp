/*
 * Routes each SDK record to the sandbox or the production workflow by its environment and returns
 * that workflow's result unchanged. Either workflow may be absent: continuing a record that needs
 * it is then an error, with no fallback to the other. Setting the client passes the same shared
 * client to whichever workflows are present.
 */
#include "internal/workflow/sdk/workflow.hpp"

namespace zub::sdk {

Result<void> DelegatingSDKWorkflowManager::Continue(const auth::Context& context, models::SDK& sdk,
                                                    std::span<const Message> messages) {
  const auto log = vumo::Structured();
  const std::string sdkId = sdk.ID.to_string();
  log->Debug("Delegating SDK workflow continuation", {{"sdk_id", sdkId}, {"environment", sdk.Environment}});
  if (vumo::IsSandbox(sdk.Environment)) {
    if (!sandboxWorkflow) {
      log->Error("Sandbox workflow requested but not configured in delegator", {{"sdk_id", sdkId}});
      return std::unexpected(errors::Error("sandbox workflow not configured"));
    }
    return sandboxWorkflow->Continue(context, sdk, messages);
  }
  if (!prodWorkflow) {
    log->Error("Production workflow requested but not configured in delegator", {{"sdk_id", sdkId}});
    return std::unexpected(errors::Error("production workflow not configured"));
  }
  return prodWorkflow->Continue(context, sdk, messages);
}

// An absent workflow is skipped here without an error; its absence shows up only when Continue
// needs it.
void DelegatingSDKWorkflowManager::SetVumoClient(std::shared_ptr<vumo::Client> client) {
  const auto log = vumo::Structured();
  log->Debug("Delegator: Setting vumo client", {{"client_is_nil", client == nullptr}});
  if (prodWorkflow) {
    log->Debug("Delegator: Setting client on prod workflow", {{"workflow_addr", detail::workflowAddr(prodWorkflow.get())}});
    prodWorkflow->SetVumoClient(client);
  }
  if (sandboxWorkflow) {
    log->Debug("Delegating: Setting client on sandbox workflow",
               {{"workflow_addr", detail::workflowAddr(sandboxWorkflow.get())}});
    sandboxWorkflow->SetVumoClient(client);
  }
}

}  // namespace zub::sdk
