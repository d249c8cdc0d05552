// Messages that peers send the console, decoded by the SDK's own envelope decoder and handed
// to the console's own dispatch as an account's callback hands them: introductions (with the
// console's admin application credential sent back for a production one), login answers to
// the login service (a real one over the real database, with one pending login whose request
// id the seeds answer; its network is a stand-in), signing responses to the real setup
// workflow (one run waiting for the answer the seeds carry, which checks it with the network
// and executes it) and account pairing requests (to a stand-in that accepts). The console's
// two accounts are real, on real stores, against a local network of the target's own (the
// devnet in a child process, on ephemeral loopback ports), where peer 1's production and
// sandbox identities are registered, both holding its key, and the console's records hold one
// for peer 1's production identity, so that its proven aliases reach the sandbox record's
// update. The first byte picks the account that received the messages (production or
// sandbox), which of two peers sent them, and their form: one envelope (the rest of the
// input), or several in order, each behind its length in two bytes (big-endian), so that one
// input can answer the pending login and then introduce itself. Nothing a peer sends may
// crash the console.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../../sdk/core/fuzz/process_directory.hpp"
#include "console_peers.hpp"
#include "internal/api/handlers/websocket_handler.hpp"
#include "internal/database/database.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/services/auth/auth_service.hpp"
#include "internal/services/encryption/encryption_service.hpp"
#include "identity/operation.hpp"
#include "internal/vumo/dispatch.hpp"
#include "internal/workflow/setup/workflow.hpp"
#include "login_network.hpp"
#include "received_message.hpp"

namespace {

using namespace zub;
namespace bnd = ::vumo::binding;
namespace zv = zub::vumo;

const bnd::Bytes kRequestId(20, console_fuzz::kLoginRequestByte);

struct SDKWorkflows final : zv::SDKWorkflowManager {
  zv::Result<void> Continue(const auth::Context&, models::SDK&, std::span<const bnd::event::Message>) override {
    return {};
  }
  void SetVumoClient(std::shared_ptr<zv::Client>) override {}
};

// Everything the target made lives in one folder of the system's temporary directory, and the
// devnet in one child process: both go when the process ends, however it ends.
struct Local {
  pid_t devnet = -1;
  std::shared_ptr<zv::Client> client;
};

Local& local() {
  static Local* instance = new Local;
  return *instance;
}

// The accounts stop before the devnet they talk to, and before the process's static objects
// go (the handler runs before theirs: it is registered after the client made them). The devnet
// writes its sanitizer reports into the target's log, where scripts/fuzz.sh looks for them; its
// end tells the rest: on SIGTERM it stops its services and exits with status 0, so another
// status (a sanitizer ends a process with 1 at its first report, or at its leak check), or a
// death by another signal, fails the run, however the fuzzing went.
void cleanUp() {
  Local& l = local();
  if (l.client) (void)l.client->Close();
  if (l.devnet <= 0) return;
  ::kill(l.devnet, SIGTERM);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(l.devnet, &status, 0);
  } while (waited < 0 && errno == EINTR);
  l.devnet = -1;
  const bool clean = waited > 0 && ((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                                    (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM));
  if (clean) return;
  if (waited < 0) {
    std::fprintf(stderr, "the devnet could not be waited for: %s\n", std::strerror(errno));
  } else if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "the devnet was ended by signal %d\n", WTERMSIG(status));
  } else {
    std::fprintf(stderr, "the devnet exited with status %d\n", WEXITSTATUS(status));
  }
  // Inside an exit handler: _Exit, since exit may not be called again.
  std::fflush(stderr);
  std::_Exit(1);
}

