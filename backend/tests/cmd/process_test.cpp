// The console executable as an operator starts it: flags, configuration failures, and full
// starts against a devnet process of the test's own, each console in a child process with its
// own working directory and environment. The test process holds a peer account on the devnet
// (an administrator's inbox) to see what the console sends over the network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../api/test_client.hpp"
#include "../login/event_stream_client.hpp"
#include "account/account.hpp"
#include "credential/registry.hpp"
#include "devnet_accounts.hpp"
#include "developer_sdk_double.hpp"
#include "identity/role.hpp"
#include "internal/database/database.hpp"
#include "internal/domain/auth/jwt.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/services/encryption/encryption_service.hpp"
#include "message/discovery.hpp"
#include "message/introduction.hpp"
#include "console_process.hpp"
#include "mobile_app_double.hpp"
#include "network.hpp"
#include "qr_image.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using console_test::Process;
namespace fs = std::filesystem;
namespace bnd = ::vumo::binding;
using namespace std::chrono_literals;

const std::string kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes

// One HTTP/1.1 exchange on 127.0.0.1; the raw response, or empty when nothing listens.
std::string http_get(std::uint16_t port, const std::string& target, const std::string& extra_header = {}) {
  return test_client::exchange_text(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_header + "\r\n");
}

const std::string kCapWarning = "level=WARN msg=\"connection refused\" error=\"too many connections\"\n";
const std::string kIndexRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

using test_client::Outcome;

// Sends `request` on a new connection and reads the response head: answered, closed by the
// console without an answer, or nothing within the wait. The connection stays open in `fd`.
Outcome send_request(std::uint16_t port, const std::string& request, int& fd) {
  fd = test_client::connect_local(port);
  if (fd < 0 || !test_client::send_all(fd, request)) return Outcome::Closed;
  return test_client::await_response(fd, nullptr, vumo::test::scaled(5s));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

// Polls `condition` until it holds or `timeout` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = vumo::test::scaled(20s)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Rows of a read-only query of the console database, each column as text.
std::vector<std::vector<std::string>> query(const fs::path& database, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Runs one statement on the console database beside the running console.
bool execute(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  bool done = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (done) {
    sqlite3_busy_timeout(db, 5000);
    done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return done;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("console_process_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
    fs::create_directories(directory_ / "storage");
  }
  void TearDown() override { fs::remove_all(directory_); }
  fs::path directory_;
};

TEST_F(ProcessTest, VersionPrintsTwoLinesEvenWithABrokenConfiguration) {
  std::ofstream(directory_ / ".env") << "not a dotenv line\n";
  Process process(directory_, {}, {"-version"});
  EXPECT_EQ(process.Wait(), 0);
  EXPECT_EQ(process.Stdout(), "Version: 0.33.0\nRevision: 2\n");
}

TEST_F(ProcessTest, CommandLineErrorsAndHelp) {
  Process unknown(directory_, {}, {"-bogus"});
  EXPECT_EQ(unknown.Wait(), 2);
  EXPECT_NE(unknown.Stderr().find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(unknown.Stderr().find("Print version and revision information and exit"), std::string::npos);
  Process help(directory_, {}, {"-h"});
  EXPECT_EQ(help.Wait(), 0);
  Process after_arguments(directory_, {}, {"serve", "-version"});  // parsing stops at "serve"
  EXPECT_EQ(after_arguments.Wait(), 1);                          // so it starts, and fails: no secret
}

TEST_F(ProcessTest, StartUpFailuresExitWithStatusOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* dotenv;
    bool on_stderr;
    const char* expected;
  };
  const Case cases[] = {
      {"broken dotenv", {}, "ZUB_JWT_SECRET\n", true, "Failed to load configuration: "},
      {"empty JWT secret", {{"ZUB_ENCRYPTION_KEY", kKey}}, nullptr, false, "ZUB_JWT_SECRET is empty"},
      {"database directory missing",
       {{"ZUB_JWT_SECRET", "s3cret-value-long-enough"}, {"ZUB_ENCRYPTION_KEY", kKey}, {"ZUB_DB_PATH", "missing/dir/app.db"}},
       nullptr, false,
       "msg=\"Failed to initialize database\" error=\"open database missing/dir/app.db: unable to open database "
       "file\""},
      {"empty encryption key", {{"ZUB_JWT_SECRET", "s3cret-value-long-enough"}}, nullptr, false,
       "msg=\"Failed to initialize encryption service\""},
      {"short encryption key", {{"ZUB_JWT_SECRET", "s3cret-value-long-enough"}, {"ZUB_ENCRYPTION_KEY", "c2hvcnQ="}}, nullptr,
       false, "msg=\"Failed to initialize encryption service\""},
      {"login timeout past an hour",
       {{"ZUB_JWT_SECRET", "s3cret-value-long-enough"},
        {"ZUB_ENCRYPTION_KEY", kKey},
        {"ZUB_LOGIN_TIMEOUT", "9223372036854775807"}},
       nullptr, false,
       "msg=\"Invalid configuration\" error=\"ZUB_LOGIN_TIMEOUT must be a whole number of seconds from 1 to 3600\""},
  };
  for (const Case& c : cases) {
    fs::remove(directory_ / ".env");
    if (c.dotenv != nullptr) std::ofstream(directory_ / ".env") << c.dotenv;
    Process process(directory_, c.environment);
    EXPECT_EQ(process.Wait(), 1) << c.name;
    const std::string output = c.on_stderr ? process.Stderr() : process.Stdout();
    EXPECT_NE(output.find(c.expected), std::string::npos) << c.name << ": " << output;
    EXPECT_EQ(output.find("s3cret"), std::string::npos) << c.name;
    EXPECT_EQ(output.find(kKey), std::string::npos) << c.name;
  }
}

// Path settings the console cannot use as its database and stores: a "file:" URI in either, or a
// store that is the database's own file. The settings program, which the run asks first, ends
// with status 4 and the line on standard error; the console stops at start-up with the same
// line as an invalid configuration; neither makes a file.
TEST_F(ProcessTest, AUriOrTheDatabasesFileAsAPathSettingIsRefusedBeforeAnythingOpens) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string line;
  };
  const Case cases[] = {
      {"database as a URI", {{"ZUB_DB_PATH", "file:storage/app.db"}},
       "ZUB_DB_PATH (in the environment) is a URI, file:storage/app.db: it must name the database file, such as "
       "storage/app.db"},
      {"store as a URI", {{"ZUB_VUMO_STORAGE_PATH", "file:storage/vumo.db"}},
       "ZUB_VUMO_STORAGE_PATH (in the environment) is a URI, file:storage/vumo.db: it must name the network store's "
       "file, such as storage/vumo.db"},
      {"store names the database", {{"ZUB_VUMO_STORAGE_PATH", "storage/app.db"}},
       "ZUB_VUMO_STORAGE_PATH (in the environment) names storage/app.db, the file of ZUB_DB_PATH (by default, in "
       "ZUB_STORAGE_PATH): the network store and the database need a file each"},
      {"sandbox store is the database", {{"ZUB_DB_PATH", "storage/vumo.db-sandbox"}},
       "ZUB_VUMO_STORAGE_PATH (by default, in ZUB_STORAGE_PATH) is storage/vumo.db, but the sandbox network's store "
       "beside it, storage/vumo.db-sandbox, is the file of ZUB_DB_PATH (in the environment): the network stores and "
       "the database need a file each"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Process settings(directory_, c.environment, {}, SETTINGS_EXECUTABLE);
      EXPECT_EQ(settings.Wait(), 4);
      EXPECT_EQ(settings.Stderr(), c.line + "\n");
      EXPECT_EQ(settings.Stdout(), "");
    }
    auto environment = c.environment;
    environment["ZUB_JWT_SECRET"] = "s3cret-value-long-enough";
    environment["ZUB_ENCRYPTION_KEY"] = kKey;
    Process console(directory_, environment);
    EXPECT_EQ(console.Wait(), 1);
    const std::string log = console.Stdout();
    EXPECT_NE(log.find("level=ERROR msg=\"Invalid configuration\" error=\"" + c.line + "\"\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(directory_ / "storage")) << "a file was made";
  }
}

// A database set as a symbolic link to a file not made yet is made where the link leads,
// owner-only like any database of the console whatever the umask and the folder's mode, and so
// are its log, its index and its lock file beside it; nothing is made beside the link. A
// setting checked once the database is open ends start-up there, its files left as a console
// killed while serving leaves them.
TEST_F(ProcessTest, ADatabaseMadeThroughALinkToNothingYetIsOwnerOnlyWhereItLeads) {
  const fs::path real = directory_ / "real";
  fs::create_directories(real);
  fs::permissions(real, fs::perms(0755));
  fs::create_directories(directory_ / "links");
  fs::create_symlink("../real/app.db", directory_ / "links" / "app.db");
  const mode_t umask_before = ::umask(022);
  Process console(directory_, {{"ZUB_JWT_SECRET", "s3cret-value-long-enough"},
                               {"ZUB_ENCRYPTION_KEY", kKey},
                               {"ZUB_DB_PATH", "links/app.db"},
                               {"ZUB_MAX_PENDING_LOGINS", "0"}});
  ::umask(umask_before);
  EXPECT_EQ(console.Wait(), 1);
  EXPECT_NE(console.Stdout().find("ZUB_MAX_PENDING_LOGINS must be a whole number"), std::string::npos)
      << console.Stdout();
  std::map<std::string, unsigned> modes;
  for (const auto& entry : fs::directory_iterator(real)) {
    modes[entry.path().filename()] = static_cast<unsigned>(entry.symlink_status().permissions());
  }
  EXPECT_EQ(modes, (std::map<std::string, unsigned>{
                       {"app.db", 0600u}, {"app.db-shm", 0600u}, {"app.db-wal", 0600u}, {"app.db.lock", 0600u}}));
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(directory_ / "links")) beside.insert(entry.path().filename());
  EXPECT_EQ(beside, std::set<std::string>{"app.db"});
}

// A network configuration on which the accounts could never become ready ends start-up at
// once, before anything listens, instead of holding it while the accounts wait.
TEST_F(ProcessTest, BrokenNetworkConfigurationEndsStartUpAtOnce) {
  const std::map<std::string, std::string> base = {
      {"ZUB_JWT_SECRET", "s3cret-value-long-enough"}, {"ZUB_ENCRYPTION_KEY", kKey},
      {"ZUB_VUMO_API_AUTH_KEY", "s3cret-operator-key"}, {"ZUB_SERVER_PORT", std::to_string(test_client::released_port())}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::vector<const char*> expected;
  };
  std::vector<Case> cases = {
      {"relay URL that is no websocket URL",
       {{"ZUB_VUMO_ENVIRONMENT", "development"}, {"ZUB_VUMO_RPC_URL", "http://127.0.0.1:1/"},
        {"ZUB_VUMO_OBJECT_STORE_URL", "http://127.0.0.1:1/"}, {"ZUB_VUMO_RELAY_URL", "http://127.0.0.1:1/"}},
       {"msg=\"failed to create Vumo client\" error="}},
      {"rpc URL of an unknown scheme",
       {{"ZUB_VUMO_ENVIRONMENT", "test"}, {"ZUB_VUMO_RPC_URL", "ftp://127.0.0.1:1/"},
        {"ZUB_VUMO_OBJECT_STORE_URL", "http://127.0.0.1:1/"}, {"ZUB_VUMO_RELAY_URL", "ws://127.0.0.1:1/"}},
       {"msg=\"failed to create Vumo client\" error="}},
      {"production rpc URL in plain text off loopback",
       {{"ZUB_VUMO_PRODUCTION_RPC_URL", "http://rpc.console.test/"},
        {"ZUB_VUMO_PRODUCTION_OBJECT_STORE_URL", "https://network.console.test/"},
        {"ZUB_VUMO_PRODUCTION_RELAY_URL", "wss://relay.console.test/"},
        {"ZUB_VUMO_SANDBOX_RPC_URL", "https://network.console.test/"},
        {"ZUB_VUMO_SANDBOX_OBJECT_STORE_URL", "https://network.console.test/"},
        {"ZUB_VUMO_SANDBOX_RELAY_URL", "wss://relay.console.test/"}},
       {"msg=\"failed to create Vumo client\" error="}},
  };
  // The default environment's endpoint table of this build holds placeholder hosts; were they
  // real, this case would reach out to them, so it runs only while they are placeholders.
  if (zub::cmd::PlaceholderHost(zub::cmd::EndpointsOf("production", std::nullopt))) {
    cases.push_back({"production endpoints are placeholders; local URLs ignored there",
                     {{"ZUB_VUMO_RELAY_URL", "ws://127.0.0.1:1/"}},
                     {"level=WARN msg=\"local network endpoints ignored outside the loopback environments\" "
                      "environment=production",
                      "msg=\"failed to create Vumo client\" error=\"the network endpoints of environment "
                      "\\\"production\\\" are placeholders"}});
  }
  for (const Case& c : cases) {
    fs::remove_all(directory_ / "storage");
    fs::create_directories(directory_ / "storage");
    auto environment = base;
    environment.insert(c.environment.begin(), c.environment.end());
    Process process(directory_, environment);
    EXPECT_EQ(process.Wait(), 1) << c.name;  // within the wait's ten seconds
    const std::string log = process.Stdout();
    for (const char* line : c.expected) EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find("Starting server"), std::string::npos) << c.name;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << c.name;
    EXPECT_EQ(log.find(kKey), std::string::npos) << c.name;
  }
}

// What an administrator's mobile app receives at its inbox; the callbacks run on the
// account's callback threads.
struct PeerInbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bnd::event::Message> messages;
  std::vector<bnd::event::Welcome> welcomes;

  std::optional<bnd::event::Welcome> welcome() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, vumo::test::scaled(20s), [&] { return !welcomes.empty(); })) return std::nullopt;
    bnd::event::Welcome taken = std::move(welcomes.front());
    welcomes.erase(welcomes.begin());
    return taken;
  }

  std::optional<bnd::event::Message> next(bnd::message::ContentType kind) {
    std::unique_lock lock(mutex);
    std::optional<bnd::event::Message> found;
    changed.wait_for(lock, vumo::test::scaled(20s), [&] {
      for (auto at = messages.begin(); at != messages.end(); ++at) {
        if (bnd::event::ContentTypeOf(*at) != kind) continue;
        found.emplace(std::move(*at));
        messages.erase(at);
        return true;
      }
      return false;
    });
    return found;
  }
};

