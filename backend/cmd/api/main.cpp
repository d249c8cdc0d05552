// The console process: command line, settings, logger, database, e-mail encryption, then
// every long-lived collaborator built once and wired by hand, then HTTP until killed.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flags.hpp"
#include "internal/api/handlers/app_handler.hpp"
#include "internal/api/handlers/organisation_handler.hpp"
#include "internal/api/handlers/sdk_handler.hpp"
#include "internal/api/handlers/setup_handler.hpp"
#include "internal/api/handlers/user_handler.hpp"
#include "internal/api/handlers/version_handler.hpp"
#include "internal/api/handlers/websocket_handler.hpp"
#include "internal/api/handlers/config_handler.hpp"
#include "internal/api/router.hpp"
#include "internal/config/config.hpp"
#include "internal/database/database.hpp"
#include "internal/domain/repositories/app_config_repository.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/services/encryption/encryption_service.hpp"
#include "internal/services/app_service.hpp"
#include "internal/services/organisation_service.hpp"
#include "internal/services/sdk_service.hpp"
#include "internal/services/setup_service.hpp"
#include "internal/services/user_service.hpp"
#include "internal/services/workflows.hpp"
#include "internal/update/update_checker.hpp"
#include "internal/logging/logging.hpp"
#include "internal/version/version.hpp"

