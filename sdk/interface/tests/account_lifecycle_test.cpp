// The account handle's lifecycle through vumo.h against the devnet.

#include <algorithm>
#include <filesystem>

#include "devnet_accounts.hpp"

namespace vumo::interface::testing {
namespace {

using AccountLifecycle = DevnetAccounts;

TEST(AccountLifecycleAlone, DestroyFreesAnAccountThatWasNeverConfigured) {
  EXPECT_EQ(vumo_account_destroy(nullptr), STATUS_OK);
  EXPECT_EQ(vumo_account_destroy(vumo_account_init()), STATUS_OK);
}

TEST_F(AccountLifecycle, ConfigureNeedsCallbacksOnceAndOnlyOnce) {
  Seen seen;
  vumo_account* account = vumo_account_init();
  std::vector<std::uint8_t> key(32, 0x5a);
  EXPECT_EQ(vumo_account_configure(account, rpc_endpoint().c_str(), object_endpoint().c_str(),
                                   message_endpoint().c_str(), store_path("a").c_str(), key.data(), key.size(),
                                   LOG_DEBUG, nullptr, &seen),
            STATUS_ACCOUNT_CALLBACKS_REQUIRED);
  EXPECT_FALSE(std::filesystem::exists(store_path("a")));

  ASSERT_EQ(configure(account, store_path("a"), seen), STATUS_OK);
  EXPECT_EQ(configure(account, store_path("b"), seen), STATUS_ACCOUNT_ALREADY_CONFIGURED);
  ASSERT_TRUE(seen.wait([&] { return seen.connects == 1; }));

  // The end of the live connection is reported before destroy returns: what the callbacks had
  // queued has run by then.
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.disconnects, std::vector<vumo_status>{STATUS_OK});
  EXPECT_NE(seen.callback_threads.front(), std::this_thread::get_id());
}

// A disconnect callback that still uses its account: destroy reports the end of the
// connection while the account, shut down, is still there to answer.
struct ListOnDisconnect {
  Seen seen;
  vumo_account* account = nullptr;
  vumo_status listed = STATUS_UNKNOWN;
};

void list_on_disconnect(void* user_data, vumo_status status) {
  auto* state = static_cast<ListOnDisconnect*>(user_data);
  vumo_collection_signing_public_key* inboxes = nullptr;
  state->listed = vumo_account_inbox_list(state->account, &inboxes);
  vumo_collection_signing_public_key_destroy(inboxes);
  record_disconnect(&state->seen, status);
}

void connect_of_list_on_disconnect(void* user_data) {
  record_connect(&static_cast<ListOnDisconnect*>(user_data)->seen);
}

TEST_F(AccountLifecycle, CallbacksQueuedByDestroyStillFindTheAccount) {
  ListOnDisconnect state;
  vumo_account_callbacks callbacks = recording_callbacks();
  callbacks.on_disconnect = list_on_disconnect;
  state.account = vumo_account_init();
  callbacks.on_connect = connect_of_list_on_disconnect;
  ASSERT_EQ(configure_with(state.account, store_path("store"), &callbacks, &state), STATUS_OK);
  ASSERT_TRUE(state.seen.wait([&] { return state.seen.connects == 1; }));
  EXPECT_EQ(vumo_account_destroy(state.account), STATUS_OK);
  EXPECT_EQ(state.seen.disconnects, std::vector<vumo_status>{STATUS_OK});
  EXPECT_EQ(state.listed, STATUS_ACCOUNT_NOT_CONFIGURED);
}

TEST_F(AccountLifecycle, FailedConfigureLeavesTheAccountReusable) {
  Seen seen;
  vumo_account* account = vumo_account_init();
  const vumo_status failed = configure(account, store_path("missing/dir/store"), seen);
  EXPECT_NE(failed, STATUS_OK);
  EXPECT_NE(failed, STATUS_ACCOUNT_ALREADY_CONFIGURED);

  EXPECT_EQ(configure(account, store_path("store"), seen), STATUS_OK);
  EXPECT_TRUE(seen.wait([&] { return seen.connects == 1; }));
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
}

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
  EXPECT_TRUE(std::all_of(lines.lines.begin(), lines.lines.end(), [](const auto& line) {
    return line.first >= LOG_ERROR && line.first <= LOG_DEBUG;
  }));
}

}  // namespace
}  // namespace vumo::interface::testing