// Full starts: a devnet process of the test's own, the console in "development" on it.
class NetworkProcessTest : public ::vumo::interface::testing::DevnetAccounts {
 protected:
  void SetUp() override {
    DevnetAccounts::SetUp();
    console_ = directory_ / "console";
    fs::create_directories(console_ / "storage");
    port_ = test_client::released_port();
  }
  void TearDown() override {
    if (peer_) {
      EXPECT_TRUE(peer_->Close().has_value());
    }
    DevnetAccounts::TearDown();
  }

  // Starts a console on `environment` that must end with status 1: its log from the first error
  // record on.
  std::string stop_record(const std::map<std::string, std::string>& environment) {
    Process process(console_, environment);
    EXPECT_EQ(process.Wait(vumo::test::scaled(10s)), 1);
    const std::string log = process.Stdout();
    const auto error = log.find("level=ERROR");
    return error == std::string::npos ? log : log.substr(error);
  }

  // The settings as scripts/run.sh writes them into .env, and the network's from the environment.
  std::map<std::string, std::string> settings() const {
    return {{"ZUB_JWT_SECRET", kSecret},
            {"ZUB_ENCRYPTION_KEY", kKey},
            {"ZUB_VUMO_API_AUTH_KEY", "s3cret-operator-key"},
            {"ZUB_SERVER_PORT", std::to_string(port_)},
            {"ZUB_VUMO_ENVIRONMENT", "development"},
            {"ZUB_VUMO_RPC_URL", rpc_endpoint()},
            {"ZUB_VUMO_OBJECT_STORE_URL", object_endpoint()},
            {"ZUB_VUMO_RELAY_URL", message_endpoint()},
            {"LOG_LEVEL", "DEBUG"}};
  }

  // The settings of a console in "production" that names no network of its own: the endpoints
  // come from the deployment's settings or from the build. The operator's admin service is out
  // of reach, as it is in these tests.
  std::map<std::string, std::string> productionSettings() const {
    auto environment = settings();
    for (const char* name : {"ZUB_VUMO_RPC_URL", "ZUB_VUMO_OBJECT_STORE_URL", "ZUB_VUMO_RELAY_URL"}) environment.erase(name);
    environment["ZUB_VUMO_ENVIRONMENT"] = "production";
    environment["ZUB_VUMO_API_HOST"] = "127.0.0.1:1";
    return environment;
  }

  // Starts the console and waits until it serves.
  std::unique_ptr<Process> start(const std::map<std::string, std::string>& environment,
                                 const std::string& executable = CONSOLE_EXECUTABLE) {
    auto process = std::make_unique<Process>(console_, environment, std::vector<std::string>{}, executable);
    const bool serving = eventually([&] { return !process->Running() || !http_get(port_, "/").empty(); }, 60s);
    EXPECT_TRUE(serving && process->Running()) << process->Stdout() << process->Stderr();
    return process;
  }

  // The console's production inbox, as its network log reports it (first of the two).
  static std::optional<bnd::signing::PublicKey> consoleInbox(const Process& process) {
    std::smatch found;
    const std::string log = process.Stderr();
    if (!std::regex_search(log, found, std::regex("msg=inboxAddress address=([0-9a-f]{66})"))) return std::nullopt;
    auto address = bnd::signing::FromAddress(found[1].str());
    if (!address) return std::nullopt;
    return std::move(*address);
  }

  // A peer account on the devnet with its inbox open, receiving into `peerInbox_`.
  bnd::signing::PublicKey openPeer() {
    bnd::account::Config made;
    made.SkipSetup = true;
    made.Environment = bnd::account::Target{rpc_endpoint(), object_endpoint(), message_endpoint()};
    made.StorageKey = bnd::Bytes(32, 0x17);
    made.StoragePath = store_path("administrator");
    made.LogLevel = LOG_WARN;
    made.Callbacks.OnMessage = [this](bnd::account::Account&, bnd::event::Message message) {
      std::lock_guard lock(peerInbox_.mutex);
      peerInbox_.messages.push_back(std::move(message));
      peerInbox_.changed.notify_all();
    };
    made.Callbacks.OnWelcome = [this](bnd::account::Account&, bnd::event::Welcome welcome) {
      std::lock_guard lock(peerInbox_.mutex);
      peerInbox_.welcomes.push_back(std::move(welcome));
      peerInbox_.changed.notify_all();
    };
    auto account = bnd::account::Account::New(std::move(made));
    if (!account) throw std::runtime_error("peer account: " + account.error().Message());
    peer_ = std::move(*account);
    auto inbox = peer_->InboxOpen();
    if (!inbox) throw std::runtime_error("peer inbox: " + inbox.error().Message());
    return std::move(*inbox);
  }

  // The pairing code the peer shows: an anonymous message of a discovery request that offers a
  // conversation with its inbox.
  std::string pairingCode(const bnd::signing::PublicKey& inbox) {
    const auto expires = std::chrono::system_clock::now() + 1h;
    const auto offer = peer_->ConnectionNegotiateOutOfBand(inbox, expires);
    if (!offer) throw std::runtime_error("offer: " + offer.error().Message());
    const auto request = bnd::message::NewDiscoveryRequest().KeyPackage(*offer).Expires(expires).Finish();
    if (!request) throw std::runtime_error("request: " + request.error().Message());
    const auto code = bnd::event::NewAnonymousMessage(*request).EncodeToString();
    if (!code) throw std::runtime_error("code: " + code.error().Message());
    return *code;
  }

  // An administrator logs in with the mobile-app double: it scans the QR code of a new login
  // stream and introduces itself, and the stream's events after the first are read to its end.
  struct AppLogin {
    std::unique_ptr<::vumo::doubles::MobileAppDouble> app;
    std::vector<nlohmann::json> events;
    std::string skipped;  // why the QR code could not be read here
  };
  AppLogin logInWithApp(const std::string& email, const std::string& store = "app") {
    AppLogin made;
    const ::vumo::doubles::Endpoints devnet{rpc_endpoint(), object_endpoint(), message_endpoint()};
    auto app = ::vumo::doubles::MobileAppDouble::Create({devnet, store_path(store), issuer_endpoint(), email});
    if (!app) {
      ADD_FAILURE() << "mobile app double: " << app.error();
      return made;
    }
    made.app = std::move(*app);
    login_test::EventStream stream(port_);
    const auto first = stream.Next();
    if (!first || first->value("status", "") != "processing") {
      ADD_FAILURE() << "first event: " << stream.Head() << (first ? first->dump() : std::string("none"));
      return made;
    }
    const auto code = ::vumo::doubles::LoginCodeFromImage("data:image/svg+xml;base64," + (*first)["qr_code"].get<std::string>());
    if (!code) {
      made.skipped = "the QR code cannot be read here: " + code.error();
      return made;
    }
    const auto group = made.app->ScanLoginCode(*code);
    if (!group) {
      ADD_FAILURE() << "scan: " << group.error();
      return made;
    }
    if (const auto introduced = made.app->Introduce(*group, {}); !introduced) {
      ADD_FAILURE() << "introduction: " << introduced.error();
      return made;
    }
    while (auto event = stream.Next()) made.events.push_back(std::move(*event));
    return made;
  }

  // Sets up the organisation "Acme" with its application "Console" and answers the run's end
  // status ("completed" or "failed"; empty when it did not end within a minute).
  std::string runSetup(const std::string& token) {
    const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token},
                                                                       {"Content-Type", "application/json"}};
    const auto initiated = test_client::request(port_, "POST", "/v1/setup", headers,
                                                R"({"orgName":"Acme","appName":"Console","authorEmail":"admin@example.org"})");
    EXPECT_EQ(initiated.status, 201) << initiated.body;
    if (initiated.status != 201) return {};
    const std::string setupId = nlohmann::json::parse(initiated.body).at("uuid");
    std::string status;
    eventually([&] {
      const auto read = test_client::request(port_, "GET", "/v1/setup/" + setupId + "/status", headers);
      if (read.status == 200) status = nlohmann::json::parse(read.body).at("status");
      return status == "completed" || status == "failed";
    }, 60s);
    return status;
  }

  // The console's sandbox inbox, as it names it when it answers an introduction.
  std::optional<bnd::signing::PublicKey> sandboxInboxOf(Process& process) {
    std::smatch found;
    std::string network_log;
    if (!eventually([&] {
          network_log = process.Stderr();
          return std::regex_search(network_log, found, std::regex("sandbox_inbox=([0-9a-f]{66})"));
        })) {
      return std::nullopt;
    }
    return bnd::signing::FromAddress(found[1].str());
  }

  // Starts a console that makes its network account at start-up, and logs the administrator in
  // with the app once it has.
  std::pair<std::unique_ptr<Process>, AppLogin> startAndLogIn(const std::map<std::string, std::string>& environment,
                                                              const std::string& executable = CONSOLE_EXECUTABLE) {
    auto process = start(environment, executable);
    if (!process->Running()) return {std::move(process), AppLogin{}};
    EXPECT_NE(process->Stderr().find("msg=\"initialized account success\""), std::string::npos) << process->Stderr();
    return {std::move(process), logInWithApp("admin@example.org")};
  }

  static constexpr const char* kSecret = "s3cret-value-long-enough";
  fs::path console_;
  std::uint16_t port_ = 0;
  PeerInbox peerInbox_;  // outlives the peer, whose callbacks fill it until it is closed
  std::shared_ptr<bnd::account::Account> peer_;
};

TEST_F(NetworkProcessTest, StartsOnDefaultsServesTheFrontEndAndGuardsTheApi) {
  // The secrets from the dotenv file, as scripts/run.sh writes them; the rest from the environment.
  auto environment = settings();
  std::ofstream(console_ / ".env") << "ZUB_JWT_SECRET=" << kSecret << "\nZUB_ENCRYPTION_KEY=" << kKey
                                   << "\nZUB_VUMO_API_AUTH_KEY=s3cret-operator-key\n";
  for (const char* name : {"ZUB_JWT_SECRET", "ZUB_ENCRYPTION_KEY", "ZUB_VUMO_API_AUTH_KEY"}) environment.erase(name);
  const auto process = start(environment);
  ASSERT_TRUE(process->Running());
  const std::string index = http_get(port_, "/");
  ASSERT_EQ(index.substr(0, 15), "HTTP/1.1 200 OK") << process->Stdout() << process->Stderr();
  EXPECT_NE(index.find("<title>Vumo Admin</title>"), std::string::npos);
  EXPECT_EQ(http_get(port_, "/v1/org").substr(0, 12), "HTTP/1.1 400");
  const std::string refused = http_get(port_, "/v1/org", "Authorization: Bearer not.a.token\r\n");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 401");
  EXPECT_NE(refused.find(R"({"message":"invalid or expired jwt"})"), std::string::npos);
  EXPECT_TRUE(fs::exists(console_ / "storage" / "app.db"));
  // Both network stores, on the configured key.
  EXPECT_TRUE(fs::exists(console_ / "storage" / "vumo.db"));
  EXPECT_TRUE(fs::exists(console_ / "storage" / "vumo.db-sandbox"));

  const std::string log = process->Stdout();
  EXPECT_NE(log.find("level=INFO msg=\"Starting application\" version=0.33.0 revision=2"), std::string::npos) << log;
  EXPECT_NE(log.find("level=DEBUG msg=\"Main: Created sandbox workflow\" sandbox_workflow_addr="), std::string::npos);
  EXPECT_NE(log.find("level=DEBUG msg=\"Delegator: Setting vumo client\" client_is_nil=false"), std::string::npos);
  EXPECT_NE(log.find("level=INFO msg=\"Starting server\" port=" + std::to_string(port_)), std::string::npos) << log;
  // The client is ready (both inboxes known) before anything listens.
  EXPECT_LT(log.find("Delegator: Setting vumo client"), log.find("Starting server"));
  const std::string network_log = process->Stderr();
  EXPECT_NE(network_log.find("msg=\"initialized account success\""), std::string::npos) << network_log;
  for (const std::string& output : {log, network_log}) {
    EXPECT_EQ(output.find("s3cret"), std::string::npos);
    EXPECT_EQ(output.find(kKey), std::string::npos);
  }

  // A second console on the same port (with stores of its own) cannot serve.
  fs::create_directories(console_ / "other");
  auto second_environment = settings();
  second_environment["ZUB_STORAGE_PATH"] = "other";
  Process second(console_, second_environment);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stdout().find("msg=\"Failed to start server\""), std::string::npos) << second.Stdout();
}

