// The devnet executable as the loopback environments use it: started with ephemeral ports,
// it reports them on its first line, serves the SDK's clients and stops on SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "../../../sdk/core/tests/account/sanitizer_log.hpp"
#include "../../../sdk/core/tests/transport/test_ca.hpp"
#include <grpcpp/grpcpp.h>
#include <sqlcipher4/sqlite3.h>

#include "crypto/object_encryption.hpp"
#include "internal/proto/admin.grpc.pb.h"
#include "crypto/primitives.hpp"
#include "encoding/hex.hpp"
#include "keypair/keypair.hpp"
#include "transport/object/object_store.hpp"
#include "transport/rpc/rpc.hpp"

// POSIX leaves declaring this to the program. DevnetProcess copies it into the environment of each
// child.
extern char** environ;

namespace {

using namespace vumo::core;

// One devnet process of this test, ended by its own pid. Its sanitizer reports go to files of
// its own (sanitizer_log.hpp), read once it has ended: one that a test kills, or whose error
// status it expects, does not tell of them by its exit status.
class DevnetProcess {
 public:
  // Starts the process at once with its standard output on a pipe. The log directory is named by
  // this test's pid and a counter, so two processes of one test, or two tests running side by
  // side, do not share it.
  explicit DevnetProcess(std::vector<std::string> args)
      : logs_(std::filesystem::temp_directory_path() /
              ("vumo_devnet_process_" + std::to_string(::getpid()) + "_" + std::to_string(next_logs_++))) {
    // An earlier run may have had the same pid and left its files behind.
    std::filesystem::remove_all(logs_);
    std::filesystem::create_directories(logs_);
    args.insert(args.begin(), VUMO_DEVNET);
    // Points into the strings of `args`, so the program name is inserted before this and the
    // vector stays unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = vumo::testing::sanitizer_log_environment((logs_ / "sanitizer").string());
    for (char** variable = environ; *variable != nullptr; ++variable) {
      // Inherited sanitizer options are left out so that they do not compete with the ones that
      // send reports to logs_.
      if (!vumo::testing::is_sanitizer_options_entry(*variable)) variables.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child has no use for the reading end.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Read with its logs: an undefined-behaviour report may go to standard error alone.
    const std::string errors = vumo::testing::sanitizer_stderr_path(logs_ / "sanitizer").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    EXPECT_EQ(::posix_spawn(&pid_, VUMO_DEVNET, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's copy of the writing end is closed by now; otherwise first_line() would wait for
    // ever on a child that ended without printing. The stream takes over the descriptor, and
    // fclose closes it.
    output_ = ::fdopen(out[0], "r");
  }
  ~DevnetProcess() {
    // Stops only a process that was started and not yet waited for: kill with -1 would reach every
    // process it may signal, and a pid already waited for may belong to another.
    if (pid_ > 0 && status_ < 0) stop();
    if (output_ != nullptr) std::fclose(output_);
    // Read after the process has ended, when its reports are complete.
    const std::string reports = vumo::testing::sanitizer_reports(logs_ / "sanitizer");
    EXPECT_TRUE(reports.empty()) << "the devnet's sanitizer reports:\n" << reports;
    std::filesystem::remove_all(logs_);
  }

  // The first line; empty when the process ended without one.
  std::string first_line() {
    char line[512] = {};
    return std::fgets(line, sizeof line, output_) != nullptr ? std::string(line) : std::string();
  }
  int stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    return wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // As a shell reports it: the exit status itself, or 128 plus the signal, so a SIGKILL (9)
    // gives 137. It is never negative, which lets -1 stand for "not waited for yet".
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  static inline int next_logs_ = 0;
  std::filesystem::path logs_;
  pid_t pid_ = -1;
  int status_ = -1;
  FILE* output_ = nullptr;
};

// A port left at 0 was not in the line; a listening service reports the port it really got, which
// is not 0.
struct Ports {
  std::uint16_t rpc = 0;
  std::uint16_t object = 0;
  std::uint16_t relay = 0;
};

// Each port is searched for by its name, so "rpc=5001 object=5002 relay=5003" gives the same
// result in any order.
Ports ports_of(const std::string& line) {
  std::smatch match;
  Ports ports;
  if (std::regex_search(line, match, std::regex("rpc=([0-9]+)")))
    ports.rpc = static_cast<std::uint16_t>(std::stoi(match[1]));
  if (std::regex_search(line, match, std::regex("object=([0-9]+)"))) {
    ports.object = static_cast<std::uint16_t>(std::stoi(match[1]));
  }
  if (std::regex_search(line, match, std::regex("relay=([0-9]+)")))
    ports.relay = static_cast<std::uint16_t>(std::stoi(match[1]));
  return ports;
}

// The relay's own protocol is tested with its library; here it is enough that it listens.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The system completes a connection to a listening socket by itself, so this needs no answer
  // from the relay.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A new key pair for each call, so every client made with it is an identity the devnet has not
// seen before.
std::shared_ptr<token::Authenticator> authenticator() {
  auto authenticator = std::make_shared<token::Authenticator>();
  authenticator->set_keypair(keypair::SigningKeyPair::generate());
  return authenticator;
}

// An unknown identity is "not found": the rpc service answered. The scanner reads what the
// object store keeps.
void expect_services(const std::string& scheme, const std::string& host, Ports ports,
                     std::optional<std::string> roots = std::nullopt) {
  // Without roots the options stay as they are by default, which is what the plain http test uses.
  transport::rpc::Options rpc_options;
  rpc_options.root_certificates = roots;
  auto rpc = transport::rpc::Rpc::connect(scheme + "://" + host + ":" + std::to_string(ports.rpc) + "/",
                                          authenticator(), rpc_options);
  ASSERT_TRUE(rpc.has_value()) << rpc.error().name();
  // Each answer is handed over to this thread and read here.
  std::promise<transport::rpc::Answer<std::vector<transport::rpc::Bytes>>> resolved;
  (*rpc)->identity_resolve(keypair::SigningKeyPair::generate().public_key, 0,
                           [&](auto answer) { resolved.set_value(std::move(answer)); });
  // Waiting here also keeps `resolved` alive until the callback, which refers to it, has
  // delivered.
  auto result = resolved.get_future().get().read();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SdkErrorKind::RpcNotFound);

  transport::object::Options object_options;
  object_options.root_certificates = roots;
  auto store = transport::object::ObjectStore::create(scheme + "://" + host + ":" + std::to_string(ports.object) + "/",
                                                      authenticator(), object_options);
  ASSERT_TRUE(store.has_value());
  const auto object = crypto::random_bytes(64);
  ASSERT_TRUE(store->upload(object).has_value());
  // The id of an object is the SHA3-256 of its bytes, so the client works it out without being
  // told by the store.
  const auto id = crypto::sha3_256(object);
  auto downloaded = store->download(id);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().name();
  EXPECT_EQ(*downloaded, object);

  // Two lines for the scanner: the first names the document type, the second becomes the only
  // field, ("number", "7").
  const std::string text = "document_type=licence\nnumber=7";
  crypto::aead::Object licence{"text/plain", std::nullopt, {}, std::nullopt,
                               std::vector<std::uint8_t>(text.begin(), text.end())};
  // The scan below needs the id and the key that `licence` carries after encryption.
  auto ciphertext = crypto::aead::encrypt_object(licence);
  ASSERT_TRUE(ciphertext.has_value());
  // What is uploaded is the ciphertext; the scanner fetches it by id and opens it with the key
  // from the request.
  ASSERT_TRUE(store->upload(*ciphertext).has_value());
  std::promise<transport::rpc::Answer<transport::rpc::ScannedDocument>> scanned;
  (*rpc)->document_scan({*licence.id, *licence.key}, [&](auto answer) { scanned.set_value(std::move(answer)); });
  auto document = scanned.get_future().get().read();
  ASSERT_TRUE(document.has_value()) << document.error().name();
  EXPECT_EQ(document->document_type, "licence");
  // The document_type line is not repeated among the fields.
  const std::vector<std::pair<std::string, std::string>> fields{{"number", "7"}};
  EXPECT_EQ(document->fields, fields);
}

TEST(DevnetExecutable, ReportsItsPortsServesAndStopsOnSigterm) {
  // Port 0 lets the system choose, so tests can run side by side; the first line tells which ports
  // they became.
  DevnetProcess devnet({"--rpc-port", "0", "--object-port", "0", "--relay-port", "0"});
  const Ports ports = ports_of(devnet.first_line());
  ASSERT_NE(ports.rpc, 0);
  ASSERT_NE(ports.object, 0);
  ASSERT_NE(ports.relay, 0);
  EXPECT_TRUE(accepts_connections(ports.relay));
  expect_services("http", "127.0.0.1", ports);
  // 0 means it handled the signal and left by itself; ended by the signal it would be 128 + 15 =
  // 143.
  EXPECT_EQ(devnet.stop(), 0);
}

TEST(DevnetExecutable, ServesTlsWithTheGivenCertificate) {
  const auto ca = vumo::testing::make_test_ca();
  const auto dir = std::filesystem::temp_directory_path() / ("vumo_devnet_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the devnet starts.
  std::ofstream(dir / "cert.pem") << ca.server_certificate_pem;
  std::ofstream(dir / "key.pem") << ca.server_private_key_pem;
  DevnetProcess devnet({"--rpc-port", "0", "--object-port", "0", "--relay-port", "0", "--tls-cert",
                        (dir / "cert.pem").string(), "--tls-key", (dir / "key.pem").string()});
  const Ports ports = ports_of(devnet.first_line());
  // Only after the first line: by then the certificate and the key have been read.
  std::filesystem::remove_all(dir);
  ASSERT_NE(ports.rpc, 0);
  // The test's own CA is in no system store, so both clients are given its certificate as their
  // root.
  expect_services("https", "localhost", ports, ca.ca_certificate_pem);
  EXPECT_EQ(devnet.stop(), 0);
}

TEST(DevnetExecutable, NamesItsCredentialIssuerFreshOrFromTheSeedFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("vumo_devnet_seed_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // 64 hex digits 7 are 32 bytes of 0x77, the seed `expected` is made from below. The newline at
  // the end must not count as part of it.
  std::ofstream(dir / "issuer.seed") << std::string(64, '7') << "\n";
  // Valid hex, but only 2 bytes long.
  std::ofstream(dir / "short.seed") << "00ff\n";
  const auto expected = keypair::SigningKeyPair::from_seed(
      std::span<const std::uint8_t, 32>(std::vector<std::uint8_t>(32, 0x77).data(), 32));
  // Runs one devnet from start to stop and returns the issuer key it printed.
  auto issuer_of = [](std::vector<std::string> args) {
    for (const char* port : {"--rpc-port", "--object-port", "--relay-port"}) args.insert(args.end(), {port, "0"});
    DevnetProcess devnet(args);
    const std::string line = devnet.first_line();
    std::smatch found;
    // 66 hex digits are a 33-byte public key. The pattern ends right after it, so it also shows
    // that no admin port is reported when none was asked for.
    EXPECT_TRUE(std::regex_search(line, found, std::regex(R"(rpc=\d+ object=\d+ relay=\d+ issuer=([0-9a-f]{66})\n$)")))
        << line;
    EXPECT_EQ(devnet.stop(), 0);
    // Empty when the line did not match, so that the comparisons fail instead of reading a group
    // that is not there.
    return found.size() > 1 ? found[1].str() : std::string();
  };
  EXPECT_EQ(issuer_of({"--issuer-seed-file", (dir / "issuer.seed").string()}), encoding::hex_encode(expected.public_key));
  const std::string fresh = issuer_of({});
  EXPECT_FALSE(fresh.empty());
  // With neither a seed file nor a state directory, each start makes a key of its own.
  EXPECT_NE(fresh, issuer_of({}));

  // A seed that is not 32 bytes, or no file: refused before anything listens.
  for (const auto& [file, status] : {std::pair{dir / "short.seed", 2}, std::pair{dir / "missing.seed", 1}}) {
    // The status tells the two apart: 2 for a file whose content is no seed, 1 for a file that
    // cannot be read.
    DevnetProcess devnet({"--rpc-port", "0", "--issuer-seed-file", file.string()});
    EXPECT_EQ(devnet.first_line(), "");
    EXPECT_EQ(devnet.wait(), status) << file;
  }
  std::filesystem::remove_all(dir);
}

// With a state directory, what it was given survives its end, a kill -9 right after the
// answer included: kept before it is answered, in a file no end can leave half-written.
// Another directory starts empty, and a file that is not its state ends start-up.
TEST(DevnetExecutable, KeepsItsStateInTheStateDirectoryAcrossRestarts) {
  const auto dir = std::filesystem::temp_directory_path() / ("vumo_devnet_state_" + std::to_string(::getpid()));
  // State left by an earlier run with the same pid would make the "empty" start untrue.
  std::filesystem::remove_all(dir);
  const auto devnet_on = [](const std::filesystem::path& state) {
    return std::make_unique<DevnetProcess>(std::vector<std::string>{
        "--rpc-port", "0", "--object-port", "0", "--relay-port", "0", "--state-dir", state.string()});
  };
  // Each call makes a client with a new key, so the object is later downloaded by another identity
  // than the one that uploaded it.
  const auto store_at = [](const Ports& ports) {
    auto store = transport::object::ObjectStore::create("http://127.0.0.1:" + std::to_string(ports.object) + "/",
                                                        authenticator(), {});
    EXPECT_TRUE(store.has_value());
    return std::move(*store);
  };
  const auto object = crypto::random_bytes(100'000);
  const auto id = crypto::sha3_256(object);

  auto devnet = devnet_on(dir / "run");
  ASSERT_TRUE(store_at(ports_of(devnet->first_line())).upload(object).has_value());
  // SIGKILL leaves no time to write anything out, so what the next start finds was in the file
  // before the upload was answered.
  EXPECT_EQ(devnet->stop(SIGKILL), 128 + SIGKILL);
  // The mask leaves out the file type and compares the whole mode: 0600, read and write for the
  // owner and nothing else.
  EXPECT_EQ(std::filesystem::status(dir / "run" / "state.db").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Two restarts on the same directory: the second shows that a normal stop and a load leave the
  // state in place as well.
  for (const int signal : {SIGTERM, SIGINT}) {
    // The assignment starts the new process before the old object is destroyed, so the old one
    // must have been stopped by now; two would otherwise share the state file.
    devnet = devnet_on(dir / "run");
    auto downloaded = store_at(ports_of(devnet->first_line())).download(id);
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().name();
    EXPECT_EQ(*downloaded, object);
    EXPECT_EQ(devnet->stop(signal), 0);
  }

  devnet = devnet_on(dir / "other");
  // Shows that the object came from the state directory and not from anything the processes share.
  EXPECT_FALSE(store_at(ports_of(devnet->first_line())).download(id).has_value());
  EXPECT_EQ(devnet->stop(), 0);

  std::filesystem::create_directories(dir / "broken");
  // 8192 bytes that do not begin with SQLite's header: not empty, so not new, and not a database
  // either.
  std::ofstream(dir / "broken" / "state.db") << std::string(8192, 'x');
  devnet = devnet_on(dir / "broken");
  EXPECT_EQ(devnet->first_line(), "");
  // 1 for a start that failed, where a bad flag gives 2.
  EXPECT_EQ(devnet->wait(), 1);
  std::filesystem::remove_all(dir);
}

// An upload whose object cannot be written to the state file fails, and the object is not
// served as if it were kept; once the file takes writes again, uploads are kept.
TEST(DevnetExecutable, AnUploadItCannotKeepFailsAndIsNotServed) {
  const auto dir = std::filesystem::temp_directory_path() / ("vumo_devnet_unkept_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  DevnetProcess devnet({"--rpc-port", "0", "--object-port", "0", "--relay-port", "0", "--state-dir", dir.string()});
  const Ports ports = ports_of(devnet.first_line());
  ASSERT_NE(ports.object, 0);
  // Changes the state file through a second connection while the devnet has it open, waiting up to
  // 10 seconds for its lock.
  const auto on_file = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "state.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10'000);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  auto store = transport::object::ObjectStore::create("http://127.0.0.1:" + std::to_string(ports.object) + "/",
                                                      authenticator(), {});
  ASSERT_TRUE(store.has_value());

  // From now on each insert into objects fails inside SQLite, as a full disk would make it; reads
  // and the other tables are not touched.
  on_file("CREATE TRIGGER full BEFORE INSERT ON objects BEGIN SELECT RAISE(FAIL, 'disk is full'); END;");
  const auto refused = crypto::random_bytes(1000);
  EXPECT_FALSE(store->upload(refused).has_value());
  // The store must not serve it from memory either, since a restart would lose it.
  EXPECT_FALSE(store->download(crypto::sha3_256(refused)).has_value());

  on_file("DROP TRIGGER full;");
  // The same bytes under the same id: the failed upload must have left nothing that stands in the
  // way.
  EXPECT_TRUE(store->upload(refused).has_value());
  EXPECT_TRUE(store->download(crypto::sha3_256(refused)).has_value());
  EXPECT_EQ(devnet.stop(), 0);
  std::filesystem::remove_all(dir);
}

TEST(DevnetExecutable, RefusesBadFlags) {
  // One bad command line each, for example a port one above the 16-bit maximum of 65535, a
  // certificate without its key, or an empty state directory.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--rpc-port", "65536"}, std::vector<std::string>{"--tls-cert", "only-a-cert.pem"},
        std::vector<std::string>{"--listen", "0.0.0.0"}, std::vector<std::string>{"--issuer-seed", std::string(64, '7')},
        std::vector<std::string>{"--admin-port", "0"}, std::vector<std::string>{"--admin-tls-cert", "cert.pem"},
        std::vector<std::string>{"--issuer-method", "web"}, std::vector<std::string>{"--state-dir", ""}}) {
    DevnetProcess devnet(args);
    EXPECT_EQ(devnet.first_line(), "");
    // The constructor took a copy of the arguments, so args[0] can still name the case that
    // failed.
    EXPECT_EQ(devnet.wait(), 2) << args[0];
  }
}

TEST(DevnetExecutable, StandsInForTheOperatorAdminServiceWhenAsked) {
  const auto ca = vumo::testing::make_test_ca();
  const auto dir = std::filesystem::temp_directory_path() / ("vumo_devnet_admin_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << ca.server_certificate_pem;
  std::ofstream(dir / "key.pem") << ca.server_private_key_pem;
  const std::string key = "operator-key";
  // The signatures below are made without the newline, so the devnet must drop it when it reads
  // the key.
  std::ofstream(dir / "auth.key") << key << "\n";
  DevnetProcess devnet({"--rpc-port", "0", "--object-port", "0", "--relay-port", "0", "--admin-port", "0",
                        "--admin-tls-cert", (dir / "cert.pem").string(), "--admin-tls-key", (dir / "key.pem").string(),
                        "--admin-auth-key-file", (dir / "auth.key").string()});
  const std::string line = devnet.first_line();
  std::filesystem::remove_all(dir);
  std::smatch found;
  // The admin port comes last in the line, after the issuer, and only when the service was asked
  // for.
  ASSERT_TRUE(std::regex_search(line, found, std::regex(R"(issuer=[0-9a-f]{66} admin=(\d+)\n$)"))) << line;

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca.ca_certificate_pem;
  admin::Admin::Stub stub(grpc::CreateChannel("127.0.0.1:" + found[1].str(), grpc::SslCredentials(tls)));
  admin::ApplicationConfigStoreRequest content;
  content.set_application_address(std::string(33, '\x02'));
  // Serialised once, so that the bytes signed are exactly the bytes sent; protobuf does not
  // promise the same bytes from every serialisation.
  const std::string bytes = content.SerializeAsString();
  // Makes one signed request with the given key and returns both statuses, the one of the call and
  // the one in the response header.
  auto call = [&](const std::string& with_key) {
    // Good for 60 seconds from now.
    const auto expiry = static_cast<std::uint64_t>(::time(nullptr)) + 60;
    std::string token(8, '\0');
    // Eight bytes, most significant first: i = 0 shifts by 56 bits and i = 7 by none, so
    // 0x68000000 becomes 00 00 00 00 68 00 00 00.
    for (int i = 0; i < 8; ++i) token[i] = static_cast<char>(expiry >> (8 * (7 - i)));
    // The MAC covers the expiry and the content together, so neither can be changed without the
    // key.
    const std::string signed_part = token + bytes;
    const auto mac = crypto::hmac_sha256(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(with_key.data()), with_key.size()),
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(signed_part.data()), signed_part.size()));
    admin::Request request;
    // 8 bytes of expiry and 32 of HMAC-SHA256 make a token of 40 bytes.
    request.mutable_authorization()->set_token(token + std::string(mac.begin(), mac.end()));
    request.set_content(bytes);
    admin::Response response;
    grpc::ClientContext context;
    // A server that does not answer fails the test after 10 seconds instead of blocking it.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    const grpc::Status status = stub.ApplicationConfigStore(&context, request, &response);
    return std::pair(status.error_code(), static_cast<int>(response.header().status()));
  };
  EXPECT_EQ(call(key), std::pair(grpc::StatusCode::OK, 200));
  // A wrong key already fails the call itself, so the status in the response header says nothing
  // here and is not compared.
  EXPECT_EQ(call("another-key").first, grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(devnet.stop(), 0);
}

}  // namespace
