#pragma once

// The console's login over a devnet process of the test's own: the network client with the
// login service as its response handler, a real console database, the console's server on an
// ephemeral port, and the administrator's app as a scripted counterpart.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "event_stream_client.hpp"
#include "internal/api/handlers/auth_handler.hpp"
#include "internal/api/router.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/services/auth/auth_service.hpp"
#include "internal/services/encryption/encryption_service.hpp"
#include "mobile_app_double.hpp"
#include "qr_image.hpp"
#include "vumo/test/scaled.hpp"

namespace login_test {

using namespace bridge_test;
using ::vumo::doubles::MobileAppDouble;

inline constexpr char kSecret[] = "login-test-secret";

// The login service as the network client's response handler, counting the responses handed
// to it (and when each was taken in), so that a test knows when the console has one.
class CountedResponses final : public zub::vumo::ResponseHandler {
 public:
  explicit CountedResponses(std::shared_ptr<zub::services::AuthService> service) : service_(std::move(service)) {}

  void HandleDiscoveryResponse(const bnd::Bytes& requestId, const zub::vumo::Address& sender,
                               const zub::vumo::Address& recipient,
                               const bnd::message::DiscoveryResponse& response) override {
    service_->HandleDiscoveryResponse(requestId, sender, recipient, response);
    count(discoveries_, discovered_);
  }
  void HandleCredentialVerificationResponse(const bnd::Bytes& messageId, const zub::vumo::Address& recipient,
                                            const bnd::message::CredentialPresentationResponse& response) override {
    service_->HandleCredentialVerificationResponse(messageId, recipient, response);
    count(presentations_, presented_);
  }
  bool AwaitsIntroduction(const zub::vumo::Address& sender, const zub::vumo::Address& group) override {
    const bool awaited = service_->AwaitsIntroduction(sender, group);
    std::lock_guard lock(mutex_);
    ++introductions_;
    if (awaited) ++awaited_;
    changed_.notify_all();
    return awaited;
  }
  void SetVumoClient(std::shared_ptr<Client> client) override { service_->SetVumoClient(std::move(client)); }

  bool WaitDiscoveries(int count) { return waitFor(discoveries_, count); }
  bool WaitPresentations(int count) { return waitFor(presentations_, count); }
  // Introductions the console asked the service about, and how many of them a login awaited.
  bool WaitIntroductions(int count) { return waitFor(introductions_, count); }
  int AwaitedIntroductions() {
    std::lock_guard lock(mutex_);
    return awaited_;
  }
  // When the last discovery and presentation responses were handed over.
  std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point> LastHandled() {
    std::lock_guard lock(mutex_);
    return {discovered_, presented_};
  }

 private:
  void count(int& counter, std::chrono::steady_clock::time_point& at) {
    std::lock_guard lock(mutex_);
    ++counter;
    at = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
  bool waitFor(const int& counter, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vumo::test::scaled(20s), [&] { return counter >= count; });
  }

  std::shared_ptr<zub::services::AuthService> service_;
  std::mutex mutex_;  // guards the counters
  std::condition_variable changed_;
  int discoveries_ = 0;
  int presentations_ = 0;
  int introductions_ = 0;
  int awaited_ = 0;
  std::chrono::steady_clock::time_point discovered_, presented_;
};

// The endpoint's view of the login service, telling the test when a stream's end has freed
// its login (whatever ended the stream).
class EndedLogins final : public zub::services::AuthFlow {
 public:
  explicit EndedLogins(std::shared_ptr<zub::services::AuthService> service) : service_(std::move(service)) {}

  zub::services::Result<AuthData> GenerateAuthData() override { return service_->GenerateAuthData(); }
  void WatchAuth(const std::vector<std::uint8_t>& id, zub::services::AuthEventSink sink) override {
    service_->WatchAuth(id, std::move(sink));
  }
  std::chrono::milliseconds LoginLimit() const override { return service_->LoginLimit(); }
  void AbandonAuth(const std::vector<std::uint8_t>& id) override {
    service_->AbandonAuth(id);
    std::lock_guard lock(mutex_);
    ++ended_;
    changed_.notify_all();
  }
  bool WaitEnded(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vumo::test::scaled(20s), [&] { return ended_ >= count; });
  }