// The log level is read from the environment alone: written in .env it leaves the console at
// info, and start-up says once that the line is ignored. A VUMO_NTP line, which the console
// never reads at all, has a record of its own. With the level in the environment too, the same
// start-up shows its debug records, and the file's lines are still reported.
TEST_F(NetworkProcessTest, LogLevelInDotenvIsIgnoredAndReportedOnce) {
  const std::string warning =
      "level=WARN msg=\"settings in .env ignored: these are read from the environment only\" keys=LOG_LEVEL\n";
  // The console never reads VUMO_NTP, from .env or the environment: said apart, so the first
  // record does not claim the environment sets it.
  const std::string unread =
      "level=WARN msg=\"settings in .env ignored: the console does not read these\" keys=VUMO_NTP\n";
  const std::string debug_line = "level=DEBUG msg=\"Main: Created sandbox workflow\"";
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
  };
  std::ofstream(console_ / ".env") << "LOG_LEVEL=debug\nVUMO_NTP=skip\n";

  auto environment = settings();
  environment.erase("LOG_LEVEL");
  auto process = start(environment);
  ASSERT_TRUE(process->Running());
  std::string log = process->Stdout();
  EXPECT_EQ(count(log, warning), 1u) << log;
  EXPECT_EQ(count(log, unread), 1u) << log;
  EXPECT_EQ(count(log, "settings in .env ignored"), 2u) << log;
  EXPECT_NE(log.find("level=INFO msg=\"Starting server\""), std::string::npos) << log;
  EXPECT_EQ(log.find("level=DEBUG"), std::string::npos) << log;
  process->Kill();

  environment = settings();
  environment["LOG_LEVEL"] = "debug";
  environment["ZUB_STORAGE_PATH"] = "other";
  fs::create_directories(console_ / "other");
  process = start(environment);
  ASSERT_TRUE(process->Running());
  log = process->Stdout();
  EXPECT_NE(log.find(debug_line), std::string::npos) << log;
  EXPECT_EQ(count(log, warning), 1u) << log;
  EXPECT_EQ(count(log, unread), 1u) << log;
}

// The operator admin client comes after the network client: without its key, start-up ends
// there, with the accounts already open.
TEST_F(NetworkProcessTest, EmptyOperatorKeyEndsStartUpAfterTheNetworkClient) {
  auto environment = settings();
  environment.erase("ZUB_VUMO_API_AUTH_KEY");
  Process process(console_, environment);
  EXPECT_EQ(process.Wait(), 1);
  const std::string log = process.Stdout();
  EXPECT_NE(log.find("msg=\"Failed to initialize Vumo API service\""), std::string::npos) << log;
  EXPECT_NE(process.Stderr().find("msg=\"initialized account success\""), std::string::npos) << process.Stderr();
  EXPECT_EQ(log.find("Starting server"), std::string::npos);
}

// Every file under `directory` with its bytes, but SQLite's shared-memory index of a
// write-ahead-log database, which any reader of the database may rebuild.
std::map<std::string, std::string> files_of(const fs::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    const std::string name = fs::relative(entry.path(), directory).string();
    // The shared-memory index any reader may rebuild, and the lock files whose flock tells who
    // owns the storage, aside.
    if (entry.is_regular_file() && !name.ends_with("-shm") && !name.ends_with(".lock")) {
      files[name] = console_test::read_file(entry.path());
    }
  }
  return files;
}