// Starts the devnet on ephemeral ports and reads them from its first line.
bnd::account::Target startDevnet() {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(VUMO_DEVNET, VUMO_DEVNET, "--rpc-port", "0", "--object-port", "0", "--relay-port", "0",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  local().devnet = child;
  ::close(out[1]);
  FILE* output = ::fdopen(out[0], "r");
  char line[512] = {};
  if (output == nullptr || std::fgets(line, sizeof line, output) == nullptr) {
    std::fprintf(stderr, "the devnet did not start\n");
    std::abort();
  }
  // The rest of its output is read and dropped, so that a full pipe never stalls it.
  std::thread([output] {
    char discarded[4096];
    while (std::fgets(discarded, sizeof discarded, output) != nullptr) {
    }
  }).detach();
  std::smatch ports;
  const std::string first(line);
  if (!std::regex_search(first, ports, std::regex(R"(rpc=(\d+) object=(\d+) relay=(\d+))"))) {
    std::fprintf(stderr, "unexpected devnet output: %s\n", line);
    std::abort();
  }
  return bnd::account::Target{"http://127.0.0.1:" + ports[1].str() + "/", "http://127.0.0.1:" + ports[2].str() + "/",
                              "ws://127.0.0.1:" + ports[3].str() + "/"};
}

// Keeps the object that the seeds name as an image over its bound on the devnet's object store
// (anonymously, as an upload without a key is taken), so that the input naming it reaches the
// refusal of its image.
void keepOversizedImage(const std::string& objectEndpoint) {
  std::smatch port;
  if (!std::regex_search(objectEndpoint, port, std::regex(R"(:(\d+)/$)"))) std::abort();
  const int connection = ::socket(AF_INET, SOCK_STREAM, 0);
  if (connection < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port[1].str())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  const auto body = console_fuzz::oversized_image_object();
  std::string request = "POST /objects/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization:\r\nConnection: close\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request.append(body.begin(), body.end());
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t written = ::send(connection, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (written <= 0) std::abort();
    sent += static_cast<std::size_t>(written);
  }
  std::string answer;
  char chunk[512];
  for (ssize_t got = 0; (got = ::recv(connection, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(got));
  ::close(connection);
  if (!answer.starts_with("HTTP/1.1 200")) {
    std::fprintf(stderr, "the devnet kept no image object: %s\n", answer.c_str());
    std::abort();
  }
}

// Peer 1's two identities, each on the network its environment's account talks to (here the
// same devnet), made a minute ago so that they hold their keys now.
void registerIdentities(const zv::Config& config) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  for (const bool sandbox : {false, true}) {
    const auto address = console_fuzz::identity_address(sandbox);
    vumo_signing_public_key* key = nullptr;
    if (vumo_signing_public_key_from_bytes(&key, address.data(), address.size()) != STATUS_OK) std::abort();
    const auto document = bnd::signing::newSigningPublicKey(key);
    const auto signed_operation = console_fuzz::identity_genesis(sandbox, now.count() - 60);
    vumo_identity_operation* made = nullptr;
    if (vumo_identity_operation_decode(document.native(), signed_operation.data(), signed_operation.size(), &made) !=
        STATUS_OK) {
      std::abort();
    }
    const auto operation = bnd::identity::newOperation(made);
    zv::Account& account = sandbox ? *config.SandboxAccount : *config.ProductionAccount;
    if (auto executed = account.IdentityExecute(operation); !executed) {
      std::fprintf(stderr, "identity of peer 1: %s\n", executed.error().Message().c_str());
      std::abort();
    }
  }
}

struct Console {
  std::shared_ptr<database::Database> db;
  std::shared_ptr<services::AuthService> login;
  std::shared_ptr<repositories::InboxAddressRepository> inboxes;
  std::shared_ptr<repositories::SetupRepository> setups;
  std::shared_ptr<zv::Client> client;
  std::shared_ptr<const zv::Config> config;  // the snapshot the dispatch reads
  models::InboxAddress administrator;        // the records on file before every input
  models::InboxAddress app;                  // peer 1's, by its production identity
  models::Setup setup;                       // the run waiting before every input
  std::vector<std::array<std::uint8_t, 33>> senders;
};

Console& console() {
  static Console* instance = [] {
    auto* c = new Console;  // lives until the process ends
    const std::filesystem::path& directory = fuzz_store::process_directory("console-events-fuzz");
    const auto target = startDevnet();
    keepOversizedImage(target.Object);

    auto db = database::open_and_migrate((directory / "app.db").string());
    if (!db) std::abort();
    c->db = *db;
    auto encryptor = encryption::EncryptionService::NewEncryptionService(std::vector<std::uint8_t>(32, 7));
    if (!encryptor) std::abort();
    auto users = std::make_shared<repositories::UserRepository>(c->db, *encryptor);
    c->inboxes = std::make_shared<repositories::InboxAddressRepository>(c->db);
    c->setups = std::make_shared<repositories::SetupRepository>(c->db);
    auto orgs = std::make_shared<repositories::OrganisationRepository>(c->db);
    auto apps = std::make_shared<repositories::AppRepository>(c->db);
    services::AuthServiceOptions options;
    options.environment = "development";
    c->login = std::make_shared<services::AuthService>(users, c->inboxes, "fuzz-secret-0123456789abcdef", options);
    auto hub = std::make_shared<handlers::WebsocketHandler>("fuzz-secret-0123456789abcdef");
    auto setupWorkflow = std::make_shared<setup::Workflow>(setup::Dependencies{c->setups, orgs, apps, users, nullptr, hub});

    zv::Config config;
    config.StorageKey = encoding::Base64Encode(std::string(32, '\x42'), encoding::Base64::Standard);
    config.StoragePath = (directory / "console").string();
    config.Environment = "test";
    config.LoopbackEndpoints = target;
    config.Handler = c->login;
    config.WorkflowManager = setupWorkflow;
    config.SDKWorkflowManager = std::make_shared<SDKWorkflows>();
    config.InboxAddressRepo = c->inboxes;
    config.SetupRepo = c->setups;
    config.SDKRepo = std::make_shared<repositories::SDKRepository>(c->db);
    config.AppRepo = apps;
    // Only the target hands the accounts' dispatch its messages; what the network delivers
    // to them on its own (the console's own sends) is only logged.
    config.Dispatch = std::make_shared<zv::ArrivalOnlyDispatch>();
    auto client = zv::Client::NewClient(std::move(config));
    if (!client) {
      std::fprintf(stderr, "console client: %s\n", client.error().text().c_str());
      std::abort();
    }
    c->client = *client;
    local().client = c->client;
    // Making the client hands the login service the client's own network; the stand-in comes
    // after it, so that the pending login carries the id the seeds answer.
    c->login->SetLoginNetwork(std::make_shared<console_fuzz::StandInLoginNetwork>(kRequestId));
    std::atexit(cleanUp);
    setupWorkflow->SetVumoClient(c->client);
    c->config = c->client->Snapshot();

    models::Organisation organisation;
    organisation.Name = "Example";
    if (!orgs->Create(organisation)) std::abort();
    c->setup.OrgID = organisation.ID;
    c->setup.AuthorEmail = "admin@example.com";
    c->setup.AuthorAddress = console_fuzz::kAdministratorDocument;
    c->setup.Status = setup::kCreatingOrg;
    c->setup.RequestID = encoding::HexEncode(bnd::Bytes(20, console_fuzz::kSetupRequestByte));
    c->setup.Environment = "production";
    const auto hash = console_fuzz::grant_operation_hash();
    c->setup.Operation = encoding::HexEncode(bnd::Bytes(hash.begin(), hash.end()));
    c->setup.DocumentAddress = console_fuzz::kAdministratorDocument;
    if (!c->setups->Create(c->setup)) std::abort();

    for (unsigned which : {0u, 1u}) c->senders.push_back(console_fuzz::peer_address(which));
    c->administrator.Name = "Administrator";
    c->administrator.DocumentAddress = console_fuzz::kAdministratorDocument;
    c->administrator.DeveloperAddress = encoding::HexEncode(bnd::Bytes(c->senders[0].begin(), c->senders[0].end()));
    c->administrator.GroupAddress = c->config->InboxAddress->String();
    // The administrator's sandbox identity, which the setup run's grant is checked against.
    c->administrator.SandboxDocumentAddress = c->administrator.DeveloperAddress;
    c->administrator.SandboxGroupAddress = c->config->SandboxInboxAddress->String();
    if (!c->inboxes->Create(c->administrator)) std::abort();

    registerIdentities(*c->config);
    const auto production = console_fuzz::identity_address(false);
    c->app.Name = "Example App";
    c->app.DocumentAddress = encoding::HexEncode(bnd::Bytes(production.begin(), production.end()));
    c->app.DeveloperAddress = encoding::HexEncode(bnd::Bytes(c->senders[1].begin(), c->senders[1].end()));
    c->app.GroupAddress = c->config->InboxAddress->String();
    if (!c->inboxes->Create(c->app)) std::abort();
    return c;
  }();
  return *instance;
}

// Every input starts from the same records: the administrator's and peer 1's inbox address
// records alone, and the setup run waiting for its answer.
void resetRecords(Console& c) {
  if (!c.db->execute("DELETE FROM inbox_addresses WHERE id NOT IN (?, ?)",
                     {c.administrator.ID.to_string(), c.app.ID.to_string()})) {
    std::abort();
  }
  for (const models::InboxAddress& kept : {c.administrator, c.app}) {
    models::InboxAddress record = kept;
    if (!c.inboxes->Update(record)) std::abort();
  }
  models::Setup run = c.setup;
  if (!c.setups->Update(run)) std::abort();
  // Creating stores a new run as pending, and updating leaves an empty error text as it was.
  if (!c.setups->UpdateStatus(c.setup.ID, setup::kCreatingOrg, "")) std::abort();
}

// The envelopes of an input after its first byte: the rest, or (bit 2 of the first byte) up to
// four, each behind its length in two bytes; a length past the end takes what is left.
std::vector<std::span<const std::uint8_t>> envelopes(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 4) == 0) return {rest};
  std::vector<std::span<const std::uint8_t>> found;
  while (rest.size() >= 2 && found.size() < 4) {
    const std::size_t length = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
    found.push_back(rest.subspan(2, length));
    rest = rest.subspan(2 + length);
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Console& c = console();
  const bool sandbox = (data[0] & 2) != 0;
  const zv::Address& inbox = sandbox ? *c.config->SandboxInboxAddress : *c.config->InboxAddress;
  const bnd::Bytes recipient = inbox.Bytes();
  std::vector<bnd::event::Message> messages;
  for (const auto envelope : envelopes(data, size)) {
    vumo_message* handle = console_fuzz::received_message(envelope.data(), envelope.size(),
                                                          c.senders[data[0] % 2].data(), recipient.data());
    if (handle != nullptr) messages.push_back(bnd::event::newMessage(handle));
  }
  if (messages.empty()) return 0;

  resetRecords(c);
  // A fresh pending login for every input, so that each one answers the same login.
  auto pending = c.login->GenerateAuthData();
  if (!pending) std::abort();
  zv::Account& account = sandbox ? *c.config->SandboxAccount : *c.config->ProductionAccount;
  for (const auto& message : messages) {
    zv::NetworkDispatch().Dispatch(account, sandbox ? "sandbox" : "production", message, *c.config);
  }
  c.login->AbandonAuth(pending->requestId);
  return 0;
}
