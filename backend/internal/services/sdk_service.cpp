#include "internal/services/sdk_service.hpp"

#include "internal/logging/logging.hpp"

namespace zub::services {

using logging::Attr;

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::string CleanPairingCode(std::string_view pasted) {
  std::string cleaned;
  while (true) {
    const std::size_t feed = pasted.find('\n');
    const std::string_view line = pasted.substr(0, feed);
    if (line.find("PAIRING CODE") == std::string_view::npos) cleaned += trim(line);
    if (feed == std::string_view::npos) break;
    pasted.remove_prefix(feed + 1);
  }
  return cleaned;
}

SDKService::SDKService(std::shared_ptr<repositories::SDKRepository> sdkRepo,
                       std::shared_ptr<repositories::AppRepository> appRepo,
                       std::shared_ptr<PairingWorkflowStarter> pairingWorkflow,
                       std::shared_ptr<PairingWorkflowStarter> sandboxPairingWorkflow,
                       std::shared_ptr<notifications::Service> notificationSvc)
    : sdkRepo(std::move(sdkRepo)),
      appRepo(std::move(appRepo)),
      pairingWorkflow(std::move(pairingWorkflow)),
      sandboxPairingWorkflow(std::move(sandboxPairingWorkflow)),
      notificationSvc(std::move(notificationSvc)) {}

Result<models::SDK> SDKService::CreateSDK(const auth::Context& context, const models::Uuid& appID,
                                          const std::string& name, const std::string& code) {
  const auto logger = logging::Default();
  const Attr appIDAttr("app_id", appID.to_string());
  // The pairing code lets whoever holds it pair with the application: it is never logged.
  logger->Info("creating SDK", {appIDAttr, Attr("name", name)});

  auto app = appRepo->GetByID(appID);
  if (!app) {
    logger->Error("failed to get app", {appIDAttr, Attr("error", app.error().message)});
    return Fail(app.error());
  }
  if (!*app) {
    logger->Error("app not found", {appIDAttr});
    return Fail(ErrNotFound());
  }
  if ((*app)->Status != models::status::created) {
    logger->Error("cannot link SDK to app that is not in created status", {appIDAttr, Attr("app_status", (*app)->Status)});
    return Fail(errors::Error("cannot link SDK to app that is not in created status (current status: " + (*app)->Status +
                              ")"));
  }

  models::SDK sdk;
  sdk.Name = name;
  sdk.Code = CleanPairingCode(code);
  logger->Info("cleaned code", {appIDAttr, Attr("code_length", static_cast<std::int64_t>(sdk.Code.size()))});
  sdk.AppID = (*app)->ID;
  sdk.Environment = (*app)->Environment;
  if (auto created = sdkRepo->Create(sdk); !created) {
    logger->Error("failed to create SDK", {appIDAttr, Attr("error", created.error().message)});
    return Fail(created.error());
  }

  logger->Debug("starting pairing workflow for SDK", {Attr("sdk_id", sdk.ID.to_string()), appIDAttr, Attr("name", name),
                                                      Attr("environment", sdk.Environment)});
  if ((*app)->Environment == models::environment::sandbox) {
    if (!sandboxPairingWorkflow) {
      logger->Error("sandbox pairing workflow not configured", {appIDAttr});
      return Fail(errors::Error("sandbox pairing workflow not configured"));
    }
    if (auto started = sandboxPairingWorkflow->Start(context, sdk); !started) {
      logger->Error("failed to start sandbox pairing workflow", {appIDAttr, Attr("error", started.error().text())});
      return std::unexpected(started.error());
    }
    logger->Info("sandbox pairing workflow started successfully", {appIDAttr, Attr("sdk_id", sdk.ID.to_string())});
    return sdk;
  }
  if (!pairingWorkflow) {
    logger->Error("standard pairing workflow not configured", {appIDAttr});
    return Fail(errors::Error("standard pairing workflow not configured"));
  }
  if (auto started = pairingWorkflow->Start(context, sdk); !started) {
    logger->Error("failed to start standard pairing workflow", {appIDAttr, Attr("error", started.error().text())});
    return std::unexpected(started.error());
  }
  logger->Info("standard pairing workflow started successfully", {appIDAttr, Attr("sdk_id", sdk.ID.to_string())});
  return sdk;
}

Result<models::SDK> SDKService::GetSDK(const auth::Context&, const models::Uuid& id) {
  auto sdk = sdkRepo->GetByID(id);
  if (!sdk) return Fail(sdk.error());
  if (!*sdk) return Fail(ErrNotFound());
  return std::move(**sdk);
}

Result<models::SDK> SDKService::UpdateSDK(const auth::Context& context, const models::Uuid& id,
                                          const std::string& name) {
  auto sdk = GetSDK(context, id);
  if (!sdk) return sdk;
  sdk->Name = name;
  if (auto saved = sdkRepo->Update(*sdk); !saved) return Fail(saved.error());
  return sdk;
}

Result<void> SDKService::DeleteSDK(const auth::Context& context, const models::Uuid& id) {
  auto sdk = GetSDK(context, id);
  if (!sdk) return std::unexpected(sdk.error());
  if (auto deleted = sdkRepo->Delete(id); !deleted) return Fail(deleted.error());
  return {};
}

Result<std::vector<models::SDK>> SDKService::ListSDKs(const auth::Context&, const models::Uuid& appID) {
  auto sdks = sdkRepo->ListByApp(appID);
  if (!sdks) return Fail(sdks.error());
  return std::move(*sdks);
}

}  // namespace zub::services