 private:
  std::shared_ptr<zub::services::AuthService> service_;
  std::mutex mutex_;  // guards ended_
  std::condition_variable changed_;
  int ended_ = 0;
};

class LoginFixture : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (HasFatalFailure()) return;
    encryption = must(zub::encryption::EncryptionService::FromBase64Key(zub::encoding::Base64Encode(
                          std::string(32, 'e'), zub::encoding::Base64::Standard)),
                      "encryption");
    users = std::make_shared<zub::repositories::UserRepository>(db, encryption);
    zub::services::AuthServiceOptions options;
    options.environment = "development";
    options.developmentIssuer = issuer_address();
    service = std::make_shared<zub::services::AuthService>(users, inboxRepo, kSecret, options);
    handled = std::make_shared<CountedResponses>(service);
    auto made = config();
    made.Environment = "development";
    made.Handler = handled;
    console = &open(std::move(made));

    zub::api::RouterHandlers handlers;
    streams = std::make_shared<EndedLogins>(service);
    handlers.authHandler = std::make_shared<zub::handlers::AuthHandler>(streams);
    router = zub::api::NewRouter(std::move(handlers), kSecret);
    router->SetupRoutes();
    ASSERT_FALSE(router->Listen("127.0.0.1", "0").has_value());
    serving = std::thread([this] { router->Serve(); });
  }

  void TearDown() override {
    if (router) {
      router->Stop();
      serving.join();
    }
    for (auto& client : clients) EXPECT_TRUE(client->Close().has_value());
    clients.clear();
    apps.clear();
    BridgeTest::TearDown();
  }

  MobileAppDouble& app(const std::string& email) {
    const ::vumo::doubles::Endpoints devnet{rpc_endpoint(), object_endpoint(), message_endpoint()};
    apps.push_back(must(MobileAppDouble::Create({devnet, store_path("app" + std::to_string(apps.size())),
                                                 issuer_endpoint(), email}),
                        "mobile app double"));
    return *apps.back();
  }

  // The login code a QR code carries, as text: the SVG rendered and read back by independent
  // tools, as the app's camera would.
  static std::string scanQR(const std::string& base64) {
    return must(::vumo::doubles::LoginCodeFromImage("data:image/svg+xml;base64," + base64), "QR code");
  }

  struct Login {
    nlohmann::json first;
    std::vector<nlohmann::json> events;  // after the first
    std::optional<bnd::signing::PublicKey> group;
    std::chrono::steady_clock::time_point scanned, ended;
    std::chrono::steady_clock::duration scanToEnd{};
  };

  // One login: POST /v1/auth, the app scans the code (and introduces itself unless told
  // not to), then every event until the stream ends.
  Login login(MobileAppDouble& mobile, bool introduce = true) {
    EventStream stream(router->Port());
    Login made;
    made.first = stream.Next().value_or(nlohmann::json());
    if (made.first.value("status", "") != "processing") throw std::runtime_error("first event: " + made.first.dump());
    const std::string code = scanQR(made.first["qr_code"].get<std::string>());
    const auto scanned = std::chrono::steady_clock::now();
    made.group.emplace(must(mobile.ScanLoginCode(code), "scan"));
    if (introduce) must(mobile.Introduce(*made.group, {}), "introduce");
    while (auto event = stream.Next()) {
      made.events.push_back(std::move(*event));
      if (made.events.size() == 1) made.ended = std::chrono::steady_clock::now();
    }
    made.scanned = scanned;
    made.scanToEnd = made.ended - scanned;
    return made;
  }

  std::shared_ptr<zub::encryption::EncryptionService> encryption;
  std::shared_ptr<zub::repositories::UserRepository> users;
  std::shared_ptr<zub::services::AuthService> service;
  std::shared_ptr<CountedResponses> handled;
  std::shared_ptr<EndedLogins> streams;
  Client* console = nullptr;
  std::unique_ptr<zub::api::Router> router;
  std::thread serving;
  std::vector<std::unique_ptr<MobileAppDouble>> apps;
};

}  // namespace login_test