namespace {

using zub::logging::Attr;

void initLogger() {
  const char* level = std::getenv("LOG_LEVEL");
  auto logger = std::make_shared<const zub::logging::Logger>(stdout, zub::logging::ParseLevel(level ? level : ""));
  zub::logging::SetDefault(std::move(logger));
}

zub::logging::Level to_logging_level(zub::database::LogLevel level) {
  switch (level) {
    case zub::database::LogLevel::debug: return zub::logging::Level::Debug;
    case zub::database::LogLevel::info: return zub::logging::Level::Info;
    case zub::database::LogLevel::warn: return zub::logging::Level::Warn;
    case zub::database::LogLevel::error: return zub::logging::Level::Error;
  }
  return zub::logging::Level::Info;
}

// Opens the console database and brings its seven tables up to date (autoMigrate is part
// of open_and_migrate).
zub::database::Result<std::shared_ptr<zub::database::Database>> initDatabase(const zub::config::Config& cfg) {
  auto logger = [](zub::database::LogLevel level, const std::string& message,
                   const zub::database::LogAttributes& attributes) {
    const auto process_logger = zub::logging::Default();
    const auto mapped = to_logging_level(level);
    if (!process_logger->Enabled(mapped)) return;
    std::string line = message;
    for (const auto& [key, value] : attributes) line += " " + key + "=" + value;
    process_logger->Log(mapped, line);
  };
  return zub::database::open_and_migrate(cfg.DBPath, logger);
}

std::expected<std::shared_ptr<zub::encryption::EncryptionService>, std::string> initEncryptionService(
    const zub::config::Config& cfg) {
  return zub::encryption::EncryptionService::FromBase64Key(cfg.EncryptionKey);
}

// A count setting: empty gives 0 (the server's own choice); otherwise a whole number from 1.
std::optional<std::size_t> countSetting(const std::string& text) {
  if (text.empty()) return 0;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

[[noreturn]] void fail(const char* message, const std::string& error) {
  zub::logging::Default()->Error(message, {Attr("error", error)});
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "vumo_console";
  const auto parsed = zub::cmd::ParseFlags(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.exit) return parsed.exit_code;
  if (parsed.flags.version) {
    std::printf("Version: %s\nRevision: %s\n", zub::version::Version().c_str(), zub::version::Revision().c_str());
    return 0;
  }

  const auto loaded = zub::config::LoadConfig();
  if (!loaded) {
    zub::logging::Print("Failed to load configuration: " + loaded.error());
    return 1;
  }
  const zub::config::Config& cfg = *loaded;

  initLogger();
  const auto logger = zub::logging::Default();
  logger->Info("Starting application",
               {Attr("version", zub::version::Version()), Attr("revision", zub::version::Revision())});

  // An empty secret would make every session token forgeable by anyone.
  if (cfg.JWTSecret.empty()) fail("Invalid configuration", "ZUB_JWT_SECRET is empty; set it to a long random value");

  zub::server::ServerOptions serverOptions;
  if (auto threads = countSetting(cfg.ServerThreads)) {
    serverOptions.io_threads = *threads;
  } else {
    fail("Invalid configuration", "ZUB_SERVER_THREADS must be a whole number from 1");
  }
  if (auto connections = countSetting(cfg.MaxConnections)) {
    serverOptions.max_connections = *connections;
  } else {
    fail("Invalid configuration", "ZUB_MAX_CONNECTIONS must be a whole number from 1");
  }

  auto db = initDatabase(cfg);
  if (!db) fail("Failed to initialize database", db.error().message);
  auto encryptionService = initEncryptionService(cfg);
  if (!encryptionService) fail("Failed to initialize encryption service", encryptionService.error());

  // --- Collaborators: each built once, in this order, each step using only earlier ones ---
  // 1. Repositories, each holding the database handle.
  auto setupRepo = std::make_shared<zub::repositories::SetupRepository>(*db);
  auto orgRepo = std::make_shared<zub::repositories::OrganisationRepository>(*db);
  auto appRepo = std::make_shared<zub::repositories::AppRepository>(*db);
  auto sdkRepo = std::make_shared<zub::repositories::SDKRepository>(*db);
  auto userRepo = std::make_shared<zub::repositories::UserRepository>(*db, *encryptionService);
  auto inboxAddressRepo = std::make_shared<zub::repositories::InboxAddressRepository>(*db);
  auto appConfigRepo = std::make_shared<zub::repositories::AppConfigRepository>(*db);

  // 2. The live-update hub, the one notification service of every service and workflow.
  auto hub = std::make_shared<zub::handlers::WebsocketHandler>(cfg.JWTSecret);

  // 3-6. Login service, pairing workflows, setup workflow and their delegator: not built yet.

  // 7. The network client (production and sandbox accounts) is created HERE, from
  //    cfg.EncryptionKey (undecoded), cfg.VumoStoragePath and cfg.VumoEnvironment, and handed to
  //    the login service and workflows; on failure: fail("failed to create Vumo client", ...).
  //    Until it exists the console starts and serves without it.
  //    Meanwhile its work (setup runs, sandbox identities, pairing, introductions) answers
  //    "network unavailable", so the console serves its records and reports that work as failed.
  auto network = std::make_shared<zub::services::NetworkUnavailable>();

  // 9. Services over the console's records.
  auto setupService = std::make_shared<zub::services::SetupService>(setupRepo, orgRepo, appRepo, userRepo, network);
  auto orgService = std::make_shared<zub::services::OrganisationService>(orgRepo, setupRepo, network, network, hub);
  auto appService =
      std::make_shared<zub::services::AppService>(appRepo, orgRepo, setupRepo, inboxAddressRepo, network, hub);
  auto userService = std::make_shared<zub::services::UserService>(userRepo);
  auto sdkService = std::make_shared<zub::services::SDKService>(sdkRepo, appRepo, network, network, hub);

  // 10. The operator admin client, and the record of what each application stored with it.
  auto vumoAPIService = zub::services::NewVumoAPIService(cfg);
  if (!vumoAPIService) fail("Failed to initialize Vumo API service", vumoAPIService.error().text());
  auto appConfigService = std::make_shared<zub::services::AppConfigService>(appConfigRepo);

  // 8-12. Services and request handlers: not built yet; they take the repositories above.
  (void)setupRepo, (void)orgRepo, (void)appRepo, (void)sdkRepo, (void)userRepo, (void)inboxAddressRepo,
      (void)appConfigRepo;

  // 13. The router over the handlers.
  zub::api::RouterHandlers handlers;
  handlers.wsHandler = hub;
  handlers.setupHandler = std::make_shared<zub::handlers::SetupHandler>(setupService);
  handlers.orgHandler = std::make_shared<zub::handlers::OrganisationHandler>(orgService);
  handlers.appHandler = std::make_shared<zub::handlers::AppHandler>(appService, orgService);
  handlers.userHandler = std::make_shared<zub::handlers::UserHandler>(userService);
  handlers.sdkHandler = std::make_shared<zub::handlers::SDKHandler>(sdkService);
  handlers.configHandler = std::make_shared<zub::handlers::ConfigHandler>(appService, orgService, *vumoAPIService,
                                                                          appConfigService, hub);
  zub::update::UpdateCheckerOptions updateOptions;
  updateOptions.host = cfg.UpdateHost;
  updateOptions.currentVersion = zub::version::Version();
  handlers.versionHandler = std::make_shared<zub::handlers::VersionHandler>(
      std::make_shared<zub::update::UpdateChecker>(std::move(updateOptions)), zub::version::Version(),
      zub::version::Revision());
  auto router = zub::api::NewRouter(std::move(handlers), cfg.JWTSecret, serverOptions);
  router->SetupRoutes();

  logger->Info("Starting server", {Attr("port", cfg.ServerPort)});
  const std::string error = router->Start(":" + cfg.ServerPort);
  fail("Failed to start server", error);
}
