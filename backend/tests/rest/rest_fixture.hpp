/*
 * Builds the whole chain a REST test needs: a migrated database, repositories on it, services on
 * those, and on request the handlers and router. A request sent with `call` passes through router,
 * handler and service and ends in a repository or in the fake network. Tests steer the fake
 * through `fail` and compare the text lines that the fake and the recorder collect. Serve has to
 * run before `call`, and WaitForBackground before reading what a background task writes. The
 * destructor undoes this in order: server first, then background tasks, then the members.
 */
#pragma once

// A console over a real database file with the REST handlers of its records, on an
// ephemeral 127.0.0.1 port, with the network side replaced by a scripted fake and the
// live-update hub by a recorder.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/handlers/app_handler.hpp"
#include "internal/api/handlers/organisation_handler.hpp"
#include "internal/api/handlers/sdk_handler.hpp"
#include "internal/api/handlers/setup_handler.hpp"
#include "internal/api/handlers/user_handler.hpp"
#include "internal/api/router.hpp"
#include "internal/database/database.hpp"
#include "internal/domain/auth/jwt.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/services/encryption/encryption_service.hpp"
#include "temp_dir.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

namespace rest_test {

using namespace zub;

// Every announcement, in the order made.
class RecordingNotifier final : public notifications::Service {
 public:
  // Each announcement is flattened to one line of text, such as "org <id> created Acme", so a test
  // can compare a whole history with one equality check.
  void SendApplicationUpdate(const std::string& orgID, const std::string& appID, const std::string& status,
                             const std::string& name) override {
    add("app " + orgID + " " + appID + " " + status + " " + name);
  }
  void SendOrganizationUpdate(const std::string& orgID, const std::string& status, const std::string& name) override {
    add("org " + orgID + " " + status + " " + name);
  }
  void SendSDKUpdate(const std::string& appID, const std::string& sdkID, const std::string& status,
                     const std::string& name) override {
    add("sdk " + appID + " " + sdkID + " " + status + " " + name);
  }
  void SendSetupUpdate(const std::string& setupID, const std::string& status) override {
    add("setup " + setupID + " " + status);
  }
  // Returns a copy made under the lock, so the caller can inspect it while services go on
  // announcing.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(std::string event) {
    // Announcements can come from background tasks while the test thread reads, hence the lock on
    // both sides.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The network side as the services reach it, doing what the real workflows do to the records
// (or failing when told to) and remembering every call.
class FakeNetwork final : public services::WorkflowInterface, public services::IntroductionSender {
 public:
  FakeNetwork(std::shared_ptr<repositories::AppRepository> apps, std::shared_ptr<repositories::SDKRepository> sdks)
      : apps_(std::move(apps)), sdks_(std::move(sdks)) {}

  // The production and sandbox starters are two instances of this class on one network. They
  // differ in the name they record, which is how a test sees which of them the service chose.
  // Being nested, the class can reach the private sdks_ of the network.
  class Pairing final : public services::PairingWorkflowStarter {
   public:
    Pairing(FakeNetwork& network, std::string name) : network_(network), name_(std::move(name)) {}
    services::Result<void> Start(const auth::Context&, models::SDK& sdk) override {
      // Recorded before the failure check, so a refused attempt still shows up in calls().
      network_.record(name_ + " " + sdk.ID.to_string());
      if (network_.fail) return std::unexpected(errors::Error("relay unreachable"));
      // Reached only on success: a failed start leaves the status as the service had set it. The
      // SDK is changed through the reference and also saved, so the caller's copy and the row
      // agree.
      sdk.Status = models::status::connecting;
      if (auto saved = network_.sdks_->Update(sdk); !saved) return std::unexpected(errors::Error(saved.error().message));
      return {};
    }

   private:
    FakeNetwork& network_;
    std::string name_;
  };

