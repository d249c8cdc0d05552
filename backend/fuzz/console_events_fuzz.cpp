// Messages that peers send the console, decoded by the SDK's own envelope decoder and handed
// to the console's handlers as the dispatch hands them: discovery and credential presentation
// responses to the login service (a real one over a real database, with one pending login
// whose request id the seeds answer; its network is a stand-in), account pairing requests and
// signing responses to the pairing and setup workflows (stand-ins that accept), over real
// repositories. The first byte picks the account that received it (production or sandbox) and
// which of two peers sent it; the rest is the envelope. Nothing a peer sends may crash the console.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/services/auth/auth_service.hpp"
#include "internal/services/encryption/encryption_service.hpp"
#include "internal/vumo/dispatch.hpp"
#include "received_message.hpp"

namespace {

using namespace zub;
namespace bnd = ::vumo::binding;
namespace zv = zub::vumo;

// The login request id the seeds answer.
const bnd::Bytes kRequestId(20, 0xd1);

class StandInNetwork final : public services::LoginNetwork {
 public:
  zv::Result<zv::DiscoveryQR> GetDiscoveryRequestQR() override { return zv::DiscoveryQR{kRequestId, {1, 2, 3}}; }
  zv::Result<void> SendCredentialPresentationRequest(const zv::Address&) override { return {}; }
  zv::Result<std::vector<bnd::credential::VerifiableCredential>> TrustedCredentials(
      const bnd::credential::Address&, std::span<const bnd::credential::VerifiablePresentation> presentations) override {
    std::vector<bnd::credential::VerifiableCredential> all;
    for (const auto& presentation : presentations) {
      for (auto& credential : presentation.Credentials()) all.push_back(std::move(credential));
    }
    return all;
  }
  // Every claimed identity holds the key, so that the input reaches the credential check.
  zv::Result<bool> IdentityHoldsKey(const zv::Address&, const zv::Address&, std::chrono::system_clock::time_point) override {
    return true;
  }
};

struct Workflows final : zv::WorkflowManager {
  zv::Result<void> Continue(const auth::Context&, const std::string&, const zv::EntityResponse& response) override {
    (void)response.GetOperationHash();
    (void)response.GetStatus();
    return {};
  }
  void SetVumoClient(std::shared_ptr<zv::Client>) override {}
};

struct SDKWorkflows final : zv::SDKWorkflowManager {
  zv::Result<void> Continue(const auth::Context&, models::SDK&, std::span<const bnd::event::Message>) override {
    return {};
  }
  void SetVumoClient(std::shared_ptr<zv::Client>) override {}
};

struct Console {
  std::shared_ptr<database::Database> db;
  std::shared_ptr<services::AuthService> login;
  zv::Config config;
  std::vector<bnd::Bytes> senders;  // 33-byte signing addresses
  bnd::Bytes group;
};

Console& console() {
  static Console* instance = [] {
    auto* c = new Console;  // lives until the process ends
    char pattern[] = "/tmp/console-events-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    auto db = database::open_and_migrate((std::filesystem::path(pattern) / "app.db").string());
    if (!db) std::abort();
    c->db = *db;
    auto encryptor = encryption::EncryptionService::NewEncryptionService(std::vector<std::uint8_t>(32, 7));
    if (!encryptor) std::abort();
    auto users = std::make_shared<repositories::UserRepository>(c->db, *encryptor);
    auto inboxes = std::make_shared<repositories::InboxAddressRepository>(c->db);
    services::AuthServiceOptions options;
    options.environment = "development";
    c->login = std::make_shared<services::AuthService>(users, inboxes, "fuzz-secret-0123456789abcdef", options);
    c->login->SetLoginNetwork(std::make_shared<StandInNetwork>());
    c->config.Environment = "development";
    c->config.Handler = c->login;
    c->config.WorkflowManager = std::make_shared<Workflows>();
    c->config.SDKWorkflowManager = std::make_shared<SDKWorkflows>();
    c->config.InboxAddressRepo = inboxes;
    c->config.SetupRepo = std::make_shared<repositories::SetupRepository>(c->db);
    c->config.SDKRepo = std::make_shared<repositories::SDKRepository>(c->db);
    c->config.AppRepo = std::make_shared<repositories::AppRepository>(c->db);
    for (std::uint8_t fill : {0x11, 0x22}) {
      bnd::Bytes address(33, fill);
      address[0] = 0;
      c->senders.push_back(address);
    }
    c->group = bnd::Bytes(33, 0x33);
    c->group[0] = 0;
    return c;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Console& c = console();
  vumo_message* handle =
      console_fuzz::received_message(data + 1, size - 1, c.senders[data[0] % 2].data(), c.group.data());
  if (handle == nullptr) return 0;
  const bnd::event::Message message = bnd::event::newMessage(handle);

  // A fresh pending login for every input, so that each one answers the same login.
  auto pending = c.login->GenerateAuthData();
  if (!pending) std::abort();
  using bnd::message::ContentType;
  switch (bnd::event::ContentTypeOf(message)) {
    case ContentType::ContentTypeDiscoveryResponse:
      // The sandbox account's dispatch drops discovery responses.
      if ((data[0] & 2) == 0) zv::processDiscoveryResponse(message, c.config);
      break;
    case ContentType::ContentTypeAccountPairingRequest: zv::processPairingRequest(message, c.config); break;
    case ContentType::ContentTypeCredentialPresentationResponse:
      zv::processCredentialPresentationResponse(message, c.config);
      break;
    case ContentType::ContentTypeSigningResponse: zv::processSigningResponse(message, c.config); break;
    default: break;
  }
  c.login->AbandonAuth(pending->requestId);
  return 0;
}
