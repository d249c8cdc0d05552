// The inbox exports through vumo.h against the devnet: one export of each call frame.

#include <algorithm>
#include <optional>

#include "devnet_accounts.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::interface::testing {
namespace {

using AccountInbox = DevnetAccounts;

std::vector<std::vector<std::uint8_t>> inbox_list(vumo_account* account) {
  vumo_collection_signing_public_key* list = nullptr;
  EXPECT_EQ(vumo_account_inbox_list(account, &list), STATUS_OK);
  std::vector<std::vector<std::uint8_t>> addresses;
  for (size_t i = 0; i < vumo_collection_signing_public_key_len(list); ++i) {
    vumo_signing_public_key* key = vumo_collection_signing_public_key_at(list, i);
    addresses.push_back(bytes_of(key));
    vumo_signing_public_key_destroy(key);
  }
  EXPECT_EQ(vumo_collection_signing_public_key_at(list, vumo_collection_signing_public_key_len(list)), nullptr);
  vumo_collection_signing_public_key_destroy(list);
  return addresses;
}

bool contains(const std::vector<std::vector<std::uint8_t>>& list, const std::vector<std::uint8_t>& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

// What one _async call's completion saw, and what it did from inside.
struct Completed {
  std::mutex mutex;
  std::condition_variable changed;
  vumo_account* account = nullptr;
  bool call_from_inside = false;
  int calls = 0;
  vumo_status status = STATUS_UNKNOWN;
  std::optional<std::vector<std::uint8_t>> address;
  std::thread::id thread;
  vumo_status nested_open = STATUS_UNKNOWN;
  vumo_status nested_destroy = STATUS_UNKNOWN;

  bool wait_once() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(20s), [&] { return calls >= 1; });
  }
};

void on_opened(void* user_data, vumo_status status, vumo_signing_public_key* key) {
  auto* completed = static_cast<Completed*>(user_data);
  vumo_status nested_open = STATUS_UNKNOWN;
  vumo_status nested_destroy = STATUS_UNKNOWN;
  if (completed->call_from_inside) {
    // A blocking export and destroy, from the completion's own thread.
    vumo_signing_public_key* second = nullptr;
    nested_open = vumo_account_inbox_open(completed->account, 0, &second);
    vumo_signing_public_key_destroy(second);
    nested_destroy = vumo_account_destroy(completed->account);
  }
  std::lock_guard lock(completed->mutex);
  ++completed->calls;
  completed->status = status;
  if (key != nullptr) completed->address = bytes_of(key);
  vumo_signing_public_key_destroy(key);
  completed->thread = std::this_thread::get_id();
  completed->nested_open = nested_open;
  completed->nested_destroy = nested_destroy;
  completed->changed.notify_all();
}

TEST_F(AccountInbox, UnconfiguredAccountAnswers4InEveryFrame) {
  vumo_account* account = vumo_account_init();
  auto* untouched = reinterpret_cast<vumo_collection_signing_public_key*>(0x1);
  EXPECT_EQ(vumo_account_inbox_list(account, &untouched), STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_EQ(untouched, reinterpret_cast<vumo_collection_signing_public_key*>(0x1));

  vumo_signing_public_key* opened = nullptr;
  EXPECT_EQ(vumo_account_inbox_open(account, 0, &opened), STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_EQ(opened, nullptr);

  std::vector<std::uint8_t> bytes(33, 0);
  vumo_signing_public_key* address = nullptr;
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&address, bytes.data(), bytes.size()), STATUS_OK);
  EXPECT_EQ(vumo_account_inbox_close(account, address), STATUS_ACCOUNT_NOT_CONFIGURED);
  vumo_signing_public_key_destroy(address);

  Completed completed;
  vumo_completion_signing_public_key_cb completion = on_opened;
  vumo_account_inbox_open_async(account, 0, &completion, &completed);
  ASSERT_TRUE(completed.wait_once());
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
  EXPECT_EQ(completed.calls, 1);
  EXPECT_EQ(completed.status, STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_FALSE(completed.address.has_value());
}

TEST_F(AccountInbox, OpenedInboxIsListedAndStaysListedWhenClosed) {
  Seen seen;
  vumo_account* account = connected("store", seen);
  EXPECT_TRUE(inbox_list(account).empty());

  vumo_signing_public_key* opened = nullptr;
  ASSERT_EQ(vumo_account_inbox_open(account, 0, &opened), STATUS_OK);
  const auto address = bytes_of(opened);
  EXPECT_EQ(address[0], 0);
  EXPECT_TRUE(contains(inbox_list(account), address));

  EXPECT_EQ(vumo_account_inbox_close(account, opened), STATUS_OK);
  EXPECT_TRUE(contains(inbox_list(account), address));
  vumo_signing_public_key_destroy(opened);

  std::vector<std::uint8_t> unknown(33, 7);
  unknown[0] = 0;
  vumo_signing_public_key* stranger = nullptr;
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&stranger, unknown.data(), unknown.size()), STATUS_OK);
  EXPECT_EQ(vumo_account_inbox_close(account, stranger), STATUS_KEY_PAIR_NOT_FOUND);
  vumo_signing_public_key_destroy(stranger);
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
}

