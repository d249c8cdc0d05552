// Creating, configuring, readying and closing binding accounts against the devnet.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "binding_devnet.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::binding::testing {
namespace {

using BindingAccountLifecycle = BindingDevnet;

// Follows one account from New to a repeated Close, checking at each stage the native handle, the
// pin and the effect of a second configuration.
TEST_F(BindingAccountLifecycle, SkipSetupBecomesReadyAndClosesOnce) {
  auto cfg = config("a");
  ::testing::internal::CaptureStdout();
  auto made = account::Account::New(std::move(cfg));
  // Reading the captured text also ends the capture. This comes before the first ASSERT, so that a
  // failure message is printed normally.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(made) << made.error().Message();
  std::shared_ptr<account::Account> account = *made;
  EXPECT_TRUE(account->ready());
  EXPECT_NE(account->native(), nullptr);
  // The SDK's own lines reach the binding's logger.
  EXPECT_TRUE(log_.wait([&] { return !log_.lines.empty(); }));
  EXPECT_TRUE(account::pinned(account.get()));

  // The handler record is taken: a second configuration is refused and changes nothing.
  const auto again = account->Configure(config("b"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "account already configured");
  EXPECT_FALSE(again.error().IsStatus());
  EXPECT_EQ(account->config().StoragePath, store_path("a"));
  // No store appeared for the second configuration, so it was refused before its storage was
  // opened.
  EXPECT_FALSE(std::filesystem::exists(store_path("b")));

  ASSERT_TRUE(account->Close());
  EXPECT_EQ(account->native(), nullptr);
  EXPECT_FALSE(account::pinned(account.get()));
  // With the handle gone and the pin released, a further Close has nothing left to do and still
  // reports success.
  EXPECT_TRUE(account->Close());
}

TEST_F(BindingAccountLifecycle, PairingCodePathPrintsTheBannerAtInfoAndBecomesReady) {
  auto cfg = config("a");
  // The configuration from the fixture skips the set-up. Turning that off makes New go through the
  // pairing code, and the fixture's LOG_INFO level lets the banner through.
  cfg.SkipSetup = false;
  ::testing::internal::CaptureStdout();
  auto made = account::Account::New(std::move(cfg));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE((*made)->ready());
  EXPECT_NE(printed.find(" BEGIN PAIRING CODE "), std::string::npos) << printed;
  EXPECT_NE(printed.find(" END PAIRING CODE "), std::string::npos) << printed;

  // The code is pending: asking again gives it once more.
  const auto code = (*made)->SDKPairingCode();
  ASSERT_TRUE(code) << code.error().Message();
  ASSERT_TRUE(code->has_value());
  // Only the first thirteenth of the code is searched for, for example 10 of 130 characters, so
  // the banner need not show the whole code in one unbroken piece.
  EXPECT_NE(printed.find(code->value().substr(0, code->value().size() / 13)), std::string::npos);
  EXPECT_TRUE((*made)->Close());
}

TEST_F(BindingAccountLifecycle, PairingCodePathAtWarnPrintsNothing) {
  auto cfg = config("a");
  cfg.SkipSetup = false;
  // One level stricter than the fixture's LOG_INFO. It silences the banner only: the account still
  // has to become ready.
  cfg.LogLevel = LOG_WARN;
  ::testing::internal::CaptureStdout();
  auto made = account::Account::New(std::move(cfg));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE((*made)->ready());
  EXPECT_EQ(printed.find("PAIRING CODE"), std::string::npos) << printed;
  EXPECT_TRUE((*made)->Close());
}

TEST_F(BindingAccountLifecycle, FailedConfigurationGivesTheStatusAndNoAccount) {
  // The store is placed in directories the test does not create, so the flat interface fails and
  // its status is passed on. Errors the binding raises itself, such as the timeout below, are not
  // statuses.
  auto made = account::Account::New(config("missing/dir/store"));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().IsStatus());
  EXPECT_NE(made.error().Status(), 0u);
}

TEST_F(BindingAccountLifecycle, ReadyWaitGivesUpWhenTheRelayIsUnreachable) {
  auto cfg = config("a");
  cfg.Environment = withoutRelay();
  cfg.SkipSetup = false;
  // The relay's port has no listener, so readiness can't be reached and the whole 300 ms are spent
  // waiting.
  cfg.ReadyTimeout = 300ms;
  auto made = account::Account::New(std::move(cfg));
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().IsStatus());
  EXPECT_EQ(made.error().Message(), "account not ready: timed out");
  // Checked without a wait: the line must have been logged by the time New returns.
  EXPECT_TRUE(log_.logged(LOG_WARN, "giving up"));
}