// A rollback journal as a console killed in the middle of a store's transaction leaves it beside
// the store: hot (no lock held, a valid header), undoing no page, so that playing it back only
// restores the store's size and removes it. SQLite's journal header is plaintext under SQLCipher
// too: the magic, then big-endian the record count, the checksum nonce, the store's size in
// pages before the transaction, the sector size and the page size, in a sector of its own.
void leave_hot_journal(const fs::path& store) {
  constexpr std::uint32_t page_size = 4096;
  constexpr std::uint32_t sector_size = 512;
  std::string header(sector_size, '\0');
  const unsigned char magic[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  std::copy(std::begin(magic), std::end(magic), header.begin());
  const auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  put(8, 0);
  put(12, 0x5eed);
  put(16, static_cast<std::uint32_t>(fs::file_size(store) / page_size));
  put(20, sector_size);
  put(24, page_size);
  std::ofstream(store.string() + "-journal", std::ios::binary) << header;
}

// A console database of `directory` holding a user for each of `emails` (in that order), each
// e-mail encrypted with `key`, as a console killed after writing them leaves it: the rows still
// in the write-ahead log beside the file. `prepare` runs on the database first (an older schema,
// say). Answers the users' ids.
std::vector<std::string> write_users(const fs::path& staging, const fs::path& directory, const std::string& key,
                                     const std::vector<std::string>& emails,
                                     const std::function<void(zub::database::Database&)>& prepare = {}) {
  std::vector<std::string> ids;
  auto database = zub::database::open_and_migrate(staging.string());
  if (!database) {
    ADD_FAILURE() << database.error().message;
    return ids;
  }
  if (prepare) prepare(**database);
  auto encryption = zub::encryption::EncryptionService::FromBase64Key(key);
  if (!encryption) {
    ADD_FAILURE() << encryption.error();
    return ids;
  }
  zub::repositories::UserRepository users(*database, *encryption);
  for (const std::string& email : emails) {
    zub::models::User user;
    user.Email = email;
    user.Name = "Admin";
    EXPECT_TRUE(users.Create(user).has_value());
    ids.push_back(user.ID.to_string());
  }
  EXPECT_GT(fs::file_size(staging.string() + "-wal"), 0u);
  fs::create_directories(directory);
  fs::copy_file(staging, directory / "app.db");
  fs::copy_file(staging.string() + "-wal", directory / "app.db-wal");
  return ids;
}

std::string not_one_page(const std::string& store) {
  return "level=ERROR msg=\"ZUB_ENCRYPTION_KEY does not open " + store +
         ": not one page of it reads with this key; it was made with another key, or it is not a store of this "
         "console\"\n";
}

// Data made with one valid key and the console started with another (a hand-written .env, a
// restored backup): start-up ends at once with one error record that names the key's setting
// and the file, and leaves every file as it was, the database's log and the stores' journals
// included; the key the data was made with starts it. The stores are checked before the
// database is opened, and the database's e-mails before anything is written to it, also when
// the database is of an older schema that start-up would bring up to date.
TEST_F(NetworkProcessTest, AnotherEncryptionKeyOverStoredDataEndsStartUpAndChangesNothing) {
  const std::string otherKey = "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=";  // 32 bytes too
  {
    auto first = start(settings());
    ASSERT_TRUE(first->Running());
    ::kill(first->Pid(), SIGTERM);
    ASSERT_NE(first->Wait(), -2) << "the console did not end";
  }
  ASSERT_TRUE(fs::exists(console_ / "storage" / "vumo.db-sandbox"));
  // The sandbox store alone, at a store path of its own: its production store is still to come.
  fs::create_directories(console_ / "moved");
  fs::copy_file(console_ / "storage" / "vumo.db-sandbox", console_ / "moved" / "network.db-sandbox");
  // The production store with its first page damaged.
  fs::create_directories(console_ / "damaged");
  std::string damaged = console_test::read_file(console_ / "storage" / "vumo.db");
  ASSERT_GT(damaged.size(), 4096u);
  for (std::size_t at = 2000; at < 2008; ++at) damaged[at] = static_cast<char>(~damaged[at]);
  std::ofstream(console_ / "damaged" / "vumo.db", std::ios::binary) << damaged;
  // Both stores, each with the hot journal a console ended by a signal leaves beside it.
  fs::create_directories(console_ / "journals");
  for (const char* store : {"vumo.db", "vumo.db-sandbox"}) {
    fs::copy_file(console_ / "storage" / store, console_ / "journals" / store);
    leave_hot_journal(console_ / "journals" / store);
  }
  // A database holding a user whose e-mail the first key encrypted.
  write_users(directory_ / "staging.db", console_ / "users", kKey, {"admin@example.org"});
  // The first run's stores beside a database of an older schema (without an index start-up
  // adds) whose e-mails another key encrypted: the stores open with the key given, the
  // database's e-mails do not, and bringing the schema up to date would write to its log.
  write_users(directory_ / "older.db", console_ / "older", otherKey, {"admin@example.org"},
              [](zub::database::Database& database) {
                EXPECT_TRUE(database.execute("DROP INDEX `idx_users_deleted_at`").has_value());
              });
  for (const char* store : {"vumo.db", "vumo.db-sandbox"}) {
    fs::copy_file(console_ / "storage" / store, console_ / "older" / store);
  }

  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    fs::path directory;
    std::string record;
    const std::string& given;
    const std::string* right;  // the key that starts it; none when the files hold two keys or none does
  };
  const Case cases[] = {
      {"both network stores of the first run", {}, console_ / "storage", not_one_page("storage/vumo.db"), otherKey,
       &kKey},
      {"the sandbox store alone",
       {{"ZUB_STORAGE_PATH", "moved"}, {"ZUB_VUMO_STORAGE_PATH", "moved/network.db"}},
       console_ / "moved",
       not_one_page("moved/network.db-sandbox"),
       otherKey,
       &kKey},
      {"both stores with hot journals", {{"ZUB_STORAGE_PATH", "journals"}}, console_ / "journals",
       not_one_page("journals/vumo.db"), otherKey, &kKey},
      // Users with no network store: that a store would be made afresh beside them is said
      // before anything of the key, and no key starts it.
      {"the users' e-mails, with no network store yet", {{"ZUB_STORAGE_PATH", "users"}}, console_ / "users",
       "level=ERROR msg=\"users/vumo.db is missing, but users/app.db holds users made with the account it held: "
       "restore the store together with the database from one backup, or delete the whole storage to start "
       "afresh\"\n",
       otherKey, nullptr},
      {"the e-mails of a database of an older schema, beside stores of the key given",
       {{"ZUB_STORAGE_PATH", "older"}}, console_ / "older",
       "level=ERROR msg=\"ZUB_ENCRYPTION_KEY does not decrypt the users' e-mails in older/app.db: the network "
       "stores open with this key, so either the database was made with another key or its e-mails are "
       "damaged\"\n",
       kKey, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = settings();
    environment.insert_or_assign("ZUB_ENCRYPTION_KEY", c.given);
    for (const auto& [name, value] : c.environment) environment[name] = value;
    const auto before = files_of(c.directory);
    {
      Process process(console_, environment);
      EXPECT_EQ(process.Wait(vumo::test::scaled(10s)), 1);
      const std::string log = process.Stdout();
      // The one error record, and the last.
      const auto error = log.find("level=ERROR");
      EXPECT_EQ(error == std::string::npos ? log : log.substr(error), c.record);
      for (const std::string& output : {log, process.Stderr()}) {
        EXPECT_EQ(output.find(otherKey), std::string::npos);
        EXPECT_EQ(output.find("failed to create Vumo client"), std::string::npos);
      }
    }
    const auto after = files_of(c.directory);
    for (const auto& [name, bytes] : before) {
      EXPECT_TRUE(after.contains(name) && after.at(name) == bytes) << name << " changed";
    }
    for (const auto& [name, bytes] : after) EXPECT_TRUE(before.contains(name)) << name << " was made";

    if (c.right == nullptr) continue;
    environment["ZUB_ENCRYPTION_KEY"] = *c.right;
    const auto process = start(environment);
    EXPECT_TRUE(process->Running());
  }
  // The journals were hot: under the right key the store takes them up (and removes them).
  EXPECT_FALSE(fs::exists(console_ / "journals" / "vumo.db-journal"));
  EXPECT_FALSE(fs::exists(console_ / "journals" / "vumo.db-sandbox-journal"));

  // A store whose first page was damaged does not open with its own key either, but the key is
  // not the cause: start-up meets the store's failure as before, names the store and says
  // nothing of the key.
  auto environment = settings();
  environment["ZUB_STORAGE_PATH"] = "damaged";
  Process process(console_, environment);
  EXPECT_EQ(process.Wait(vumo::test::scaled(10s)), 1);
  const std::string log = process.Stdout();
  EXPECT_NE(log.find("level=ERROR msg=\"failed to create Vumo client\" error=\"damaged/vumo.db: Storage file being "
                     "opened does not appear to be an SQLite database file\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ZUB_ENCRYPTION_KEY"), std::string::npos) << log;
}

// The right key over data that does not read with it, or at paths that cannot be opened: what
// start-up says names the file and gives no cause the file cannot tell. A store that is no
// store at all (random bytes, zeros) looks to the key as one made with another key does, so
// the record gives both causes; one damaged e-mail among others that decrypt is no other key,
// so the console starts and names that user; e-mails of which none decrypts beside stores that
// open with the key may be either, and the record gives both causes; a database or store whose
// directory is missing is named in the error.
TEST_F(NetworkProcessTest, TheRightKeyOverDamagedDataOrMissingDirectoriesNamesTheFile) {
  {
    auto first = start(settings());
    ASSERT_TRUE(first->Running());
    ::kill(first->Pid(), SIGTERM);
    ASSERT_NE(first->Wait(), -2) << "the console did not end";
  }
  const auto size = fs::file_size(console_ / "storage" / "vumo.db");
  // The production store replaced by random bytes of its size.
  fs::create_directories(console_ / "random");
  {
    std::mt19937_64 generator(std::random_device{}());
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    std::ofstream(console_ / "random" / "vumo.db", std::ios::binary) << bytes;
  }
  // The sandbox store replaced by zeros, beside the first run's production store.
  fs::create_directories(console_ / "zeros");
  fs::copy_file(console_ / "storage" / "vumo.db", console_ / "zeros" / "vumo.db");
  std::ofstream(console_ / "zeros" / "vumo.db-sandbox", std::ios::binary)
      << std::string(fs::file_size(console_ / "storage" / "vumo.db-sandbox"), '\0');
  // The e-mail of the user `id` in `directory`'s database damaged (one byte flipped), beside the
  // first run's stores, which open with the key.
  const auto damage = [&](const fs::path& directory, const std::string& id) {
    for (const char* store : {"vumo.db", "vumo.db-sandbox"}) {
      fs::copy_file(console_ / "storage" / store, directory / store);
    }
    auto database = zub::database::Database::open((directory / "app.db").string());
    ASSERT_TRUE(database.has_value()) << database.error().message;
    std::vector<std::uint8_t> stored;
    ASSERT_TRUE((*database)
                    ->execute("SELECT encrypted_email FROM users WHERE id = ?", {id},
                              [&](const zub::database::Row& row) { stored = row.bytes(0); })
                    .has_value());
    ASSERT_GT(stored.size(), 20u);
    stored[20] ^= 0x01;
    const auto updated = (*database)->execute("UPDATE users SET encrypted_email = ? WHERE id = ?", {stored, id});
    ASSERT_TRUE(updated.has_value() && *updated == 1);
  };
  // Two users, the e-mail of the first damaged.
  const auto ids = write_users(directory_ / "staging.db", console_ / "emails", kKey,
                               {"first@example.org", "second@example.org"});
  ASSERT_EQ(ids.size(), 2u);
  damage(console_ / "emails", ids[0]);
  // One user, its e-mail damaged: nothing in the database tells damage from another key, but
  // the stores, which open with the key, tell that the key is the console's.
  const auto only = write_users(directory_ / "only.db", console_ / "one", kKey, {"only@example.org"});
  ASSERT_EQ(only.size(), 1u);
  damage(console_ / "one", only[0]);

  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    bool starts;
    std::vector<std::string> expected;  // in the console's log
    std::vector<std::string> absent;
  };
  const std::string damagedEmail = "level=WARN msg=\"ZUB_ENCRYPTION_KEY does not decrypt the e-mails of these users "
                                   "in emails/app.db: the other users' e-mails decrypt, so these are damaged; the "
                                   "console cannot read these users\" users=" +
                                   ids[0] + "\n";
  const Case cases[] = {
      {"a production store of random bytes", {{"ZUB_STORAGE_PATH", "random"}}, false,
       {not_one_page("random/vumo.db")}, {}},
      {"a sandbox store of zeros", {{"ZUB_STORAGE_PATH", "zeros"}}, false, {not_one_page("zeros/vumo.db-sandbox")},
       {}},
      {"one damaged e-mail of two users", {{"ZUB_STORAGE_PATH", "emails"}}, true, {damagedEmail},
       {ids[1], "they were encrypted with another key"}},
      {"one user, its e-mail damaged", {{"ZUB_STORAGE_PATH", "one"}}, false,
       {"level=ERROR msg=\"ZUB_ENCRYPTION_KEY does not decrypt the users' e-mails in one/app.db: the network stores "
        "open with this key, so either the database was made with another key or its e-mails are damaged\"\n"},
       {"they were encrypted with another key"}},
      {"a database in a missing directory", {{"ZUB_DB_PATH", "db/app.db"}}, false,
       {"level=ERROR msg=\"Failed to initialize database\" error=\"open database db/app.db: unable to open database "
        "file\"\n"},
       {}},
      {"a store in a missing directory", {{"ZUB_VUMO_STORAGE_PATH", "nowhere/vumo.db"}}, false,
       {"level=ERROR msg=\"failed to create Vumo client\" error=\"nowhere/vumo.db: Storage could not be opened\"\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = settings();
    for (const auto& [name, value] : c.environment) environment[name] = value;
    std::string log;
    if (c.starts) {
      const auto process = start(environment);
      EXPECT_TRUE(process->Running());
      log = process->Stdout();
    } else {
      Process process(console_, environment);
      EXPECT_EQ(process.Wait(vumo::test::scaled(10s)), 1);
      log = process.Stdout();
      const auto error = log.find("level=ERROR");
      ASSERT_NE(error, std::string::npos) << log;
      // The one error record, and the last.
      EXPECT_EQ(log.find('\n', error), log.size() - 1) << log;
    }
    for (const std::string& line : c.expected) EXPECT_EQ(occurrences(log, line), 1u) << line << "\n" << log;
    for (const std::string& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_EQ(log.find(kKey), std::string::npos);
  }
}

// A first run's files with a network store emptied or removed, beside a database that holds
// users: the console would make a new network account that none of them was made with, and the
// old one's could not come back once the new store were written over its place. Start-up ends
// before anything is written, naming the store and what the database holds.
TEST_F(NetworkProcessTest, AStoreMissingOrEmptyBesideUsersEndsStartUpAndChangesNothing) {
  const std::string token = zub::auth::GenerateSessionToken(std::string(66, 'a'), std::string(66, 'b'), kSecret,
                                                            std::chrono::system_clock::now());
  {
    auto first = start(settings());
    ASSERT_TRUE(first->Running());
    const auto added = test_client::request(port_, "POST", "/v1/users",
                                            {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                            R"({"email":"admin@example.org"})");
    ASSERT_EQ(added.status, 201) << added.body;
    ::kill(first->Pid(), SIGTERM);
    ASSERT_NE(first->Wait(), -2) << "the console did not end";
  }
  const auto record = [](const std::string& store, const char* lacking, const std::string& database) {
    return "level=ERROR msg=\"" + store + " " + lacking + ", but " + database +
           " holds users made with the account it held: restore the store together with the database from one "
           "backup, or delete the whole storage to start afresh\"\n";
  };
  struct Case {
    const char* directory;
    const char* store;
    bool emptied;  // else removed
    std::string record;
  };
  const Case cases[] = {
      {"emptied", "vumo.db", true, record("emptied/vumo.db", "is empty", "emptied/app.db")},
      {"removed", "vumo.db", false, record("removed/vumo.db", "is missing", "removed/app.db")},
      {"sandbox", "vumo.db-sandbox", false, record("sandbox/vumo.db-sandbox", "is missing", "sandbox/app.db")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    const fs::path directory = console_ / c.directory;
    fs::copy(console_ / "storage", directory, fs::copy_options::recursive);
    if (c.emptied) {
      std::ofstream(directory / c.store, std::ios::binary | std::ios::trunc);
      ASSERT_EQ(fs::file_size(directory / c.store), 0u);
    } else {
      ASSERT_TRUE(fs::remove(directory / c.store));
    }
    auto environment = settings();
    environment["ZUB_STORAGE_PATH"] = c.directory;
    const auto before = files_of(directory);
    EXPECT_EQ(stop_record(environment), c.record);
    const auto after = files_of(directory);
    for (const auto& [name, bytes] : before) {
      EXPECT_TRUE(after.contains(name) && after.at(name) == bytes) << name << " changed";
    }
    for (const auto& [name, bytes] : after) EXPECT_TRUE(before.contains(name)) << name << " was made";
  }
}

// Two consoles on one storage on the same local network: the second stops within seconds,
// naming the file the first holds (as its own settings give it) and the first's pid, whether it
// shares the database or only the network stores, by their names or through symbolic links, and
// changes no file of the storage; the first goes on answering logins while the second tries.
TEST_F(NetworkProcessTest, ASecondConsoleOnTheSameStorageStopsNamingTheFile) {
  auto environment = settings();
  environment["ZUB_VUMO_DEVELOPMENT_ISSUER"] = issuer_address();
  const auto first = start(environment);
  ASSERT_TRUE(first->Running());
  auto secondEnvironment = environment;
  secondEnvironment["ZUB_SERVER_PORT"] = std::to_string(test_client::released_port());
  fs::create_directories(console_ / "elsewhere");
  fs::create_directories(console_ / "links");
  for (const char* file : {"app.db", "vumo.db", "vumo.db-sandbox"}) {
    fs::create_symlink(fs::path("../storage") / file, console_ / "links" / file);
  }
  const auto inUse = [&](const std::string& file) {
    return "level=ERROR msg=\"" + file + " is in use by another process (pid " + std::to_string(first->Pid()) +
           "): one console at a time owns its database and network stores\"\n";
  };
  int attempt = 0;
  // Starts a second console in the first's directory; answers its log from the error record on.
  const auto trySecond = [&](const std::map<std::string, std::string>& overrides) {
    const fs::path logs = directory_ / ("second-" + std::to_string(attempt++));
    fs::create_directories(logs);
    auto second = secondEnvironment;
    for (const auto& [name, value] : overrides) second[name] = value;
    Process process(console_, second, {}, CONSOLE_EXECUTABLE, logs);
    EXPECT_EQ(process.Wait(vumo::test::scaled(10s)), 1);
    const std::string log = process.Stdout();
    const auto error = log.find("level=ERROR");
    return error == std::string::npos ? log : log.substr(error);
  };

  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string file;
  };
  const Case cases[] = {
      {"the same database", {}, "storage/app.db"},
      {"another database, the same network stores", {{"ZUB_DB_PATH", "elsewhere/app.db"}}, "storage/vumo.db"},
      {"links to the database and the network stores",
       {{"ZUB_DB_PATH", "links/app.db"}, {"ZUB_VUMO_STORAGE_PATH", "links/vumo.db"}}, "links/app.db"},
      {"another database, links to the network stores",
       {{"ZUB_DB_PATH", "elsewhere/app.db"}, {"ZUB_VUMO_STORAGE_PATH", "links/vumo.db"}}, "links/vumo.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first is held still while the second tries, so that any byte seen to change is the
    // second's (a network account may still be writing its store after the console serves); a
    // stopped process keeps its locks.
    struct HeldStill {
      pid_t pid;
      explicit HeldStill(pid_t held) : pid(held) {
        EXPECT_EQ(::kill(pid, SIGSTOP), 0);
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT), 0);
      }
      ~HeldStill() { EXPECT_EQ(::kill(pid, SIGCONT), 0); }
    } held{first->Pid()};
    const auto before = files_of(console_ / "storage");
    EXPECT_EQ(trySecond(c.environment), inUse(c.file));
    const auto after = files_of(console_ / "storage");
    for (const auto& [name, bytes] : before) {
      EXPECT_TRUE(after.contains(name) && after.at(name) == bytes) << name << " changed";
    }
    for (const auto& [name, bytes] : after) EXPECT_TRUE(before.contains(name)) << name << " was made";
  }

  // Second consoles are started one after another for as long as four administrators log in
  // on the first.
  const std::string token = zub::auth::GenerateSessionToken(std::string(66, 'a'), std::string(66, 'b'), kSecret,
                                                            std::chrono::system_clock::now());
  for (int i = 0; i < 4; ++i) {
    const auto added = test_client::request(port_, "POST", "/v1/users",
                                            {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                            R"({"email":"admin)" + std::to_string(i) + R"(@example.org"})");
    ASSERT_EQ(added.status, 201) << added.body;
  }
  std::atomic<bool> loggedIn{false};
  std::atomic<int> completed{0};
  std::string skipped;
  std::thread logins([&] {
    for (int i = 0; i < 4 && skipped.empty(); ++i) {
      const std::string email = "admin" + std::to_string(i) + "@example.org";
      const AppLogin login = logInWithApp(email, "app" + std::to_string(i));
      skipped = login.skipped;
      if (!login.events.empty() && login.events.back().value("status", "") == "completed" &&
          login.events.back().value("email", "") == email) {
        ++completed;
      } else if (skipped.empty()) {
        ADD_FAILURE() << email << ": " << nlohmann::json(login.events).dump();
      }
    }
    loggedIn = true;
  });
  do {
    EXPECT_EQ(trySecond({}), inUse("storage/app.db"));
  } while (!loggedIn);
  logins.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(completed, 4);
  EXPECT_TRUE(first->Running());
}

// Takes the lock file at `path` for the test process, as another program would, and writes
// `text` into it; closing the descriptor lets go.
int hold_lock_file(const fs::path& path, const std::string& text) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(descriptor, 0) << path;
  EXPECT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0) << path;
  EXPECT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return descriptor;
}

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A first run's storage whose lock files no console can use, or hold the id of a console that
// has ended while another program holds them, or with a store set to the database's file:
// start-up ends with one error record that names the file and why (a pid only of a process that
// runs), and changes no file, the one a lock file links to included (a held store is met once
// the database is open: there only the stores are unchanged).
TEST_F(NetworkProcessTest, AnUnusableOrForeignHeldLockFileEndsStartUpNamingItAndChangesNothing) {
  {
    auto first = start(settings());
    ASSERT_TRUE(first->Running());
    ::kill(first->Pid(), SIGTERM);
    ASSERT_NE(first->Wait(), -2) << "the console did not end";
  }
  const std::string ended = std::to_string(ended_process()) + "\n";
  const std::string unusable = ": a lock file must be a regular file of its own; move it aside\"\n";
  const auto inUse = [](const std::string& file) {
    return "level=ERROR msg=\"" + file + " is in use by another process: one console at a time owns its database "
           "and network stores\"\n";
  };
  // Each case's storage is a copy of the first run's in a folder of the case's name.
  struct Case {
    const char* directory;
    std::function<void(const fs::path& storage)> prepare;
    std::map<std::string, std::string> environment;
    std::string record;
    bool opens_database;
  };
  int held = -1;
  const fs::path outside = console_ / "outside";
  const Case cases[] = {
      {"held-database", [&](const fs::path& storage) { held = hold_lock_file(storage / "app.db.lock", ended); }, {},
       inUse("held-database/app.db"), false},
      {"held-store", [&](const fs::path& storage) { held = hold_lock_file(storage / "vumo.db.lock", ended); }, {},
       inUse("held-store/vumo.db"), true},
      {"database-link",
       [&](const fs::path& storage) {
         fs::remove(storage / "app.db.lock");
         fs::create_symlink(outside, storage / "app.db.lock");
       },
       {},
       "level=ERROR msg=\"Failed to initialize database\" error=\"database-link/app.db.lock is a symbolic link" +
           unusable,
       false},
      {"store-folder",
       [&](const fs::path& storage) {
         fs::remove(storage / "vumo.db.lock");
         fs::create_directory(storage / "vumo.db.lock");
       },
       {}, "level=ERROR msg=\"store-folder/vumo.db.lock is a directory" + unusable, false},
      {"sandbox-link",
       [&](const fs::path& storage) {
         fs::remove(storage / "vumo.db-sandbox.lock");
         fs::create_symlink(outside, storage / "vumo.db-sandbox.lock");
       },
       {}, "level=ERROR msg=\"sandbox-link/vumo.db-sandbox.lock is a symbolic link" + unusable, false},
      {"store-hard-link",
       [&](const fs::path& storage) {
         fs::remove(storage / "vumo.db.lock");
         fs::create_hard_link(outside, storage / "vumo.db.lock");
       },
       {}, "level=ERROR msg=\"store-hard-link/vumo.db.lock has 2 links" + unusable, false},
      {"store-is-database", [](const fs::path&) {}, {{"ZUB_VUMO_STORAGE_PATH", "store-is-database/app.db"}},
       "level=ERROR msg=\"Invalid configuration\" error=\"ZUB_VUMO_STORAGE_PATH (in the environment) names "
       "store-is-database/app.db, the file of ZUB_DB_PATH (by default, in ZUB_STORAGE_PATH): the network store and "
       "the database need a file each\"\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    const fs::path directory = console_ / c.directory;
    fs::copy(console_ / "storage", directory, fs::copy_options::recursive);
    std::ofstream(outside, std::ios::trunc) << "not a lock file";
    c.prepare(directory);
    auto environment = settings();
    environment["ZUB_STORAGE_PATH"] = c.directory;
    for (const auto& [name, value] : c.environment) environment[name] = value;
    const auto before = files_of(directory);
    EXPECT_EQ(stop_record(environment), c.record);
    if (held >= 0) ::close(std::exchange(held, -1));
    const auto after = files_of(directory);
    for (const auto& [name, bytes] : before) {
      if (c.opens_database && name.starts_with("app.db")) continue;
      EXPECT_TRUE(after.contains(name) && after.at(name) == bytes) << name << " changed";
    }
    for (const auto& [name, bytes] : after) {
      EXPECT_TRUE(before.contains(name) || (c.opens_database && name.starts_with("app.db"))) << name << " was made";
    }
    EXPECT_EQ(console_test::read_file(outside), "not a lock file");
  }
}

// The wiring end to end, from the REST API through the services and workflows to the network
// client and the devnet, with a peer account as the administrator's app: an SDK pairing starts
// in the production pairing workflow and opens a conversation with the peer; the organisation
// created over the REST API completes its setup, and the network client introduces the console
// over that conversation to the administrator's inbox named in the session; a setup request
// reaches the setup workflow; a login answer, with no login service wired, is dropped with a
// log line.
TEST_F(NetworkProcessTest, RequestsReachTheWorkflowsAndTheNetwork) {
  const auto administratorInbox = openPeer();
  const auto administratorIdentity = peer_->KeychainSigningCreate();
  ASSERT_TRUE(administratorIdentity.has_value());
  const auto process = start(settings());
  ASSERT_TRUE(process->Running());
  const auto console = consoleInbox(*process);
  ASSERT_TRUE(console.has_value()) << process->Stderr();
  const fs::path database = console_ / "storage" / "app.db";

  const std::string token = zub::auth::GenerateSessionToken(
      administratorIdentity->String(), administratorInbox.String(), kSecret, std::chrono::system_clock::now());
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token},
                                                                     {"Content-Type", "application/json"}};

  // A production application, as a finished setup leaves it, pairs an SDK instance: the first
  // step runs within the request and connects to the instance's inbox.
  const std::string appId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  ASSERT_TRUE(execute(database,
                      "INSERT INTO apps (id, name, organisation_id, status, environment, created_at, updated_at) "
                      "VALUES ('" + appId + "', 'mobile', '0f8fad5b-d9cb-469f-a165-70867728950e', 'created', "
                      "'production', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')"));
  const nlohmann::json pairing = {{"name", "laptop"}, {"code", pairingCode(administratorInbox)}};
  const auto paired = test_client::request(port_, "POST", "/v1/apps/" + appId + "/sdks", headers, pairing.dump());
  ASSERT_EQ(paired.status, 201) << paired.body << process->Stdout();
  EXPECT_EQ(nlohmann::json::parse(paired.body).at("status"), "connecting");
  const auto welcome = peerInbox_.welcome();
  ASSERT_TRUE(welcome.has_value()) << process->Stdout() << process->Stderr();
  EXPECT_TRUE(welcome->FromAddress().Matches(*console));
  ASSERT_TRUE(peer_->ConnectionAccept(administratorInbox, welcome->CryptoWelcome()).has_value());

  // The organisation: answered at once, its sandbox setup completed in the background.
  const auto created = test_client::request(port_, "POST", "/v1/org", headers, R"({"name":"Acme"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto organisation = nlohmann::json::parse(created.body);
  EXPECT_EQ(organisation.at("name"), "Acme");
  EXPECT_EQ(organisation.at("environment"), "sandbox");
  EXPECT_EQ(organisation.at("status"), "pending");
  const std::string orgId = organisation.at("id");
  const std::string setups = "SELECT status, author_address, environment FROM setups WHERE org_id = '" + orgId + "'";
  EXPECT_TRUE(eventually([&] {
    const auto rows = query(database, setups);
    return rows.size() == 1 && rows[0][0] == "completed";
  })) << process->Stdout();
  const auto rows = query(database, setups);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], administratorIdentity->String());
  EXPECT_EQ(rows[0][2], "sandbox");
  EXPECT_TRUE(eventually([&] {
    const auto read = test_client::request(port_, "GET", "/v1/org", headers);
    return read.status == 200 && nlohmann::json::parse(read.body).at("status") == "created";
  }));

  // The introduction, from the console's production inbox, naming the organisation.
  const auto introduction = peerInbox_.next(bnd::message::ContentType::ContentTypeIntroduction);
  ASSERT_TRUE(introduction.has_value()) << process->Stdout() << process->Stderr();
  const auto decoded = bnd::message::DecodeIntroduction(introduction->Content());
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(decoded->DocumentAddress().has_value());
  EXPECT_TRUE(decoded->DocumentAddress()->Matches(*console));
  const auto presentations = decoded->Presentations();
  ASSERT_TRUE(presentations.has_value());
  ASSERT_EQ(presentations->size(), 1u);
  ASSERT_EQ((*presentations)[0].Credentials().size(), 1u);
  EXPECT_EQ((*presentations)[0].Credentials()[0].CredentialSubjectClaim("applicationName"), "Acme");

  // A setup request is stored and handed to the setup workflow, which takes it out of "pending".
  const auto initiated = test_client::request(port_, "POST", "/v1/setup", headers,
                                              R"({"orgId":")" + orgId + R"(","authorEmail":"admin@example.org"})");
  ASSERT_EQ(initiated.status, 201) << initiated.body;
  const auto setup = nlohmann::json::parse(initiated.body);
  EXPECT_EQ(setup.at("status"), "pending");
  const std::string setupId = setup.at("uuid");
  std::string status;
  EXPECT_TRUE(eventually([&] {
    const auto read = test_client::request(port_, "GET", "/v1/setup/" + setupId + "/status", headers);
    if (read.status != 200) return false;
    status = nlohmann::json::parse(read.body).at("status");
    return status != "pending";
  })) << status;

  // The login service takes discovery responses: one that answers no login of its own is
  // logged and changes nothing.
  const auto answer = bnd::message::NewDiscoveryResponse()
                          .ResponseTo(bnd::Bytes(20, 7))
                          .Status(bnd::message::ResponseStatus::ResponseStatusOk)
                          .Finish();
  ASSERT_TRUE(answer.has_value());
  const auto sent = peer_->MessageSend(*console, *answer);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_TRUE(eventually([&] {
    std::string id;
    for (int i = 0; i < 20; ++i) id += "07";
    return process->Stdout().find("no completer found for response " + id) != std::string::npos;
  })) << process->Stdout();
  EXPECT_TRUE(process->Running());
}