  // Records the status as it was handed over, which may differ from the one in the row by then. No
  // record is changed, so the setup and its application stay as the service left them.
  services::Result<void> Start(const auth::Context&, const models::Setup& setup) override {
    record("start " + setup.ID.to_string() + " " + setup.Status);
    if (fail) return std::unexpected(errors::Error("relay unreachable"));
    return {};
  }
  services::Result<void> CreateSandboxApp(const auth::Context&, const std::string& developerAddress,
                                          models::App& app) override {
    record("sandbox-app " + app.ID.to_string() + " " + developerAddress);
    if (fail) return std::unexpected(errors::Error("relay unreachable"));
    // The caller's object is filled in as well as the row, so the service can answer with these
    // values at once. When `fail` is set, neither is touched here.
    app.DeveloperAddress = developerAddress;
    app.DocumentAddress = std::string(66, 'd');
    app.Status = models::status::created;
    if (auto saved = apps_->Update(app); !saved) return std::unexpected(errors::Error(saved.error().message));
    return {};
  }
  services::Result<void> SendIntroduction(const auth::Context&, const std::string& recipient,
                                          const std::string& environment, const std::string& name) override {
    record("introduce " + recipient + " " + environment + " " + name);
    if (fail) return std::unexpected(errors::Error("relay unreachable"));
    return {};
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // One switch for pairing, setup start, sandbox application and introduction alike. It is atomic
  // because the test thread sets it while server or background threads read it.
  std::atomic<bool> fail{false};
  // Each starter keeps a plain reference to this object, so it must not be used after the network
  // is gone. Passing *this here is fine although later members are not built yet, since the
  // constructor just stores the reference.
  std::shared_ptr<Pairing> production = std::make_shared<Pairing>(*this, "pair-production");
  std::shared_ptr<Pairing> sandbox = std::make_shared<Pairing>(*this, "pair-sandbox");

 private:
  std::shared_ptr<repositories::AppRepository> apps_;
  std::shared_ptr<repositories::SDKRepository> sdks_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The administrator of the test token: document address "0011aa", inbox address "0022bb".
inline const std::string kAdminDocument = "0011aa";
inline const std::string kAdminInbox = "0022bb";

class RestTest : public ::testing::Test {
 protected:
  RestTest() {
    auto opened = database::open_and_migrate(dir.file("app.db"));
    EXPECT_TRUE(opened.has_value());
    db = *opened;
    encryptor = *encryption::EncryptionService::NewEncryptionService(std::vector<std::uint8_t>(32, 7));
    setupRepo = std::make_shared<repositories::SetupRepository>(db);
    orgRepo = std::make_shared<repositories::OrganisationRepository>(db);
    appRepo = std::make_shared<repositories::AppRepository>(db);
    sdkRepo = std::make_shared<repositories::SDKRepository>(db);
    userRepo = std::make_shared<repositories::UserRepository>(db, encryptor);
    inboxRepo = std::make_shared<repositories::InboxAddressRepository>(db);
    // The fake gets the same repositories as the services, so what it saves is what the routes
    // read back.
    network = std::make_shared<FakeNetwork>(appRepo, sdkRepo);
    notifier = std::make_shared<RecordingNotifier>();

    setupService = std::make_shared<services::SetupService>(setupRepo, orgRepo, appRepo, userRepo, network);
    // The fake is passed twice because it fills two roles, the workflow and the sender of
    // introductions.
    orgService = std::make_shared<services::OrganisationService>(orgRepo, setupRepo, network, network, notifier);
    appService = std::make_shared<services::AppService>(appRepo, orgRepo, setupRepo, inboxRepo, network, notifier);
    userService = std::make_shared<services::UserService>(userRepo);
    // Production comes before sandbox. Both arguments have the same type, so swapping them would
    // still compile and send SDKs to the wrong starter.
    sdkService =
        std::make_shared<services::SDKService>(sdkRepo, appRepo, network->production, network->sandbox, notifier);
  }

  ~RestTest() override {
    // A router exists only after Serve. Stopping it lets the serving thread return, and the join
    // is required because destroying a joinable std::thread ends the process.
    if (router) {
      router->Stop();
      serving.join();
    }
    // Waits after the server has stopped, so no further request can start a task that would
    // outlive the services it uses.
    WaitForBackground();
  }

  // Starts the HTTP console over the services above.
  void Serve() {
    api::RouterHandlers handlers;
    handlers.setupHandler = std::make_shared<handlers::SetupHandler>(setupService);
    handlers.orgHandler = std::make_shared<handlers::OrganisationHandler>(orgService);
    handlers.appHandler = std::make_shared<handlers::AppHandler>(appService, orgService);
    handlers.userHandler = std::make_shared<handlers::UserHandler>(userService);
    handlers.sdkHandler = std::make_shared<handlers::SDKHandler>(sdkService);
    router = api::NewRouter(std::move(handlers), test_server::kSecret);
    router->SetupRoutes();
    // Port "0" lets the system pick a free port, read back below. Listening happens before the
    // thread starts, so the port is known and bound when Serve returns.
    if (auto error = router->Listen("127.0.0.1", "0")) throw std::runtime_error(*error);
    port = router->Port();
    serving = std::thread([this] { router->Serve(); });
  }

  void WaitForBackground() {
    orgService->WaitForBackgroundTasks();
    setupService->WaitForBackgroundTasks();
    appService->WaitForBackgroundTasks();
  }

  // One authorised request.
  test_client::Response call(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + test_server::valid_token()}};
    // Requests without a body carry no Content-Type.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return test_client::request(port, method, target, headers, body);
  }