TEST_F(BindingAccountLifecycle, ConfigureConfiguresAnAccountThatIsNotConfiguredOnce) {
  std::shared_ptr<account::Account> account = account::Account::Init();
  ASSERT_NE(account->native(), nullptr);
  // Init alone creates the native handle but does not pin the account. The pin comes with a
  // configuration that succeeds.
  EXPECT_FALSE(account::pinned(account.get()));
  auto cfg = config("a");
  // Zero is not kept as a level: after Configure the account's configuration reads LOG_ERROR.
  cfg.LogLevel = 0;
  ASSERT_TRUE(account->Configure(std::move(cfg)));
  EXPECT_TRUE(account->ready());
  EXPECT_TRUE(account::pinned(account.get()));
  EXPECT_EQ(account->config().LogLevel, LOG_ERROR);
  EXPECT_EQ(account->config().StoragePath, store_path("a"));
  EXPECT_TRUE(account->InboxOpen().has_value());

  const auto again = account->Configure(config("b"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "account already configured");
  EXPECT_FALSE(std::filesystem::exists(store_path("b")));
  EXPECT_TRUE(account->Close());

  // A configuration the flat interface refuses takes the handler record all the same.
  std::shared_ptr<account::Account> refused = account::Account::Init();
  const auto failed = refused->Configure(config("missing/dir/store"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().IsStatus());
  // An account whose configuration failed can't be tried again, not even with a good
  // configuration. A new one has to be made with Init.
  EXPECT_EQ(refused->Configure(config("c")).error().Message(), "account already configured");
  EXPECT_FALSE(account::pinned(refused.get()));
}

// The binding's own lines keep to the configured level: a wait that gives up at LOG_ERROR
// reports nothing of its own (the SDK's entries come at the level the SDK keeps).
TEST_F(BindingAccountLifecycle, ReadyWaitAtLogErrorPrintsNothing) {
  auto cfg = config("a");
  cfg.Environment = withoutRelay();
  cfg.SkipSetup = false;
  cfg.LogLevel = LOG_ERROR;
  cfg.ReadyTimeout = 300ms;
  auto made = account::Account::New(std::move(cfg));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "account not ready: timed out");
  for (const char* own : {"giving up", "not ready", "waiting for the account"}) {
    // Three phrases at three levels make nine lookups, so a line of the binding's own is caught
    // whichever level it was written at.
    for (const account::LogLevel level : {LOG_ERROR, LOG_WARN, LOG_INFO}) EXPECT_FALSE(log_.logged(level, own)) << own;
  }
}

// A message relay that completes the websocket handshake of every connection and then never
// answers: the account connects, and each pairing-code request waits its full five seconds.
class StalledRelay {
 public:
  StalledRelay() {
    // The address leaves the port at zero, so the system picks a free one when the socket is
    // bound, and getsockname reads it back for url.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is listening and the port is known, so serve and url have all
    // they need.
    serving_ = std::thread([this] { serve(); });
  }
  ~StalledRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above makes the blocked accept fail, and that ends serve. Only after the join
    // may the listener be closed and connections_ be read, since serve uses both without a lock.
    serving_.join();
    ::close(listener_);
    for (const int connection : connections_) ::close(connection);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    while (true) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      // The socket stays open until the destructor. Closing it after the handshake would look like
      // a lost connection, not like a relay that is silent.
      connections_.push_back(connection);
      std::string request;
      char chunk[1024];
      // A request can arrive in several pieces, so reading goes on until the blank line that ends
      // the headers, or until the peer closes or an error occurs.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
      }
      // The client accepts the upgrade only if the reply is derived from its own key. After this
      // nothing is read from the socket or written to it again.
      const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " + acceptKey(request) + "\r\n\r\n";
      (void)::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
    }
  }
  static std::string acceptKey(const std::string& request) {
    std::smatch found;
    // The key ends at the carriage return, and header names match in either case. A request
    // without the header gives an empty answer.
    if (!std::regex_search(request, found, std::regex("Sec-WebSocket-Key: *([^\r]+)", std::regex::icase))) return {};
    const std::string keyed = found[1].str() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    // The 20-byte digest encodes to 28 characters, and EVP_EncodeBlock adds a NUL, so 64 bytes are
    // ample and the result can be returned as a C string.
    unsigned char encoded[64] = {};
    ::EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return reinterpret_cast<const char*>(encoded);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Started in the constructor's body, when connections_, declared below it, already exists.
  std::thread serving_;
  std::vector<int> connections_;
};

// ReadyTimeout holds for the whole of New, the shutdown after giving up included, also while
// a pairing-code request hangs on a relay that never answers.
TEST_F(BindingAccountLifecycle, ReadyTimeoutBoundsTheWholeOfNew) {
  StalledRelay relay;
  auto cfg = config("a");
  cfg.Environment = account::Target{rpc_endpoint(), object_endpoint(), relay.url()};
  cfg.SkipSetup = false;
  // Longer than one five-second request and shorter than two. The first one ends at 5 s and a
  // second would run to about 10 s, so New has to cut it off at 6 s.
  cfg.ReadyTimeout = 6s;
  const auto started = std::chrono::steady_clock::now();
  auto made = account::Account::New(std::move(cfg));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "account not ready: timed out");
  // Only the 500 ms of slack are scaled. The timeout itself is a real duration passed to New and
  // does not grow on slow machines.
  EXPECT_LT(took, 6s + vumo::test::scaled(500ms));
}

TEST_F(BindingAccountLifecycle, SkipReadyReturnsBeforeAnyConnection) {
  auto cfg = config("a");
  cfg.Environment = withoutRelay();
  cfg.SkipReady = true;
  auto made = account::Account::New(std::move(cfg));
  ASSERT_TRUE(made) << made.error().Message();
  // With an unreachable relay, success together with an account that is not ready shows that New
  // did not wait.
  EXPECT_FALSE((*made)->ready());
  EXPECT_TRUE((*made)->Close());
}

}  // namespace
}  // namespace vumo::binding::testing