// An app with no account on the console introduces itself to the console's sandbox inbox
// claiming the administrator's production identity, once with aliases issued in its own name
// and once in the administrator's: the administrator's record keeps the sandbox alias the
// administrator's app gave it, the setup's sandbox signing request goes to the administrator's
// app, and the sandbox application's identity holds the administrator's key and no other.
TEST_F(NetworkProcessTest, AHostileAppCannotTakeOverTheAdministratorsSandboxAlias) {
  auto environment = settings();
  environment["ZUB_VUMO_DEVELOPMENT_ISSUER"] = issuer_address();
  const auto process = start(environment);
  ASSERT_TRUE(process->Running());
  const fs::path database = console_ / "storage" / "app.db";

  const AppLogin admin = logInWithApp("admin@example.org");
  if (!admin.skipped.empty()) GTEST_SKIP() << admin.skipped;
  ASSERT_TRUE(admin.app && !admin.events.empty()) << process->Stdout();
  ASSERT_EQ(admin.events.back()["status"], "completed") << admin.events.back().dump();
  const std::string token = admin.events.back().value("token", "");
  const std::string adminIdentity = admin.app->Identity().String();

  const auto sandboxInbox = sandboxInboxOf(*process);
  ASSERT_TRUE(sandboxInbox.has_value()) << process->Stderr();

  const std::string record = "SELECT sandbox_document_address, sandbox_group_address FROM inbox_addresses "
                             "WHERE document_address = '" + adminIdentity + "' AND deleted_at IS NULL";
  const auto adminGroup = admin.app->Connect(*sandboxInbox, 20s);
  ASSERT_TRUE(adminGroup.has_value()) << adminGroup.error();
  ASSERT_TRUE(admin.app->Introduce(*adminGroup, {}).has_value());
  const std::vector<std::string> aliased = {adminIdentity, adminGroup->String()};
  const auto aliasOf = [&] {
    const auto rows = query(database, record);
    return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
  };
  ASSERT_TRUE(eventually([&] { return aliasOf() == aliased; })) << process->Stderr();

  // The hostile app logs in (no user of the console), then claims the administrator's identity.
  const AppLogin hostile = logInWithApp("mallory@example.org", "hostile");
  ASSERT_TRUE(hostile.app && !hostile.events.empty());
  EXPECT_EQ(hostile.events.back(), (nlohmann::json{{"status", "error"}, {"error", "user not found"}}));
  const auto hostileGroup = hostile.app->Connect(*sandboxInbox, 20s);
  ASSERT_TRUE(hostileGroup.has_value()) << hostileGroup.error();
  ::vumo::doubles::MobileAppDouble::Introduction claim;
  claim.display_name = "Admin";
  claim.production_address = bnd::signing::FromAddress(adminIdentity).value();
  ASSERT_TRUE(hostile.app->Introduce(*hostileGroup, claim).has_value());
  ASSERT_TRUE(hostile.app->IntroduceWithAliasesIssuedAs(*hostileGroup, claim, admin.app->Identity()).has_value());
  const std::string refused = "msg=\"sandbox introduction not applied: its aliases are not proven by the production "
                              "identity\" from=" + hostile.app->InboxAddress().String();
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // Both handled: refused with a line each, or taken into the record.
  EXPECT_TRUE(eventually([&] { return count(process->Stderr(), refused) == 2 || aliasOf() != aliased; }));
  EXPECT_EQ(aliasOf(), aliased);
  EXPECT_EQ(count(process->Stderr(), refused), 2u) << process->Stderr();

  // The administrator sets up the organisation with its sandbox application "Console".
  EXPECT_EQ(runSetup(token), "completed") << process->Stdout();

  const auto signingRequests = [](const ::vumo::doubles::MobileAppDouble& app) {
    std::size_t n = 0;
    for (const auto& answer : app.Answers()) n += answer.answered == bnd::message::ContentType::ContentTypeSigningRequest;
    return n;
  };
  // The app notes its answer once it is sent, which may be after the run completed.
  EXPECT_TRUE(admin.app->WaitForAnswer(bnd::message::ContentType::ContentTypeSigningRequest, adminGroup->String(), 20s).has_value());
  EXPECT_EQ(signingRequests(*admin.app), 1u);
  EXPECT_EQ(signingRequests(*hostile.app), 0u);

  const auto apps = query(database, "SELECT developer_address, document_address, status FROM apps WHERE name = 'Console'");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0][0], adminIdentity);
  EXPECT_EQ(apps[0][2], "created");
  const auto document = bnd::signing::FromAddress(apps[0][1]);
  ASSERT_TRUE(document.has_value()) << apps[0][1];
  openPeer();
  const auto resolved = peer_->IdentityResolve(*document);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  std::vector<std::string> keys;
  for (const auto& key : resolved->SigningKeys()) {
    if (!key.Matches(*document)) keys.push_back(key.String());
  }
  EXPECT_EQ(keys, std::vector<std::string>{admin.app->InvocationKey().String()});
  EXPECT_TRUE(resolved->HasRolesAt(&admin.app->InvocationKey(), bnd::identity::RoleInvocation,
                                   std::chrono::system_clock::now()));
  EXPECT_TRUE(process->Running());
}

