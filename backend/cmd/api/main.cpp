// The console process: command line, settings, logger, e-mail encryption, the database taken
// for this process, the stored data checked against the key, database, then every long-lived
// collaborator built once and wired by hand, then HTTP until killed.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "flags.hpp"
#include "network.hpp"
#include "internal/api/handlers/app_handler.hpp"
#include "internal/api/handlers/auth_handler.hpp"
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
#include "internal/database/ownership.hpp"
#include "internal/domain/repositories/app_config_repository.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/services/encryption/encryption_service.hpp"
#include "internal/services/app_service.hpp"
#include "internal/services/auth/auth_service.hpp"
#include "internal/services/organisation_service.hpp"
#include "internal/services/sdk_service.hpp"
#include "internal/services/setup_service.hpp"
#include "internal/services/user_service.hpp"
#include "internal/update/update_checker.hpp"
#include "internal/logging/logging.hpp"
#include "internal/version/version.hpp"
#include "internal/vumo/client.hpp"
#include "internal/workflow/sdk/workflow.hpp"
#include "internal/workflow/setup/workflow.hpp"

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

// Ends start-up. Nothing is torn down: once the network client exists its accounts' threads
// are running, and the process's static objects must not be destroyed under them.
[[noreturn]] void fail(const char* message, const std::string& error) {
  zub::logging::Default()->Error(message, {Attr("error", error)});
  std::fflush(nullptr);
  std::_Exit(1);
}