TEST_F(AccountInbox, AsyncOpenCompletesOnceOffTheCallersThread) {
  Seen seen;
  vumo_account* account = connected("store", seen);
  Completed completed;
  vumo_completion_signing_public_key_cb completion = on_opened;
  vumo_account_inbox_open_async(account, 0, &completion, &completed);
  ASSERT_TRUE(completed.wait_once());
  {
    std::lock_guard lock(completed.mutex);
    EXPECT_EQ(completed.status, STATUS_OK);
    ASSERT_TRUE(completed.address.has_value());
    EXPECT_NE(completed.thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(contains(inbox_list(account), *completed.address));
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
  EXPECT_EQ(completed.calls, 1);
}

TEST_F(AccountInbox, CompletionMayCallABlockingExportButNotDestroy) {
  Seen seen;
  vumo_account* account = connected("store", seen);
  Completed completed;
  completed.account = account;
  completed.call_from_inside = true;
  vumo_completion_signing_public_key_cb completion = on_opened;
  vumo_account_inbox_open_async(account, 0, &completion, &completed);
  ASSERT_TRUE(completed.wait_once());
  EXPECT_EQ(completed.status, STATUS_OK);
  EXPECT_EQ(completed.nested_open, STATUS_OK);
  EXPECT_EQ(completed.nested_destroy, STATUS_TASK_TRANSITION_INVALID);
  EXPECT_EQ(inbox_list(account).size(), 2u);
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
}

// An event callback that blocks on a network export of its own account.
struct OpenOnConnect {
  Seen seen;
  vumo_account* account = nullptr;
  std::atomic<vumo_status> opened{STATUS_UNKNOWN};
};

void open_on_connect(void* user_data) {
  auto* state = static_cast<OpenOnConnect*>(user_data);
  vumo_signing_public_key* key = nullptr;
  vumo_status status = STATUS_UNKNOWN;
  {
    std::unique_lock lock(state->seen.mutex);
    state->seen.changed.wait(lock, [&] { return state->account != nullptr; });
  }
  status = vumo_account_inbox_open(state->account, 0, &key);
  vumo_signing_public_key_destroy(key);
  state->opened = status;
  record_connect(&state->seen);
}

TEST_F(AccountInbox, EventCallbackMayCallABlockingExport) {
  OpenOnConnect state;
  vumo_account* account = vumo_account_init();
  vumo_account_callbacks callbacks = recording_callbacks();
  callbacks.on_connect = open_on_connect;
  callbacks.on_disconnect = nullptr;  // the state is no Seen
  ASSERT_EQ(configure_with(account, store_path("store"), &callbacks, &state), STATUS_OK);
  {
    std::lock_guard lock(state.seen.mutex);
    state.account = account;
    state.seen.changed.notify_all();
  }
  ASSERT_TRUE(state.seen.wait([&] { return state.seen.connects >= 1; }));
  EXPECT_EQ(state.opened.load(), STATUS_OK);
  EXPECT_EQ(inbox_list(account).size(), 1u);
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
}

}  // namespace
}  // namespace vumo::interface::testing
