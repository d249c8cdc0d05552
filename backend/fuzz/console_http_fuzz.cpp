// Raw bytes sent to the console's own router on its own HTTP server over loopback, with every
// route the console serves installed by the router's own setup: the server's parsing and
// conversion of the request, percent-decoding and routing, the token checks, the front end's
// files (with Range), the live-update hub, the login route and its event stream (a real login
// service over a real database; its network is a stand-in), and the record and configuration
// routes (JSON and multipart bodies over the real database; the network steps of setup,
// introductions and pairing fail as with the network unreachable, and the operator is a
// stand-in that accepts). In the input, "@APP@" stands for the stored application's id and
// "@TOKEN@" for a session token valid now, so that seeds reach past the checks whatever the
// day or the id.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../sdk/core/fuzz/process_directory.hpp"
#include "internal/api/handlers/app_handler.hpp"
#include "internal/api/handlers/auth_handler.hpp"
#include "internal/api/handlers/config_handler.hpp"
#include "internal/api/handlers/organisation_handler.hpp"
#include "internal/api/handlers/sdk_handler.hpp"
#include "internal/api/handlers/setup_handler.hpp"
#include "internal/api/handlers/user_handler.hpp"
#include "internal/api/handlers/version_handler.hpp"
#include "internal/api/router.hpp"
#include "internal/database/database.hpp"
#include "internal/domain/auth/jwt.hpp"
#include "internal/domain/repositories/app_config_repository.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/services/auth/auth_service.hpp"
#include "internal/services/encryption/encryption_service.hpp"
#include "internal/services/sdk_service.hpp"
#include "internal/services/setup_service.hpp"
#include "internal/services/user_service.hpp"
#include "internal/services/workflows.hpp"
#include "internal/update/update_checker.hpp"
#include "login_network.hpp"
#include "../tests/support/no_network.hpp"