  // A session context as the token check leaves it.
  static auth::Context session() {
    return auth::NewContextWithClaims(auth::Context{}, auth::Claims{{"aud", kAdminDocument}, {"res", kAdminInbox}});
  }

  // Writes straight through the repository, past the service: no setup, announcement or network
  // call follows, and a second or a production organisation is possible.
  models::Organisation addOrganisation(const std::string& name, const std::string& environment) {
    models::Organisation organisation;
    organisation.Name = name;
    organisation.Environment = environment;
    EXPECT_TRUE(orgRepo->Create(organisation).has_value());
    return organisation;
  }
  models::App addApp(const models::Organisation& organisation, const std::string& environment,
                     const std::string& status) {
    models::App app;
    app.Name = "app-" + status;
    app.OrganisationID = organisation.ID;
    app.Environment = environment;
    EXPECT_TRUE(appRepo->Create(app).has_value());
    // The status is set in a second step and then copied to the returned object, which would
    // otherwise not show it. The name carries it too: "created" gives "app-created".
    EXPECT_TRUE(appRepo->UpdateStatus(app.ID, status).has_value());
    app.Status = status;
    return app;
  }
  // Links the test administrator to a sandbox document address, without which creating a sandbox
  // application fails.
  void addInboxAddress() {
    models::InboxAddress inbox;
    inbox.DocumentAddress = kAdminDocument;
    inbox.SandboxDocumentAddress = "00sandboxdoc";
    EXPECT_TRUE(inboxRepo->Create(inbox).has_value());
  }

  // Declared first and so destroyed last, after the database and the services that work on the
  // file inside it.
  zub::test_support::TempDir dir;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<encryption::EncryptionService> encryptor;
  std::shared_ptr<repositories::SetupRepository> setupRepo;
  std::shared_ptr<repositories::OrganisationRepository> orgRepo;
  std::shared_ptr<repositories::AppRepository> appRepo;
  std::shared_ptr<repositories::SDKRepository> sdkRepo;
  std::shared_ptr<repositories::UserRepository> userRepo;
  std::shared_ptr<repositories::InboxAddressRepository> inboxRepo;
  // Declared before the services, so it outlives sdkService, whose two starters refer back to it.
  std::shared_ptr<FakeNetwork> network;
  std::shared_ptr<RecordingNotifier> notifier;
  std::shared_ptr<services::SetupService> setupService;
  std::shared_ptr<services::OrganisationService> orgService;
  std::shared_ptr<services::AppService> appService;
  std::shared_ptr<services::UserService> userService;
  std::shared_ptr<services::SDKService> sdkService;
  // Null until Serve runs; the destructor takes a set router as the sign that `serving` has to be
  // joined.
  std::unique_ptr<api::Router> router;
  std::uint16_t port = 0;
  std::thread serving;
};

}  // namespace rest_test