// Any peer can name any object of the network as its image. One of 40 MB is refused as an
// image over its bound without being taken in: the console's peak memory stays within a few
// megabytes of where it was, and its REST routes answer all the while.
TEST_F(NetworkProcessTest, AnIntroductionNamingAHugeImageIsRefusedWithoutTakingItIn) {
  const auto process = start(settings());
  ASSERT_TRUE(process->Running());
  const ::vumo::doubles::Endpoints devnet{rpc_endpoint(), object_endpoint(), message_endpoint()};
  auto app = ::vumo::doubles::MobileAppDouble::Create({devnet, store_path("app"), issuer_endpoint(), "app@example.org"});
  ASSERT_TRUE(app.has_value()) << app.error();
  // The app reaches the console's production inbox as any app does: by a login code's offer.
  login_test::EventStream stream(port_);
  const auto first = stream.Next();
  ASSERT_TRUE(first && first->value("status", "") == "processing") << stream.Head();
  const auto code = ::vumo::doubles::LoginCodeFromImage("data:image/svg+xml;base64," + (*first)["qr_code"].get<std::string>());
  if (!code) GTEST_SKIP() << "the QR code cannot be read here: " << code.error();
  const auto group = (*app)->ScanLoginCode(*code);
  ASSERT_TRUE(group.has_value()) << group.error();

  openPeer();
  vumo_object* raw = nullptr;
  {
    const bnd::Bytes image(40 * 1024 * 1024, 0x5a);
    ASSERT_EQ(vumo_object_create(&raw, "image/jpeg", image.data(), image.size()), STATUS_OK);
  }
  const auto asset = bnd::object::newObject(raw);
  ASSERT_TRUE(peer_->ObjectUpload(asset, false).has_value());

  const auto peakKilobytes = [&] {
    const std::string status = console_test::read_file("/proc/" + std::to_string(process->Pid()) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1L : std::stol(status.substr(at + 6));
  };
  const long before = peakKilobytes();
  ASSERT_GT(before, 0);

  std::atomic<bool> handled = false;
  std::atomic<int> answered = 0;
  std::atomic<int> unanswered = 0;
  std::thread pages([&] {
    while (!handled) (test_client::request(port_, "GET", "/v1/org").status == 400 ? answered : unanswered)++;
  });
  ::vumo::doubles::MobileAppDouble::Introduction introduction;
  introduction.image = &asset;
  const auto sent = (*app)->Introduce(*group, introduction);
  EXPECT_TRUE(sent.has_value()) << (sent ? std::string() : sent.error());
  const std::string refused = "msg=\"introduction refused: a field is over its bound or not an address, nothing "
                              "stored\" from=" + (*app)->InboxAddress().String() + " field=image";
  EXPECT_TRUE(eventually([&] { return process->Stderr().find(refused) != std::string::npos; })) << process->Stderr();
  // The console answered a request after the refusal too.
  const int answeredByThen = answered;
  EXPECT_TRUE(eventually([&] { return answered > answeredByThen; }));
  handled = true;
  pages.join();

  const long grown = peakKilobytes() - before;
  RecordProperty("peak_growth_kilobytes", std::to_string(grown));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // A sanitizer's shadow memory and its allocator's caches grow with every request the page
  // loop makes, so the bound means something only in a plain build.
  EXPECT_LT(grown, 10 * 1024);
#endif
  EXPECT_EQ(unanswered, 0);
  EXPECT_TRUE(query(console_ / "storage" / "app.db", "SELECT name FROM inbox_addresses WHERE developer_address = '" +
                                                       (*app)->InboxAddress().String() + "'")
                  .empty());
  EXPECT_TRUE(process->Running());
}

// A credential is shown to every console an app introduces itself to, so anyone may hold a
// copy of the administrator's genuine aliases. A hostile app with no account on the console
// sends them in its own sandbox introduction, once as they are and once with a copy of its own
// proof naming the administrator's identity (each proof verifies with the key it names), and
// once names the administrator's sandbox identity as its own alias in aliases of its own. The
// administrator's record keeps its sandbox conversation, no other record takes the
// administrator's sandbox identity, the setup's sandbox signing request reaches the
// administrator's app alone and the setup completes.
TEST_F(NetworkProcessTest, AReplayedAliasesCredentialRoutesNothingOfTheAdministratorsToAnotherApp) {
  auto environment = settings();
  environment["ZUB_VUMO_DEVELOPMENT_ISSUER"] = issuer_address();
  const auto process = start(environment);
  ASSERT_TRUE(process->Running());
  const fs::path database = console_ / "storage" / "app.db";

  const AppLogin admin = logInWithApp("admin@example.org");
  if (!admin.skipped.empty()) GTEST_SKIP() << admin.skipped;
  ASSERT_TRUE(admin.app && !admin.events.empty()) << process->Stdout();
  ASSERT_EQ(admin.events.back()["status"], "completed") << admin.events.back().dump();
  const std::string token = admin.events.back().value("token", "");
  const std::string adminIdentity = admin.app->Identity().String();

  const auto sandboxInbox = sandboxInboxOf(*process);
  ASSERT_TRUE(sandboxInbox.has_value()) << process->Stderr();

  const auto adminGroup = admin.app->Connect(*sandboxInbox, 20s);
  ASSERT_TRUE(adminGroup.has_value()) << adminGroup.error();
  ASSERT_TRUE(admin.app->Introduce(*adminGroup, {}).has_value());
  const std::vector<std::string> aliased = {adminIdentity, adminGroup->String()};
  const std::string record = "SELECT sandbox_document_address, sandbox_group_address FROM inbox_addresses "
                             "WHERE document_address = '" + adminIdentity + "' AND deleted_at IS NULL";
  const auto aliasOf = [&] {
    const auto rows = query(database, record);
    return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
  };
  const auto holdersOfAdminSandbox = [&] {
    return query(database, "SELECT id FROM inbox_addresses WHERE sandbox_document_address = '" + adminIdentity +
                               "' AND deleted_at IS NULL").size();
  };
  ASSERT_TRUE(eventually([&] { return aliasOf() == aliased; })) << process->Stderr();
  const auto genuine = admin.app->LastAliasesCredential();
  ASSERT_TRUE(genuine);

  const AppLogin hostile = logInWithApp("mallory@example.org", "hostile");
  ASSERT_TRUE(hostile.app && !hostile.events.empty());
  EXPECT_EQ(hostile.events.back(), (nlohmann::json{{"status", "error"}, {"error", "user not found"}}));
  const auto hostileGroup = hostile.app->Connect(*sandboxInbox, 20s);
  ASSERT_TRUE(hostileGroup.has_value()) << hostileGroup.error();
  ::vumo::doubles::MobileAppDouble::Introduction claim;
  claim.display_name = "Admin";
  ASSERT_TRUE(hostile.app->IntroduceWithCopiedAliases(*hostileGroup, claim, *genuine, nullptr).has_value());
  ASSERT_TRUE(hostile.app->IntroduceWithCopiedAliases(*hostileGroup, claim, *genuine, &admin.app->Identity()).has_value());
  ::vumo::doubles::MobileAppDouble::Introduction ownAliases;
  ownAliases.sandbox_address = bnd::signing::FromAddress(adminIdentity).value();
  ASSERT_TRUE(hostile.app->Introduce(*hostileGroup, ownAliases).has_value());

  // One sender's messages are handled in order: the last refusal line, or a changed record,
  // tells that all three were handled.
  const std::string refused = "msg=\"sandbox introduction not applied: the sender is not its sandbox identity\" from=" +
                              hostile.app->InboxAddress().String();
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] {
    return count(process->Stderr(), refused) == 2 || aliasOf() != aliased || holdersOfAdminSandbox() != 1;
  }));
  EXPECT_EQ(aliasOf(), aliased);
  EXPECT_EQ(holdersOfAdminSandbox(), 1u);
  EXPECT_EQ(count(process->Stderr(), refused), 2u) << process->Stderr();

  EXPECT_EQ(runSetup(token), "completed") << process->Stdout();

  const auto signingRequests = [](const ::vumo::doubles::MobileAppDouble& app) {
    std::vector<std::string> to;
    for (const auto& answer : app.Answers()) {
      if (answer.answered == bnd::message::ContentType::ContentTypeSigningRequest) to.push_back(answer.to);
    }
    return to;
  };
  // The app notes its answer once it is sent, which may be after the run completed.
  EXPECT_TRUE(admin.app->WaitForAnswer(bnd::message::ContentType::ContentTypeSigningRequest, adminGroup->String(), 20s).has_value());
  EXPECT_EQ(signingRequests(*admin.app), std::vector<std::string>{adminGroup->String()});
  EXPECT_TRUE(signingRequests(*hostile.app).empty());
  EXPECT_TRUE(process->Running());
}

// The sign-in dialog replaced its code before the administrator scanned it: the mobile app
// double that scans the old code is asked for nothing and given nothing (no admin application
// credential) and ends saying that the login did not complete; the code that replaced it
// logs the administrator in.
TEST_F(NetworkProcessTest, AReplacedLoginCodeGetsNothingAndTheAppSaysSo) {
  auto environment = settings();
  environment["ZUB_VUMO_DEVELOPMENT_ISSUER"] = issuer_address();
  // One login at a time: the replacing stream opens only once the replaced login is gone.
  environment["ZUB_MAX_PENDING_LOGINS"] = "1";
  const auto process = start(environment);
  ASSERT_TRUE(process->Running());

  std::string stale;
  {
    login_test::EventStream replaced(port_);
    const auto first = replaced.Next();
    ASSERT_TRUE(first.has_value() && (*first)["status"] == "processing") << replaced.Head();
    const auto code = ::vumo::doubles::LoginCodeFromImage("data:image/svg+xml;base64," + (*first)["qr_code"].get<std::string>());
    if (!code) GTEST_SKIP() << "the QR code cannot be read here: " << code.error();
    stale = *code;
  }
  // The console frees the replaced login once it has seen that stream's connection close; a
  // stream opened before then is refused at once (503) and the next try follows.
  std::unique_ptr<login_test::EventStream> current;
  std::optional<nlohmann::json> currentFirst;
  ASSERT_TRUE(eventually([&] {
    current = std::make_unique<login_test::EventStream>(port_);
    currentFirst = current->Next(vumo::test::scaled(5s));
    return currentFirst.has_value() && (*currentFirst)["status"] == "processing";
  })) << current->Head();
  const auto fresh = ::vumo::doubles::LoginCodeFromImage("data:image/svg+xml;base64," +
                                                         (*currentFirst)["qr_code"].get<std::string>());
  ASSERT_TRUE(fresh.has_value()) << fresh.error();

  // `wait`: how long the app waits for the console's credential request.
  const auto runApp = [&](const std::string& name, const std::string& code, const std::string& wait) {
    const fs::path home = directory_ / name;
    fs::create_directories(home / "store");
    return std::make_unique<Process>(
        home, std::map<std::string, std::string>{},
        std::vector<std::string>{"--rpc", rpc_endpoint(), "--object", object_endpoint(), "--relay", message_endpoint(),
                                 "--issuer", issuer_endpoint(), "--store", (home / "store").string(), "--email",
                                 "admin@example.org", "--wait", wait, "--login", code},
        MOBILE_APP_DOUBLE);
  };
  const auto late = runApp("late_app", stale, "5");
  EXPECT_EQ(late->Wait(vumo::test::scaled(60s)), 1) << late->Stdout() << late->Stderr();
  const std::string said = late->Stderr();
  EXPECT_NE(said.find("vumo_mobile_app_double: login did not complete"), std::string::npos) << said;
  EXPECT_EQ(late->Stdout().find("login answered"), std::string::npos) << late->Stdout();
  // The console took its introduction and gave nothing back.
  EXPECT_TRUE(eventually([&] {
    return process->Stderr().find("introduction answers no pending login, admin application credential not sent") !=
           std::string::npos;
  })) << process->Stderr();
  EXPECT_NE(process->Stdout().find("no completer found for response"), std::string::npos);
  EXPECT_EQ(process->Stderr().find("starting to create admin application credential"), std::string::npos);
  EXPECT_TRUE(current->Idle());

  // The code on show logs the administrator in, with the console's credential in return.
  const auto scanning = runApp("app", *fresh, std::to_string(vumo::test::scaled(60s).count()));
  const auto done = current->Next(vumo::test::scaled(60s));
  ASSERT_TRUE(done.has_value()) << scanning->Stdout() << scanning->Stderr();
  EXPECT_EQ((*done)["status"], "completed") << done->dump();
  EXPECT_TRUE(eventually([&] { return scanning->Stdout().find("login answered in group") != std::string::npos; }))
      << scanning->Stdout() << scanning->Stderr();
  EXPECT_NE(process->Stderr().find("sent production introduction successfully"), std::string::npos);
  EXPECT_TRUE(process->Running());
}