namespace {

using namespace zub;

const std::string kSecret = "fuzz-secret-0123456789abcdef";

using ::test_support::NoNetwork;

class NoPairing final : public services::PairingWorkflowStarter {
 public:
  services::Result<void> Start(const auth::Context&, models::SDK&) override {
    return services::Fail(services::ErrNetworkUnavailable());
  }
};

class AcceptingOperator final : public services::IVumoAPIService {
 public:
  std::expected<void, errors::Error> StoreAppIntegrityConfig(const auth::Context&, const models::App&,
                                                             const std::string&, const std::string&,
                                                             const std::optional<std::string>&, const std::string&,
                                                             const std::string&, const std::optional<std::string>&,
                                                             const std::string&, bool) override {
    return {};
  }
};

struct Console {
  std::shared_ptr<database::Database> db;
  models::App app;
  std::unique_ptr<api::Router> router;
  std::uint16_t port = 0;
};

Console& console() {
  static Console* instance = [] {
    auto* c = new Console;  // serves until the process ends
    // The folder of the target's database, removed when the process ends.
    const std::filesystem::path& directory = fuzz_store::process_directory("console-http-fuzz");
    auto db = database::open_and_migrate((directory / "app.db").string());
    if (!db) std::abort();
    c->db = *db;
    auto orgRepo = std::make_shared<repositories::OrganisationRepository>(c->db);
    auto appRepo = std::make_shared<repositories::AppRepository>(c->db);
    auto setupRepo = std::make_shared<repositories::SetupRepository>(c->db);
    auto inboxRepo = std::make_shared<repositories::InboxAddressRepository>(c->db);
    auto appConfigRepo = std::make_shared<repositories::AppConfigRepository>(c->db);
    auto sdkRepo = std::make_shared<repositories::SDKRepository>(c->db);
    auto encryptor = encryption::EncryptionService::NewEncryptionService(std::vector<std::uint8_t>(32, 7));
    if (!encryptor) std::abort();
    auto userRepo = std::make_shared<repositories::UserRepository>(c->db, *encryptor);
    auto hub = std::make_shared<handlers::WebsocketHandler>(kSecret);
    auto network = std::make_shared<NoNetwork>();
    auto orgService = std::make_shared<services::OrganisationService>(orgRepo, setupRepo, network, network, hub);
    auto appService = std::make_shared<services::AppService>(appRepo, orgRepo, setupRepo, inboxRepo, network, hub);
    models::Organisation organisation;
    organisation.Name = "Example";
    if (!orgRepo->Create(organisation)) std::abort();
    c->app.Name = "mobile";
    c->app.OrganisationID = organisation.ID;
    c->app.Environment = "production";
    if (!appRepo->Create(c->app)) std::abort();
    c->app.DocumentAddress = "00" + std::string(64, 'b');
    if (!appRepo->Update(c->app)) std::abort();

    services::AuthServiceOptions loginOptions;
    loginOptions.environment = "development";
    // A login's event stream lasts until the login's time is up; an input waits for it.
    loginOptions.loginLimit = std::chrono::milliseconds(200);
    auto login = std::make_shared<services::AuthService>(userRepo, inboxRepo, kSecret, loginOptions);
    login->SetLoginNetwork(std::make_shared<console_fuzz::StandInLoginNetwork>(::vumo::binding::Bytes(20, 0xd1)));
    auto pairing = std::make_shared<NoPairing>();

    // Every handler the console's composition gives the router, so that the router installs
    // every route it has.
    api::RouterHandlers routes;
    routes.wsHandler = hub;
    routes.authHandler = std::make_shared<handlers::AuthHandler>(login);
    routes.setupHandler = std::make_shared<handlers::SetupHandler>(
        std::make_shared<services::SetupService>(setupRepo, orgRepo, appRepo, userRepo, network));
    routes.orgHandler = std::make_shared<handlers::OrganisationHandler>(orgService);
    routes.appHandler = std::make_shared<handlers::AppHandler>(appService, orgService);
    routes.userHandler = std::make_shared<handlers::UserHandler>(std::make_shared<services::UserService>(userRepo));
    routes.sdkHandler = std::make_shared<handlers::SDKHandler>(
        std::make_shared<services::SDKService>(sdkRepo, appRepo, pairing, pairing, hub));
    // No update site: the version route answers without fetching anything.
    routes.versionHandler = std::make_shared<handlers::VersionHandler>(
        std::make_shared<update::UpdateChecker>(update::UpdateCheckerOptions{}), "1.0.0", "fuzz");
    routes.configHandler = std::make_shared<handlers::ConfigHandler>(
        appService, orgService, std::make_shared<AcceptingOperator>(),
        std::make_shared<services::AppConfigService>(appConfigRepo), hub);
    server::ServerOptions options;
    options.max_body_bytes = 64 * 1024;
    options.io_threads = 1;
    options.worker_threads = 2;
    // An input that leaves the server waiting costs its full time-out.
    options.header_timeout = std::chrono::milliseconds(250);
    options.body_timeout = std::chrono::milliseconds(250);
    options.idle_timeout = std::chrono::milliseconds(250);
    options.write_timeout = std::chrono::milliseconds(250);
    options.linger_timeout = std::chrono::milliseconds(1);
    c->router = api::NewRouter(std::move(routes), kSecret, options);
    c->router->SetupRoutes();
    if (c->router->Listen("127.0.0.1", "0")) std::abort();
    c->port = c->router->Port();
    std::thread([c] { c->router->Serve(); }).detach();
    return c;
  }();
  return *instance;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Sends the request, ends the sending side and reads the answer until the server closes.
void send_and_read(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    std::abort();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The server must keep listening whatever an earlier request did; the machine running
    // out of local ports, though, is no fault of the server's.
    std::perror("connect");
    if (errno == ECONNREFUSED) std::abort();
    ::close(fd);
    return;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::array<char, 16384> buffer;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) break;
    if (::recv(fd, buffer.data(), buffer.size(), 0) <= 0) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Console& c = console();
  std::string request(reinterpret_cast<const char*>(data), size);
  replace_all(request, "@APP@", c.app.ID.to_string());
  replace_all(request, "@TOKEN@",
              auth::GenerateSessionToken("0011aa", "0022bb", kSecret, std::chrono::system_clock::now()));
  send_and_read(c.port, request);
  return 0;
}
