// The account handle's lifecycle through vumo.h against the devnet.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "devnet_accounts.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::interface::testing {
namespace {

using AccountLifecycle = DevnetAccounts;

// A plain TEST without the devnet fixture: neither a null handle nor one that was only initialised
// needs a network to be destroyed.
TEST(AccountLifecycleAlone, DestroyFreesAnAccountThatWasNeverConfigured) {
  EXPECT_EQ(vumo_account_destroy(nullptr), STATUS_OK);
  EXPECT_EQ(vumo_account_destroy(vumo_account_init()), STATUS_OK);
}

TEST_F(AccountLifecycle, ConfigureNeedsCallbacksOnceAndOnlyOnce) {
  Seen seen;
  vumo_account* account = vumo_account_init();
  std::vector<std::uint8_t> key(32, 0x5a);
  // Calls the export directly in order to pass null for the callbacks.
  EXPECT_EQ(vumo_account_configure(account, rpc_endpoint().c_str(), object_endpoint().c_str(),
                                   message_endpoint().c_str(), store_path("a").c_str(), key.data(), key.size(),
                                   LOG_DEBUG, nullptr, &seen),
            STATUS_ACCOUNT_CALLBACKS_REQUIRED);
  // The refusal comes before a store is created at the path, and the same path is then used for
  // the configure that succeeds.
  EXPECT_FALSE(std::filesystem::exists(store_path("a")));

  ASSERT_EQ(configure(account, store_path("a"), seen), STATUS_OK);
  EXPECT_EQ(configure(account, store_path("b"), seen), STATUS_ACCOUNT_ALREADY_CONFIGURED);
  // Waits for a live connection, as the disconnect expected below is the end of that connection.
  ASSERT_TRUE(seen.wait([&] { return seen.connects == 1; }));

  // The end of the live connection is reported before destroy returns: what the callbacks had
  // queued has run by then.
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
  std::lock_guard lock(seen.mutex);
  // Compares the whole list, so a missing, repeated or failed disconnect is caught alike.
  EXPECT_EQ(seen.disconnects, std::vector<vumo_status>{STATUS_OK});
  EXPECT_NE(seen.callback_threads.front(), std::this_thread::get_id());
}

// A disconnect callback that still uses its account: destroy reports the end of the
// connection while the account, shut down, is still there to answer.
struct ListOnDisconnect {
  Seen seen;
  vumo_account* account = nullptr;
  // Keeps STATUS_UNKNOWN unless the disconnect callback ran and made its call.
  vumo_status listed = STATUS_UNKNOWN;
};

// Asks the account for its inboxes first and records the disconnect afterwards, so a recorded
// disconnect means `listed` is set.
void list_on_disconnect(void* user_data, vumo_status status) {
  auto* state = static_cast<ListOnDisconnect*>(user_data);
  vumo_collection_signing_public_key* inboxes = nullptr;
  state->listed = vumo_account_inbox_list(state->account, &inboxes);
  vumo_collection_signing_public_key_destroy(inboxes);
  record_disconnect(&state->seen, status);
}

// The callbacks share one `user_data`, here a `ListOnDisconnect`, so the plain recorder cannot be
// used directly and is passed the inner `Seen`.
void connect_of_list_on_disconnect(void* user_data) {
  record_connect(&static_cast<ListOnDisconnect*>(user_data)->seen);
}

TEST_F(AccountLifecycle, CallbacksQueuedByDestroyStillFindTheAccount) {
  ListOnDisconnect state;
  vumo_account_callbacks callbacks = recording_callbacks();
  callbacks.on_disconnect = list_on_disconnect;
  // Stored before configure, so both callbacks find the handle without waiting for it.
  state.account = vumo_account_init();
  callbacks.on_connect = connect_of_list_on_disconnect;
  ASSERT_EQ(configure_with(state.account, store_path("store"), &callbacks, &state), STATUS_OK);
  ASSERT_TRUE(state.seen.wait([&] { return state.seen.connects == 1; }));
  EXPECT_EQ(vumo_account_destroy(state.account), STATUS_OK);
  // Read without a wait: destroy returns only after the queued callback has run.
  EXPECT_EQ(state.seen.disconnects, std::vector<vumo_status>{STATUS_OK});
  // The callback got an answer from an account already shut down, the same one an unconfigured
  // account gives.
  EXPECT_EQ(state.listed, STATUS_ACCOUNT_NOT_CONFIGURED);
}

TEST_F(AccountLifecycle, FailedConfigureLeavesTheAccountReusable) {
  Seen seen;
  vumo_account* account = vumo_account_init();
  // The parent directories do not exist, so the store cannot be created at this path.
  const vumo_status failed = configure(account, store_path("missing/dir/store"), seen);
  EXPECT_NE(failed, STATUS_OK);
  // A failed first attempt must not count as a configuration, or the retry below would be refused.
  EXPECT_NE(failed, STATUS_ACCOUNT_ALREADY_CONFIGURED);

  EXPECT_EQ(configure(account, store_path("store"), seen), STATUS_OK);
  EXPECT_TRUE(seen.wait([&] { return seen.connects == 1; }));
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
}

// Here no successful configure follows the failed one, so destroy has to deal with what the
// failure itself left behind.
TEST_F(AccountLifecycle, FailedConfigureCanBeDestroyed) {
  Seen seen;
  vumo_account* account = vumo_account_init();
  EXPECT_NE(configure(account, store_path("missing/dir/store"), seen), STATUS_OK);
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
}

TEST_F(AccountLifecycle, StoragePathWithInvalidUtf8IsUsedWithReplacementCharacters) {
  Seen seen;
  vumo_account* account = vumo_account_init();
  ASSERT_EQ(configure(account, store_path("store\xff"), seen), STATUS_OK);
  // The byte 0xff never occurs in valid UTF-8. It is replaced by U+FFFD, whose UTF-8 form is EF BF
  // BD, so the file name ends in those three bytes.
  EXPECT_TRUE(std::filesystem::exists(store_path("store\xEF\xBF\xBD")));
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
}

TEST_F(AccountLifecycle, LogLinesReachTheSinkAtMostAsDetailedAsItsLevel) {
  Seen seen;
  vumo_account* account = connected("store", seen);
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
  auto& lines = log_lines();
  std::lock_guard lock(lines.mutex);
  EXPECT_TRUE(std::any_of(lines.lines.begin(), lines.lines.end(),
                          [](const auto& line) { return line.second == "init: completed"; }));
  // True for an empty list as well, but the check above has already required at least one line.
  // Each entry is a pair of level and text.
  EXPECT_TRUE(std::all_of(lines.lines.begin(), lines.lines.end(), [](const auto& line) {
    return line.first >= LOG_ERROR && line.first <= LOG_DEBUG;
  }));
}

// A relay that takes the TCP connection and never answers the handshake, at two points of the
// account's first attempt: destroy abandons the attempt rather than waiting out its deadline.
TEST_F(AccountLifecycle, DestroyIsBoundedOnASilentRelay) {
  // Listening but never accepting: the kernel completes the connection, nobody answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0 by the zero initialisation, so the kernel picks a free one, which
  // `getsockname` reads back below.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing accepts, so the connections of both rounds stay in this queue, which has room for
  // them.
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string relay = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  // With 0 ms destroy follows configure at once; with 500 ms the attempt has had time to connect
  // and wait for the handshake.
  for (const auto settle : {0ms, 500ms}) {
    Seen seen;
    vumo_account* account = vumo_account_init();
    const vumo_account_callbacks callbacks = recording_callbacks();
    std::vector<std::uint8_t> key(32, 0x5a);
    // Each round has its own store, "silent0" and "silent500", so the second does not open what
    // the first left.
    const std::string path = store_path("silent" + std::to_string(settle.count()));
    ASSERT_EQ(vumo_account_configure(account, rpc_endpoint().c_str(), object_endpoint().c_str(), relay.c_str(),
                                     path.c_str(), key.data(), key.size(), LOG_DEBUG, &callbacks, &seen),
              STATUS_OK);
    std::this_thread::sleep_for(settle);
    // Started after the pause, so only destroy itself is measured.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - started, vumo::test::scaled(3s)) << "after " << settle.count() << " ms";
    // The handshake was never answered, so no connect may have been reported.
    EXPECT_EQ(seen.connects, 0);
  }
  ::close(silent);
}

}  // namespace
}  // namespace vumo::interface::testing