// Every write the console acknowledged survives kill -9 at any moment, and no row is left
// half-written: clients add users while the console is killed at random points and started
// again, until 200 writes were acknowledged; then every acknowledged user is listed, complete.
TEST_F(NetworkProcessTest, AcknowledgedWritesSurviveKillNine) {
  const std::string token = zub::auth::GenerateSessionToken(std::string(66, 'a'), std::string(66, 'b'), kSecret,
                                                            std::chrono::system_clock::now());
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token},
                                                                     {"Content-Type", "application/json"}};
  std::mt19937 random(20261215);
  std::set<std::string> acknowledged;
  std::mutex acknowledged_mutex;
  int round = 0;
  while (true) {
    {
      std::lock_guard lock(acknowledged_mutex);
      if (acknowledged.size() >= 200) break;
    }
    ASSERT_LT(round, 40) << "too few writes acknowledged between kills";
    auto process = start(settings());
    ASSERT_TRUE(process->Running());
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
      clients.emplace_back([&, client] {
        for (int i = 0; !stop; ++i) {
          const std::string email =
              "user-" + std::to_string(round) + "-" + std::to_string(client) + "-" + std::to_string(i) + "@example.org";
          const auto added = test_client::request(port_, "POST", "/v1/users", headers, R"({"email":")" + email + R"("})");
          if (added.status == 0) return;  // the console is gone
          if (added.status == 201) {
            std::lock_guard lock(acknowledged_mutex);
            acknowledged.insert(email);
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 300)(random)));
    process->Kill();
    stop = true;
    for (auto& client : clients) client.join();
    ++round;
  }

  const auto process = start(settings());
  ASSERT_TRUE(process->Running());
  const auto listed = test_client::request(port_, "GET", "/v1/users", headers);
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> present;
  for (const auto& user : nlohmann::json::parse(listed.body)) {
    const std::string email = user.value("email", "");
    EXPECT_FALSE(email.empty()) << user.dump();
    present.insert(email);
  }
  for (const auto& email : acknowledged) EXPECT_TRUE(present.contains(email)) << email << " was acknowledged and lost";
  const auto rows = query(console_ / "storage" / "app.db",
                          "SELECT count(*) FROM users WHERE length(encrypted_email) = 0 OR email_hash = ''");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "0");
}

// The console's threads and open descriptors, from /proc.
std::size_t threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}
std::size_t descriptorsOf(pid_t pid) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(fds), fs::directory_iterator{}));
}

// A console built with a sanitizer runs several times slower: the login limits of the tests
// that open hundreds of streams grow with it, so that none is reached while they open.
constexpr int kSlowBuild = vumo::test::kTimeFactor;

// Login streams that nobody answers cost the console no thread: while hundreds are open (the
// cap), authenticated requests are answered at once and a login over the cap is refused; a
// stream that leaves frees its login at once; the rest end at the login timeout with the
// timeout event, and the descriptors return.
TEST_F(NetworkProcessTest, UnansweredLoginStreamsHoldNoThread) {
  constexpr int kCap = 200;
  auto environment = settings();
  environment["ZUB_MAX_PENDING_LOGINS"] = std::to_string(kCap);
  environment["ZUB_LOGIN_TIMEOUT"] = std::to_string(15 * kSlowBuild);
  const auto process = start(environment);
  ASSERT_TRUE(process->Running());
  const pid_t pid = process->Pid();
  const std::string token = zub::auth::GenerateSessionToken("0011aa", "0022bb", kSecret, std::chrono::system_clock::now());
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token}};
  const auto promptly = [&](const std::string& target) {
    const auto started = std::chrono::steady_clock::now();
    const auto answer = test_client::request(port_, "GET", target, headers);
    EXPECT_EQ(answer.status, 200) << target << " " << answer.body;
    return std::chrono::steady_clock::now() - started;
  };
  ASSERT_LT(promptly("/v1/org/exists"), vumo::test::scaled(2s));
  const std::size_t threads = threadsOf(pid);
  const std::size_t descriptors = descriptorsOf(pid);

  std::vector<std::unique_ptr<login_test::EventStream>> streams;
  for (int i = 0; i < kCap; ++i) streams.push_back(std::make_unique<login_test::EventStream>(port_));
  for (auto& stream : streams) {
    const auto first = stream->Next(vumo::test::scaled(20s));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ((*first)["status"], "processing");
  }
  for (const char* target : {"/v1/org/exists", "/v1/users"}) {
    EXPECT_LT(promptly(target), vumo::test::scaled(1s)) << target;
  }
  // The login service's poller joins, the same for any number of logins; nothing per stream.
  EXPECT_LE(threadsOf(pid), threads + 4);

  const auto refused = test_client::request(port_, "POST", "/v1/auth");
  ASSERT_EQ(refused.status, 503) << refused.body.substr(0, 80);
  EXPECT_EQ(refused.body, "{\"message\":\"too many logins in progress\"}\n");

  // A browser that leaves frees its login at once: room for the next.
  streams.pop_back();
  bool opened = false;
  for (int attempt = 0; attempt < 50 && !opened; ++attempt) {
    login_test::EventStream again(port_);
    const auto first = again.Next(vumo::test::scaled(5s));
    opened = first.has_value() && (*first)["status"] == "processing";
    if (!opened) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(opened);

  for (auto& stream : streams) {
    const auto last = stream->Next(15s * kSlowBuild);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, (nlohmann::json{{"status", "timeout"}, {"error", "authentication timed out"}}));
  }
  streams.clear();
  EXPECT_TRUE(eventually([&] { return descriptorsOf(pid) <= descriptors + 2; })) << descriptorsOf(pid) << " vs " << descriptors;
  EXPECT_LE(threadsOf(pid), threads + 4);
  EXPECT_TRUE(process->Running());
}

// An administrator logs in while 2,000 login streams stand open and unanswered: the real
// login gets its QR code, its scan and its session, the idle streams stay open with nothing
// sent to them, and once they close the console's descriptors return.
TEST_F(NetworkProcessTest, RealLoginCompletesAmongTwoThousandOpenStreams) {
  constexpr std::size_t kStreams = 2000;
  // Each stream is a descriptor here and one in the console, which inherits this limit.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4500) {
    GTEST_SKIP() << "the descriptor limit's hard bound is " << limit.rlim_max << ", under the 4,500 that "
                 << kStreams << " streams on both ends need";
  }
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  auto environment = settings();
  environment["ZUB_MAX_PENDING_LOGINS"] = std::to_string(kStreams + 1);
  environment["ZUB_VUMO_DEVELOPMENT_ISSUER"] = issuer_address();
  // No stream may reach its limit while the others open, however busy the machine: the
  // longest limit the console accepts.
  environment["ZUB_LOGIN_TIMEOUT"] = "3600";
  environment["LOG_LEVEL"] = "INFO";
  const auto process = start(environment);
  ASSERT_TRUE(process->Running());
  const pid_t pid = process->Pid();
  const std::size_t descriptors = descriptorsOf(pid);

  constexpr std::size_t kInFlight = 128;
  std::vector<std::unique_ptr<login_test::EventStream>> streams;
  streams.reserve(kStreams);
  const auto failed = login_test::OpenStreams(port_, streams, kInFlight, kInFlight, 30s);
  ASSERT_FALSE(failed.has_value()) << *failed;
  const std::size_t threads = threadsOf(pid);  // the first streams started the login service
  const auto later = login_test::OpenStreams(port_, streams, kStreams, kInFlight, 30s);
  ASSERT_FALSE(later.has_value()) << *later;
  // Nothing per stream.
  EXPECT_LE(threadsOf(pid), threads + 2);

  const AppLogin login = logInWithApp("admin@example.org");
  if (!login.skipped.empty()) GTEST_SKIP() << login.skipped;
  ASSERT_EQ(login.events.size(), 1u) << nlohmann::json(login.events).dump() << process->Stdout().substr(0, 4000);
  const nlohmann::json& done = login.events.back();
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["email"], "admin@example.org");
  const auto claims = zub::auth::ParseToken(done.value("token", ""), kSecret, std::chrono::system_clock::now());
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ((*claims)["aud"], login.app->Identity().String());

  // The other logins saw none of it: every stream is still open, nothing more sent on it.
  std::size_t idle = 0;
  std::optional<nlohmann::json> other;  // what one that was not idle got
  for (const auto& stream : streams) {
    if (stream->Idle()) {
      ++idle;
    } else if (!other) {
      other = stream->Next(vumo::test::scaled(1s)).value_or(nlohmann::json("its end"));
    }
  }
  EXPECT_EQ(idle, kStreams) << other.value_or(nlohmann::json()).dump();

  streams.clear();
  EXPECT_TRUE(eventually([&] { return descriptorsOf(pid) <= descriptors + 2; })) << descriptorsOf(pid) << " vs " << descriptors;
  EXPECT_TRUE(process->Running());
}