// Ends start-up with one record that says it all.
[[noreturn]] void fail(const std::string& message) {
  zub::logging::Default()->Error(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

// The users whose stored e-mails the configured key does not decrypt, read from the database
// file as it is, before anything migrates or writes it. The key is the one the e-mails were
// encrypted with when any of them decrypts: the rest were damaged on their own. None decrypting
// (of at least one) means another key; under it the console would start and then read none of
// its users.
struct EmailCheck {
  std::size_t stored = 0;
  std::vector<std::string> undecrypted;  // user ids
};

zub::database::Result<EmailCheck> checkEmails(const std::string& path,
                                              const zub::encryption::EncryptionService& encryption) {
  auto stored = zub::database::read_stored_emails(path);
  if (!stored) return std::unexpected(stored.error());
  EmailCheck check;
  check.stored = stored->size();
  for (const auto& email : *stored) {
    if (!encryption.Decrypt(email.encrypted)) check.undecrypted.push_back(email.user_id);
  }
  return check;
}

// Step 7 of the wiring. Endpoints that can never connect end start-up at once: the client
// would otherwise wait for its first account until the binding gives up.
std::shared_ptr<zub::vumo::Client> createVumoClient(
    const zub::config::Config& cfg, std::shared_ptr<zub::vumo::ResponseHandler> handler,
    std::shared_ptr<zub::vumo::WorkflowManager> workflowManager,
    std::shared_ptr<zub::vumo::SDKWorkflowManager> sdkWorkflowManager,
    std::shared_ptr<zub::repositories::InboxAddressRepository> inboxAddressRepo,
    std::shared_ptr<zub::repositories::SetupRepository> setupRepo,
    std::shared_ptr<zub::repositories::SDKRepository> sdkRepo, std::shared_ptr<zub::repositories::AppRepository> appRepo) {
  const auto logger = zub::logging::Default();
  if (zub::cmd::LoopbackSettingsIgnored(cfg)) {
    logger->Warn("local network endpoints ignored outside the loopback environments",
                 {Attr("environment", cfg.VumoEnvironment)});
  }
  if (zub::cmd::DeploymentSettingsIgnored(cfg)) {
    logger->Warn("production network endpoints ignored outside the production environment",
                 {Attr("environment", cfg.VumoEnvironment)});
  }
  const auto loopback = zub::cmd::LoopbackEndpoints(cfg);
  const auto deployment = zub::cmd::DeploymentEndpoints(cfg);
  if (const auto host = zub::cmd::PlaceholderHost(zub::cmd::EndpointsOf(cfg.VumoEnvironment, loopback, deployment))) {
    fail("failed to create Vumo client", "the network endpoints of environment \"" + cfg.VumoEnvironment +
                                             "\" are placeholders (host " + *host +
                                             "): set this deployment's endpoints (the ZUB_VUMO_PRODUCTION_* and "
                                             "ZUB_VUMO_SANDBOX_* URL settings), or use a loopback environment");
  }

  zub::vumo::Config vumoConfig;
  vumoConfig.StorageKey = cfg.EncryptionKey;  // the base64 text itself: the client decodes it
  vumoConfig.StoragePath = cfg.VumoStoragePath;
  vumoConfig.Environment = cfg.VumoEnvironment;
  vumoConfig.Handler = std::move(handler);
  vumoConfig.WorkflowManager = std::move(workflowManager);
  vumoConfig.SDKWorkflowManager = std::move(sdkWorkflowManager);
  vumoConfig.InboxAddressRepo = std::move(inboxAddressRepo);
  vumoConfig.SetupRepo = std::move(setupRepo);
  vumoConfig.SDKRepo = std::move(sdkRepo);
  vumoConfig.AppRepo = std::move(appRepo);
  vumoConfig.LoopbackEndpoints = loopback;
  vumoConfig.DeploymentEndpoints = deployment;
  auto client = zub::vumo::Client::NewClient(std::move(vumoConfig));
  if (!client && client.error().Is(zub::vumo::ErrStoreInUse())) fail(client.error().text());
  if (!client) fail("failed to create Vumo client", client.error().text());
  return std::move(*client);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A request that builds a few hundred kilobytes (the user list) would otherwise hand its
  // worker arena's free top back to the kernel on every answer and fault it in again on the
  // next: each return is a TLB shootdown across the process's cores, which cost more than the
  // request itself. Free memory up to this size stays in the arena; the server still gives
  // everything back after a burst of connections.
  ::mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
#endif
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
  // Opened as they are, SQLite would end the start-up with "disk I/O error" naming no setting.
  if (const auto refusal = zub::config::PathSettingRefusal(cfg)) fail("Invalid configuration", *refusal);
  const auto logger = zub::logging::Default();
  logger->Info("Starting application",
               {Attr("version", zub::version::Version()), Attr("revision", zub::version::Revision())});
  // Unreported, such a line would pass for a setting in force: a deployment mode written there
  // would leave every origin admitted without a word.
  const auto reportIgnored = [&](const std::vector<std::string>& ignored, const std::string& message) {
    if (ignored.empty()) return;
    std::string keys;
    for (const std::string& key : ignored) keys += (keys.empty() ? "" : ",") + key;
    logger->Warn(message, {Attr("keys", keys)});
  };
  reportIgnored(cfg.IgnoredDotenvSettings, "settings in .env ignored: these are read from the environment only");
  reportIgnored(cfg.UnreadDotenvSettings, "settings in .env ignored: the console does not read these");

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

  auto encryptionService = initEncryptionService(cfg);
  if (!encryptionService) fail("Failed to initialize encryption service", encryptionService.error());
  // One console at a time owns its database (each network account holds its store likewise): a
  // second one on the same files would write records the first is serving from, and its own
  // network accounts over the first's. Taken before anything is read, so that nothing a second
  // console says rests on files the first is changing, and held until the process ends, however
  // it ends. A lock file whose folder is missing leaves nothing to own: opening the database
  // meets the same cause below and names the file. The run is told the line these checks end
  // with before it starts anything (OwnershipRefusal): a check here, or its order, changes there
  // too.
  std::optional<zub::database::FileLock> databaseLock;
  if (zub::database::is_file_path(cfg.DBPath)) {
    auto taken = zub::database::FileLock::Take(zub::database::LockPathOf(cfg.DBPath));
    if (taken) {
      databaseLock.emplace(std::move(*taken));
    } else if (taken.error().held) {
      fail(zub::database::InUseMessage(cfg.DBPath, taken.error().holder));
    } else if (taken.error().error_number != ENOENT) {
      fail("Failed to initialize database", taken.error().message);
    }
  }
  // A store's lock file that no account can take would end start-up only at the client, after
  // the database has been opened and brought up to date, with the SDK's "Storage could not be
  // opened", which names neither the lock file nor why. Only looked at: the account takes it.
  for (const std::string& store : {cfg.VumoStoragePath, zub::vumo::SandboxStoragePath(cfg.VumoStoragePath)}) {
    if (const auto unusable = zub::database::UnusableLockFile(zub::database::LockPathOf(store))) fail(*unusable);
  }
  // A store missing or emptied beside a database of users and organisations would be made
  // afresh: a new network account that none of them was made with, and the accounts of the old
  // one lost for good once the console writes its new store over the backup's place.
  if (const auto records = zub::database::read_stored_records(cfg.DBPath); !records) {
    fail("Failed to initialize database", records.error().message);
  } else if (records->users > 0 || records->organisations > 0) {
    std::string holds = records->users > 0 ? "users" : "";
    if (records->organisations > 0) {
      holds += std::string(holds.empty() ? "" : " and ") + (records->organisations == 1 ? "an organisation" : "organisations");
    }
    for (const std::string& store : {cfg.VumoStoragePath, zub::vumo::SandboxStoragePath(cfg.VumoStoragePath)}) {
      std::error_code unreadable;
      const auto status = std::filesystem::status(store, unreadable);
      const char* lacking = nullptr;
      if (status.type() == std::filesystem::file_type::not_found) {
        lacking = "is missing";
      } else if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(store, unreadable) == 0 &&
                 !unreadable) {
        lacking = "is empty";
      }
      if (lacking == nullptr) continue;
      fail(store + " " + lacking + ", but " + cfg.DBPath + " holds " + holds +
           " made with the account it held: restore the store together with the database from one backup, or "
           "delete the whole storage to start afresh");
    }
  }
  // A valid key that is not the one the data was made with (a hand-written .env, a restored
  // backup) is told as such before the stores are opened for use and before anything is
  // written to the database: the network client would otherwise call the stores no databases,
  // and deleting them would lose the accounts. Nothing else opens them. A file of which not one
  // page reads with the key cannot tell another key from a file that never was a store.
  const auto stores = zub::vumo::CheckStoresWithKey(cfg.EncryptionKey, cfg.VumoStoragePath);
  if (stores.NotOnePageReads) {
    fail("ZUB_ENCRYPTION_KEY does not open " + *stores.NotOnePageReads +
         ": not one page of it reads with this key; it was made with another key, or it is not a store of this "
         "console");
  }
  if (const auto emails = checkEmails(cfg.DBPath, **encryptionService); !emails) {
    fail("Failed to initialize database", emails.error().message);
  } else if (emails->stored > 0 && emails->undecrypted.size() == emails->stored) {
    // Stores that open with the key show it is theirs; whether it is also the database's, the
    // e-mails alone cannot tell from their damage.
    fail("ZUB_ENCRYPTION_KEY does not decrypt the users' e-mails in " + cfg.DBPath +
         (stores.SomeStoreOpens ? ": the network stores open with this key, so either the database was made with "
                                  "another key or its e-mails are damaged"
                                : ": they were encrypted with another key"));
  } else if (!emails->undecrypted.empty()) {
    std::string users;
    for (const std::string& id : emails->undecrypted) users += (users.empty() ? "" : ",") + id;
    logger->Warn("ZUB_ENCRYPTION_KEY does not decrypt the e-mails of these users in " + cfg.DBPath +
                     ": the other users' e-mails decrypt, so these are damaged; the console cannot read these users",
                 {Attr("users", users)});
  }
  auto db = initDatabase(cfg);
  if (!db) fail("Failed to initialize database", db.error().message);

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

  // 3. The login service; it is the network client's response handler (Handler of NewClient).
  if (zub::services::IsDevelopmentEnvironment(cfg.VumoEnvironment)) {
    if (cfg.VumoDevelopmentIssuer.empty()) {
      logger->Warn("ZUB_VUMO_DEVELOPMENT_ISSUER is not set: no login credential is trusted");
    } else if (!zub::services::ValidIssuerAddress(cfg.VumoDevelopmentIssuer)) {
      fail("Invalid configuration", "ZUB_VUMO_DEVELOPMENT_ISSUER must be a 66-character signing address");
    }
  }
  zub::services::AuthServiceOptions authOptions;
  authOptions.environment = cfg.VumoEnvironment;
  authOptions.developmentIssuer = cfg.VumoDevelopmentIssuer;
  if (auto pending = countSetting(cfg.MaxPendingLogins)) {
    if (*pending > 0) authOptions.maxPendingLogins = *pending;
  } else {
    fail("Invalid configuration", "ZUB_MAX_PENDING_LOGINS must be a whole number from 1");
  }
  if (auto seconds = zub::config::LoginTimeoutSetting(cfg.LoginTimeout)) {
    if (*seconds) authOptions.loginLimit = **seconds;
  } else {
    fail("Invalid configuration", seconds.error());
  }
  auto authService = std::make_shared<zub::services::AuthService>(userRepo, inboxAddressRepo, cfg.JWTSecret,
                                                                  std::move(authOptions));

  // 4. The pairing workflows; each gets its network client in step 7.
  auto pairingWorkflow = std::make_shared<zub::sdk::PairingWorkflow>(
      zub::sdk::Dependencies{sdkRepo, appRepo, inboxAddressRepo, nullptr, hub}, hub);
  auto sandboxPairingWorkflow =
      std::make_shared<zub::sdk::SandboxPairingWorkflow>(zub::sdk::SandboxDependencies{sdkRepo, appRepo, nullptr, hub}, hub);
  logger->Debug("Main: Created sandbox workflow",
                {Attr("sandbox_workflow_addr", zub::sdk::detail::workflowAddr(sandboxPairingWorkflow.get()))});

  // 5. The organisation setup workflow.
  auto setupWorkflow = std::make_shared<zub::setup::Workflow>(
      zub::setup::Dependencies{setupRepo, orgRepo, appRepo, userRepo, nullptr, hub});

  // 6. The delegator through which the client continues pairings in either workflow.
  auto sdkWorkflowManager = std::make_shared<zub::sdk::DelegatingSDKWorkflowManager>(pairingWorkflow, sandboxPairingWorkflow);

  // 7. The network client: both accounts ready and their inboxes open, then handed to the
  //    login service, the setup workflow and the delegator.
  auto vumoClient = createVumoClient(cfg, authService, setupWorkflow, sdkWorkflowManager, inboxAddressRepo, setupRepo,
                                     sdkRepo, appRepo);

  // 8. The setup workflow takes the client directly as well.
  setupWorkflow->SetVumoClient(vumoClient);

  // 9. Services over the console's records and the network.
  auto setupService =
      std::make_shared<zub::services::SetupService>(setupRepo, orgRepo, appRepo, userRepo, setupWorkflow);
  auto orgService =
      std::make_shared<zub::services::OrganisationService>(orgRepo, setupRepo, setupWorkflow, vumoClient, hub);
  auto appService =
      std::make_shared<zub::services::AppService>(appRepo, orgRepo, setupRepo, inboxAddressRepo, setupWorkflow, hub);
  auto userService = std::make_shared<zub::services::UserService>(userRepo);
  // The workflows themselves start pairings; the delegator only continues them.
  auto sdkService =
      std::make_shared<zub::services::SDKService>(sdkRepo, appRepo, pairingWorkflow, sandboxPairingWorkflow, hub);
  // A pairing not paired within its bound ends as failed, those of an earlier run included.
  auto pairingDeadline = std::make_shared<zub::services::PairingDeadline>(sdkRepo, hub);
  if (auto resumed = pairingDeadline->Resume(); !resumed) {
    logger->Error("failed to read unfinished SDK pairings", {Attr("error", resumed.error().text())});
  }
  sdkService->SetPairingDeadline(pairingDeadline);

  // 10. The operator admin client, and the record of what each application stored with it.
  auto vumoAPIService = zub::services::NewVumoAPIService(cfg);
  if (!vumoAPIService) fail("Failed to initialize Vumo API service", vumoAPIService.error().text());
  auto appConfigService = std::make_shared<zub::services::AppConfigService>(appConfigRepo);

  // 12-13. The request handlers and the router over them.
  zub::api::RouterHandlers handlers;
  handlers.wsHandler = hub;
  handlers.authHandler = std::make_shared<zub::handlers::AuthHandler>(authService);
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