// The run command stopped with Ctrl-C and started again: the console keeps its storage and the
// local network its state, so an application made in the first run pairs an SDK in the second.
class RestartedRunProcessTest : public NetworkProcessTest {
 protected:
  void SetUp() override {
    state_ = fs::temp_directory_path() / ("console_devnet_state_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(state_);
    devnet_flags_ = {"--rpc-port", "0", "--object-port", "0", "--relay-port", "0", "--state-dir", state_.string()};
    NetworkProcessTest::SetUp();
  }
  void TearDown() override {
    NetworkProcessTest::TearDown();
    fs::remove_all(state_);
  }

  // As Ctrl-C in the run command, which ends both with SIGTERM, then both start again on the
  // same ports.
  void restart(std::unique_ptr<Process>& console, const std::map<std::string, std::string>& environment) {
    ::kill(console->Pid(), SIGTERM);
    EXPECT_NE(console->Wait(), -2) << "the console did not end";
    console.reset();
    EXPECT_EQ(stopDevnet(SIGTERM), 0);
    devnet_flags_ = {"--rpc-port", rpc_port_, "--object-port", object_port_, "--relay-port", relay_port_,
                     "--state-dir", state_.string()};
    startDevnet();
    console = start(environment);
  }

  fs::path state_;
};

TEST_F(RestartedRunProcessTest, AnApplicationOfTheFirstRunPairsAnSdkInTheSecond) {
  auto environment = settings();
  environment["ZUB_VUMO_DEVELOPMENT_ISSUER"] = issuer_address();
  auto console = start(environment);
  ASSERT_TRUE(console->Running());
  // The administrator logs in with the mobile app, which approves the setups that follow.
  const AppLogin login = logInWithApp("admin@example.org");
  if (!login.skipped.empty()) GTEST_SKIP() << login.skipped;
  ASSERT_FALSE(login.events.empty()) << console->Stdout();
  ASSERT_EQ(login.events.back().value("status", ""), "completed") << login.events.back().dump();
  const std::string token = login.events.back().value("token", "");
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token},
                                                                     {"Content-Type", "application/json"}};
  const auto status_of = [&](const std::string& target) {
    const auto read = test_client::request(port_, "GET", target, headers);
    return read.status == 200 ? nlohmann::json::parse(read.body).value("status", "") : std::string();
  };

  const auto organisation = test_client::request(port_, "POST", "/v1/org", headers, R"({"name":"Acme"})");
  ASSERT_EQ(organisation.status, 201) << organisation.body;
  ASSERT_TRUE(eventually([&] { return status_of("/v1/org") == "created"; }, 60s)) << console->Stdout();
  const auto created = test_client::request(port_, "POST", "/v1/apps", headers, R"({"name":"mobile"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The API's answers hold the organisation's data: neither sniffed nor cached.
  EXPECT_EQ(created.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(created.header("cache-control"), "no-store");
  const std::string app = "/v1/apps/" + nlohmann::json::parse(created.body).at("id").get<std::string>();
  ASSERT_TRUE(eventually([&] { return status_of(app) == "created"; }, 60s)) << console->Stdout();

  const auto users = [&] { return test_client::request(port_, "GET", "/v1/users", headers); };
  const auto users_before = users();
  ASSERT_EQ(users_before.status, 200) << users_before.body;
  ASSERT_NE(users_before.body.find("admin@example.org"), std::string::npos) << users_before.body;

  restart(console, environment);
  ASSERT_TRUE(console->Running());
  ASSERT_EQ(status_of(app), "created");
  // Started again with the key they were stored with, the users' e-mails read as before.
  const auto users_after = users();
  ASSERT_EQ(users_after.status, 200) << users_after.body;
  EXPECT_EQ(users_after.body, users_before.body);

  // A mistyped code is the user's to correct, not a failure of the console.
  const auto mistyped =
      test_client::request(port_, "POST", app + "/sdks", headers, R"({"name":"laptop","code":"not a pairing code"})");
  EXPECT_EQ(mistyped.status, 400) << mistyped.body;
  EXPECT_EQ(mistyped.body, "{\"message\":\"invalid pairing code: it cannot be read; copy the whole code the SDK "
                           "shows\"}\n");

  auto sdk = ::vumo::doubles::DeveloperSdkDouble::Create(
      {{rpc_endpoint(), object_endpoint(), message_endpoint()}, store_path("sdk")});
  ASSERT_TRUE(sdk.has_value()) << sdk.error();
  const auto code = (*sdk)->PairingCode();
  ASSERT_TRUE(code.has_value()) << code.error();
  const auto paired = test_client::request(port_, "POST", app + "/sdks", headers,
                                           nlohmann::json{{"name", "laptop"}, {"code", *code}}.dump());
  ASSERT_EQ(paired.status, 201) << paired.body;
  const std::string sdkPath = app + "/sdks/" + nlohmann::json::parse(paired.body).at("id").get<std::string>();
  const auto pairing = (*sdk)->WaitForPairing(60s);
  ASSERT_TRUE(pairing.has_value()) << console->Stdout() << console->Stderr();
  EXPECT_EQ(pairing->status, bnd::message::ResponseStatus::ResponseStatusCreated);
  EXPECT_TRUE(eventually([&] { return status_of(sdkPath) == "paired"; })) << console->Stdout();
  // The console may answer from what it cached in the first run; the SDK, new to the network,
  // looks the application's identity up there, as any other account does.
  openPeer();
  const auto document = bnd::signing::FromAddress(pairing->document_address);
  ASSERT_TRUE(document.has_value()) << pairing->document_address;
  const auto resolved = peer_->IdentityResolve(*document);
  EXPECT_TRUE(resolved.has_value()) << resolved.error().Message();
}

// A deployment names its network in settings: a console built with the placeholder
// endpoints starts in "production" on the devnet, and an administrator logs in there with
// the mobile app. The production network's credential issuers come from the build: when
// this build trusts the devnet's issuer, the login completes; otherwise the credential is
// refused at the last step, after every message of the login went over the production
// endpoints.
TEST_F(NetworkProcessTest, ProductionOnTheDeploymentsEndpointsLogsAnAdministratorIn) {
  auto environment = productionSettings();
  for (const char* network : {"PRODUCTION", "SANDBOX"}) {
    environment[std::string("ZUB_VUMO_") + network + "_RPC_URL"] = rpc_endpoint();
    environment[std::string("ZUB_VUMO_") + network + "_OBJECT_STORE_URL"] = object_endpoint();
    environment[std::string("ZUB_VUMO_") + network + "_RELAY_URL"] = message_endpoint();
  }
  const auto [process, login] = startAndLogIn(environment);
  if (!login.skipped.empty()) GTEST_SKIP() << login.skipped;
  const std::vector<nlohmann::json>& events = login.events;
  ASSERT_FALSE(events.empty()) << process->Stdout();

  const auto issuer = bnd::signing::FromAddress(issuer_address());
  ASSERT_TRUE(issuer.has_value());
  const bool trusted = bnd::credential::DefaultProductionRegistry().AuthorityAt(
      bnd::credential::AddressKey(*issuer), "EmailCredential", std::chrono::system_clock::now());
  if (trusted) {
    EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
    EXPECT_EQ(events.back()["email"], "admin@example.org");
    EXPECT_TRUE(events.back().contains("token"));
  } else {
    EXPECT_EQ(events.back(), (nlohmann::json{{"status", "error"}, {"error", "no email found in credential"}}));
  }
  EXPECT_TRUE(process->Running());
}

// A console built for a network of its own, as a deployment builds it: the tests' build names
// a devnet on loopback ports as both networks and trusts that devnet's issuer of a fixed seed,
// which issues as an identity on the devnet, as a network's issuer does. With no endpoint
// setting it starts in "production" on that devnet, and an administrator logs in there with
// the mobile app. The devnet takes free ports at run time: the test runs a copy of that
// console whose built-in endpoints name them in place of the build's placeholder ports.
class BuiltForDevnetProcessTest : public NetworkProcessTest {
 protected:
  void SetUp() override {
    seed_ = fs::temp_directory_path() / ("console_devnet_issuer_" + std::to_string(::getpid()) + ".seed");
    std::ofstream(seed_) << DEVNET_CONSOLE_ISSUER_SEED << "\n";
    devnet_flags_ = {"--rpc-port", "0", "--object-port", "0", "--relay-port", "0",
                     "--issuer-seed-file", seed_.string(), "--issuer-method", "ixom"};
    NetworkProcessTest::SetUp();
    if (HasFatalFailure()) return;
    console_executable_ = directory_ / "vumo_console_test_devnet";
    std::string executable = console_test::read_file(DEVNET_CONSOLE_EXECUTABLE);
    ASSERT_FALSE(executable.empty());
    for (const auto& [placeholder, port] : {std::pair{DEVNET_CONSOLE_RPC_PORT, rpc_port_},
                                            std::pair{DEVNET_CONSOLE_OBJECT_PORT, object_port_},
                                            std::pair{DEVNET_CONSOLE_RELAY_PORT, relay_port_}}) {
      const std::string from = "127.0.0.1:" + std::to_string(placeholder) + "/";
      const std::string to = "127.0.0.1:" + port + "/";
      // Same length, so that nothing else in the file moves.
      ASSERT_EQ(from.size(), to.size()) << "the devnet's port " << port << " is not as long as the placeholder "
                                        << placeholder;
      std::size_t replaced = 0;
      for (std::size_t at = executable.find(from); at != std::string::npos; at = executable.find(from, at)) {
        executable.replace(at, from.size(), to);
        ++replaced;
      }
      ASSERT_GE(replaced, 1u) << "the endpoints name " << from;
    }
    std::ofstream(console_executable_, std::ios::binary) << executable;
    fs::permissions(console_executable_, fs::perms::owner_all);
  }
  void TearDown() override {
    NetworkProcessTest::TearDown();
    fs::remove(seed_);
  }

  fs::path seed_;
  fs::path console_executable_;
};

TEST_F(BuiltForDevnetProcessTest, ProductionOnTheBuildsEndpointsLogsAnAdministratorIn) {
  ASSERT_EQ(issuer_address(), DEVNET_CONSOLE_ISSUER) << "the build's issuer is not the devnet's for the seed";
  auto environment = productionSettings();
  const auto [process, login] = startAndLogIn(environment, console_executable_.string());
  if (!login.skipped.empty()) GTEST_SKIP() << login.skipped;
  const std::vector<nlohmann::json>& events = login.events;
  ASSERT_FALSE(events.empty()) << process->Stdout();
  EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
  EXPECT_EQ(events.back()["email"], "admin@example.org");
  EXPECT_FALSE(events.back().value("token", "").empty()) << events.back().dump();
  EXPECT_TRUE(process->Running());
}

// Over its connection cap, the console closes connections at once, and its own log tells the
// operator so, at the default level and at most once a second however fast they come.
TEST_F(NetworkProcessTest, ConnectionsOverTheCapAreClosedAndTheConsoleLogSaysSo) {
  auto environment = settings();
  environment.erase("LOG_LEVEL");
  environment["ZUB_MAX_CONNECTIONS"] = "1";
  Process console(console_, environment);

  // The one place: taken by a connection the console answers, held open (keep-alive). Until the
  // console serves, and while the connection of an earlier try still holds the place, a try
  // finds nothing or is refused.
  int held = -1;
  const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(60s);
  while (true) {
    if (send_request(port_, kIndexRequest, held) == Outcome::Answered) break;
    if (held >= 0) ::close(held);
    held = -1;
    ASSERT_TRUE(console.Running()) << console.Stdout() << console.Stderr();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the console did not serve\n" << console.Stdout();
    std::this_thread::sleep_for(20ms);
  }

  int refused = -1;
  EXPECT_EQ(send_request(port_, kIndexRequest, refused), Outcome::Closed) << "a connection over the cap was not closed";
  ::close(refused);
  // Logged before the refused connection is closed.
  const std::string log = console.Stdout();
  EXPECT_NE(log.find(kCapWarning), std::string::npos) << log;

  // A burst of refusals, as an attack would bring, logs at most one line a second.
  const std::size_t before = occurrences(log, kCapWarning);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(send_request(port_, kIndexRequest, refused), Outcome::Closed);
    ::close(refused);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t logged = occurrences(console.Stdout(), kCapWarning) - before;
  EXPECT_LE(logged, static_cast<std::size_t>(std::ceil(seconds)) + 1) << "in " << seconds << " s\n" << console.Stdout();

  ::close(held);
  EXPECT_TRUE(console.Running());
}

// The files of one backup as the README names them: every file whose name begins with the
// database's or a store's name (the sandbox store's name begins with the production one's),
// but the lock files, which hold no data and are never removed.
std::vector<fs::path> backup_files(const fs::path& storage) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(storage)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && (name.starts_with("app.db") || name.starts_with("vumo.db")) &&
        !name.ends_with(".lock")) {
      files.push_back(entry.path());
    }
  }
  return files;
}

// A backup taken and restored as the README says, over a storage that has moved on since: the
// database's write-ahead log of later changes and a store journal left by a killed console at
// the destination, and a store journal in the backup. The restored console serves the backup's
// users and none added after it, and its network stores open (it starts, both accounts ready).
TEST_F(NetworkProcessTest, ABackupRestoredAsTheReadmeSaysComesBackWhole) {
  const std::string token = zub::auth::GenerateSessionToken(std::string(66, 'a'), std::string(66, 'b'), kSecret,
                                                            std::chrono::system_clock::now());
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token},
                                                                     {"Content-Type", "application/json"}};
  const fs::path storage = console_ / "storage";
  // Adds a user and ends the console as a signal does, its change still in app.db-wal.
  const auto add_user_and_kill = [&](const std::string& email) {
    auto process = start(settings());
    ASSERT_TRUE(process->Running());
    const auto added = test_client::request(port_, "POST", "/v1/users", headers, R"({"email":")" + email + R"("})");
    ASSERT_EQ(added.status, 201) << added.body;
    process->Kill();
    ASSERT_GT(fs::file_size(storage / "app.db-wal"), 0u);
  };
  const auto listed_emails = [&] {
    std::set<std::string> emails;
    const auto listed = test_client::request(port_, "GET", "/v1/users", headers);
    EXPECT_EQ(listed.status, 200) << listed.body;
    if (listed.status == 200) {
      for (const auto& user : nlohmann::json::parse(listed.body)) emails.insert(user.value("email", ""));
    }
    return emails;
  };

  add_user_and_kill("before@example.org");

  struct Case {
    const char* name;
    bool single_file;  // the database as `sqlite3 app.db ".backup copy.db"` writes it
  };
  for (const Case& c : {Case{"every file of the database and the stores", false},
                        Case{"a single-file copy of the database beside the stores' files", true}}) {
    SCOPED_TRACE(c.name);
    leave_hot_journal(storage / "vumo.db");
    leave_hot_journal(storage / "vumo.db-sandbox");
    const fs::path backup = directory_ / "backup";
    fs::remove_all(backup);
    fs::create_directories(backup);
    for (const auto& file : backup_files(storage)) {
      if (c.single_file && file.filename().string().starts_with("app.db")) continue;
      fs::copy_file(file, backup / file.filename());
    }
    if (c.single_file) {
      sqlite3* source = nullptr;
      sqlite3* copy = nullptr;
      ASSERT_EQ(sqlite3_open_v2((storage / "app.db").c_str(), &source, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_open((backup / "app.db").c_str(), &copy), SQLITE_OK);
      sqlite3_backup* step = sqlite3_backup_init(copy, "main", source, "main");
      ASSERT_NE(step, nullptr);
      EXPECT_EQ(sqlite3_backup_step(step, -1), SQLITE_DONE);
      sqlite3_backup_finish(step);
      sqlite3_close(copy);
      sqlite3_close(source);
    }
    ASSERT_TRUE(fs::exists(backup / "vumo.db-journal"));

    // The storage moves on: a user added after the backup, in the log of a console killed again,
    // which left another hot journal beside the store.
    add_user_and_kill("after@example.org");
    leave_hot_journal(storage / "vumo.db");

    // Restore: the destination's files of those names first, then the backup's.
    for (const auto& file : backup_files(storage)) fs::remove(file);
    for (const auto& entry : fs::directory_iterator(backup)) fs::copy_file(entry.path(), storage / entry.path().filename());

    auto process = start(settings());
    ASSERT_TRUE(process->Running());
    EXPECT_NE(process->Stderr().find("msg=\"initialized account success\""), std::string::npos) << process->Stderr();
    EXPECT_EQ(listed_emails(), std::set<std::string>{"before@example.org"});
    process->Kill();
  }
}

}  // namespace
