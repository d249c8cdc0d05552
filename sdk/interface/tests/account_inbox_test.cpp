// The inbox exports through vumo.h against the devnet: one export of each call frame.

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>

#include "devnet_accounts.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::interface::testing {
namespace {

using AccountInbox = DevnetAccounts;

// Copies the listed addresses out as byte vectors, so the tests compare plain values and hold no
// handles afterwards. The out pointer starts null and the status is checked here, so a call to
// this helper also asserts that listing succeeds.
std::vector<std::vector<std::uint8_t>> inbox_list(vumo_account* account) {
  vumo_collection_signing_public_key* list = nullptr;
  EXPECT_EQ(vumo_account_inbox_list(account, &list), STATUS_OK);
  std::vector<std::vector<std::uint8_t>> addresses;
  for (size_t i = 0; i < vumo_collection_signing_public_key_len(list); ++i) {
    vumo_signing_public_key* key = vumo_collection_signing_public_key_at(list, i);
    addresses.push_back(bytes_of(key));
    // `at` hands out a key that is destroyed on its own, apart from the collection, which is still
    // read in the next round.
    vumo_signing_public_key_destroy(key);
  }
  // The index equal to the length is one past the end and must give null: with two entries, 0 and
  // 1 are valid and 2 is asked for here. For an empty list this asks for index 0.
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
  // Used only by the nested calls. Like `call_from_inside`, it is read without the mutex, so both
  // are set before the async call goes out.
  vumo_account* account = nullptr;
  bool call_from_inside = false;
  // A count and not a flag, so a completion that runs twice shows up as 2.
  int calls = 0;
  vumo_status status = STATUS_UNKNOWN;
  // Stays empty when the completion was given no key.
  std::optional<std::vector<std::uint8_t>> address;
  std::thread::id thread;
  vumo_status nested_open = STATUS_UNKNOWN;
  vumo_status nested_destroy = STATUS_UNKNOWN;

  // Returns false when no completion came within 20 s (scaled). The predicate also holds when the
  // completion ran before the wait began, so an early notify is not lost.
  bool wait_once() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(20s), [&] { return calls >= 1; });
  }
};

// Makes the nested calls first, then publishes all results under one lock, so a test woken by
// `wait_once` sees them complete. The key belongs to the completion: its bytes are copied out and
// the handle is destroyed here.
void on_opened(void* user_data, vumo_status status, vumo_signing_public_key* key) {
  auto* completed = static_cast<Completed*>(user_data);
  vumo_status nested_open = STATUS_UNKNOWN;
  vumo_status nested_destroy = STATUS_UNKNOWN;
  if (completed->call_from_inside) {
    // A blocking export and destroy, from the completion's own thread.
    vumo_signing_public_key* second = nullptr;
    // Opens a further inbox beside the one this completion reports, which is why the test that
    // sets the flag counts two in the end.
    nested_open = vumo_account_inbox_open(completed->account, 0, &second);
    vumo_signing_public_key_destroy(second);
    nested_destroy = vumo_account_destroy(completed->account);
  }
  // Taken only after the nested calls, so the mutex is not held while they block.
  std::lock_guard lock(completed->mutex);
  ++completed->calls;
  completed->status = status;
  if (key != nullptr) completed->address = bytes_of(key);
  vumo_signing_public_key_destroy(key);
  completed->thread = std::this_thread::get_id();
  completed->nested_open = nested_open;
  completed->nested_destroy = nested_destroy;
  // Notified with the lock still held: the waiting test cannot return from its wait, and so cannot
  // end the life of its local `Completed`, before this call is done.
  completed->changed.notify_all();
}

// The account is initialised but not configured. The list, the two blocking calls and the async
// one must all refuse with the same status, the last through its completion.
TEST_F(AccountInbox, UnconfiguredAccountAnswers4InEveryFrame) {
  vumo_account* account = vumo_account_init();
  // A marker that is never dereferenced. Starting from null could not tell an untouched out
  // parameter from one that was set to null on failure.
  auto* untouched = reinterpret_cast<vumo_collection_signing_public_key*>(0x1);
  EXPECT_EQ(vumo_account_inbox_list(account, &untouched), STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_EQ(untouched, reinterpret_cast<vumo_collection_signing_public_key*>(0x1));

  vumo_signing_public_key* opened = nullptr;
  EXPECT_EQ(vumo_account_inbox_open(account, 0, &opened), STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_EQ(opened, nullptr);

  std::vector<std::uint8_t> bytes(33, 0);
  vumo_signing_public_key* address = nullptr;
  // Parsing an address needs no account, so the close below gets a well-formed argument and its
  // status speaks for the account's state.
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&address, bytes.data(), bytes.size()), STATUS_OK);
  EXPECT_EQ(vumo_account_inbox_close(account, address), STATUS_ACCOUNT_NOT_CONFIGURED);
  vumo_signing_public_key_destroy(address);

  Completed completed;
  vumo_completion_signing_public_key_cb completion = on_opened;
  vumo_account_inbox_open_async(account, 0, &completion, &completed);
  ASSERT_TRUE(completed.wait_once());
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
  // Read after destroy has returned, so a second completion that ran up to then would be counted.
  EXPECT_EQ(completed.calls, 1);
  EXPECT_EQ(completed.status, STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_FALSE(completed.address.has_value());
}

TEST_F(AccountInbox, OpenedInboxIsListedAndStaysListedWhenClosed) {
  Seen seen;
  vumo_account* account = connected("store", seen);
  // The baseline: a fresh store lists nothing, so the address found later comes from the open
  // below.
  EXPECT_TRUE(inbox_list(account).empty());

  vumo_signing_public_key* opened = nullptr;
  ASSERT_EQ(vumo_account_inbox_open(account, 0, &opened), STATUS_OK);
  const auto address = bytes_of(opened);
  EXPECT_EQ(address[0], 0);
  EXPECT_TRUE(contains(inbox_list(account), address));

  EXPECT_EQ(vumo_account_inbox_close(account, opened), STATUS_OK);
  // Closing does not take the address out of the list; the second listing must still find it.
  EXPECT_TRUE(contains(inbox_list(account), address));
  vumo_signing_public_key_destroy(opened);

  std::vector<std::uint8_t> unknown(33, 7);
  // Gives the address the same leading 0 that was checked on the opened one. The other 32 bytes
  // are 7, an address this account never opened, so closing it finds no key pair.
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
    // Held only for this block, which reads what the completion wrote; it is released before the
    // blocking calls that follow.
    std::lock_guard lock(completed.mutex);
    EXPECT_EQ(completed.status, STATUS_OK);
    ASSERT_TRUE(completed.address.has_value());
    EXPECT_NE(completed.thread, std::this_thread::get_id());
  }
  // An inbox opened through the async export must land in the same list as one opened by the
  // blocking call.
  EXPECT_TRUE(contains(inbox_list(account), *completed.address));
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
  EXPECT_EQ(completed.calls, 1);
}

TEST_F(AccountInbox, CompletionMayCallABlockingExportButNotDestroy) {
  Seen seen;
  vumo_account* account = connected("store", seen);
  Completed completed;
  // Both fields are set before the async call, since the completion may run on another thread as
  // soon as that call is made.
  completed.account = account;
  completed.call_from_inside = true;
  vumo_completion_signing_public_key_cb completion = on_opened;
  vumo_account_inbox_open_async(account, 0, &completion, &completed);
  ASSERT_TRUE(completed.wait_once());
  EXPECT_EQ(completed.status, STATUS_OK);
  EXPECT_EQ(completed.nested_open, STATUS_OK);
  // The nested destroy is refused while the completion that asks for it is still running. The
  // later calls on the same handle show that the refusal left the account working.
  EXPECT_EQ(completed.nested_destroy, STATUS_TASK_TRANSITION_INVALID);
  // One inbox from the async open and one from the nested open.
  EXPECT_EQ(inbox_list(account).size(), 2u);
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
}

// An account whose integrity callback tries to destroy it, from the thread that asked.
struct DestroyingAttester : Seen {
  // Stored before configure, so the callback finds the handle whenever it is asked.
  vumo_account* account = nullptr;
  // STATUS_UNKNOWN remains if the callback never ran, which fails the test's comparison.
  std::atomic<vumo_status> destroyed{STATUS_UNKNOWN};
  std::thread::id asked_on;

  // Takes over the request and destroys it, then notes the thread and what destroy answered. Both
  // are written before the return, so the test can read them once the send has come back.
  static vumo_platform_attestation* attest(void* user_data, vumo_integrity_request* request) {
    vumo_integrity_request_destroy(request);
    // The pointer was handed over as a `Seen*`, which the recording callbacks expect, so it goes
    // back to `Seen*` first and only then down to the derived type.
    auto* self = static_cast<DestroyingAttester*>(static_cast<Seen*>(user_data));
    self->asked_on = std::this_thread::get_id();
    self->destroyed = vumo_account_destroy(self->account);
    return nullptr;  // refuses: the send fails before anything is stored
  }
};

// Destroy from inside the application's own code of an account is refused (201), never a
// wait on itself, and the handle stays usable and destroyable: from the integrity callback of
// a send, which runs on the sending thread; from a completion answered inside its export, on
// the calling thread; from on_log as the rpc client's thread writes a line of the account;
// from on_log as another account's configure writes one on this thread.
TEST_F(AccountInbox, DestroyFromTheIntegrityCallbackACompletionOrOnLogIsRefusedOnAnyThread) {
  DestroyingAttester attester;
  vumo_on_integrity_cb attest = DestroyingAttester::attest;
  vumo_account_callbacks callbacks = recording_callbacks();
  // Takes the address of the function pointer, unlike `on_connect`, which is assigned directly.
  // The local `attest` stays in scope until the account is destroyed.
  callbacks.on_integrity = &attest;
  attester.account = vumo_account_init();
  ASSERT_EQ(configure_with(attester.account, store_path("attester"), &callbacks, static_cast<Seen*>(&attester)), STATUS_OK);
  vumo_account* account = attester.account;

  auto* builder = vumo_message_content_credential_verification_request_builder_init();
  // This is what makes the send below ask the integrity callback.
  vumo_message_content_credential_verification_request_builder_require_integrity(builder);
  vumo_message_content* request = nullptr;
  ASSERT_EQ(vumo_message_content_credential_verification_request_builder_finish(builder, &request), STATUS_OK);
  // Finishing does not use up the builder; it is destroyed separately from the content it made.
  vumo_message_content_credential_verification_request_builder_destroy(builder);
  std::vector<std::uint8_t> bytes(33, 3);
  bytes[0] = 0;
  vumo_signing_public_key* recipient = nullptr;
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&recipient, bytes.data(), bytes.size()), STATUS_OK);
  // Only failure is required, not a particular status: the callback returned null, so the send
  // cannot go through.
  EXPECT_NE(vumo_account_message_send(account, recipient, request), STATUS_OK);
  vumo_signing_public_key_destroy(recipient);
  vumo_message_content_destroy(request);
  EXPECT_EQ(attester.asked_on, std::this_thread::get_id()) << "asked for on the sending thread";
  EXPECT_EQ(attester.destroyed.load(), STATUS_TASK_TRANSITION_INVALID) << "from the integrity callback";

  {
    // An object without id: the download's completion runs before the export returns.
    struct Inside {
      // Plain fields without a lock, since the completion is expected on this very thread. Both
      // statuses start as STATUS_UNKNOWN, so a completion that never ran fails the checks.
      vumo_account* account;
      std::thread::id ran_on;
      vumo_status status = STATUS_UNKNOWN;
      vumo_status destroyed = STATUS_UNKNOWN;
    } inside{account, {}};
    vumo_object* object = nullptr;
    const std::string text = "no id";
    ASSERT_EQ(vumo_object_create(&object, "text/plain", reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              STATUS_OK);
    // The lambda captures nothing, as it must to convert to a C function pointer; its state comes
    // in through `user_data`.
    vumo_completion_object_cb downloaded = [](void* user_data, vumo_status status, vumo_object* result) {
      vumo_object_destroy(result);
      auto& self = *static_cast<Inside*>(user_data);
      self.ran_on = std::this_thread::get_id();
      self.status = status;
      self.destroyed = vumo_account_destroy(self.account);
    };
    vumo_account_object_download_async(account, object, &downloaded, &inside);
    vumo_object_destroy(object);
    EXPECT_EQ(inside.ran_on, std::this_thread::get_id()) << "answered inside the export";
    EXPECT_EQ(inside.status, STATUS_OBJECT_ID_MISSING);
    EXPECT_EQ(inside.destroyed, STATUS_TASK_TRANSITION_INVALID) << "from a completion on the calling thread";
  }

  // Destroys `target` from on_log, once, at the first line that `fires` on; what it answered.
  struct FromLog {
    std::mutex mutex;
    std::condition_variable changed;
    // Has three states: empty before any line matched, STATUS_UNKNOWN while destroy is running,
    // then the status it answered.
    std::optional<vumo_status> answered;
  };
  // Installs the hook under the log's mutex. The hook keeps a reference to `seen`, so it has to be
  // removed before that object goes out of scope.
  const auto destroy_from_log = [](vumo_account* target, std::function<bool(const std::string&)> fires,
                                   FromLog& seen) {
    std::lock_guard lock(log_lines().mutex);
    log_lines().also = std::make_shared<const std::function<void(const std::string&)>>(
        [target, fires = std::move(fires), &seen](const std::string& line) {
          if (!fires(line)) return;
          {
            std::lock_guard held(seen.mutex);
            if (seen.answered) return;
            // Marks the attempt as taken before destroy is called, so a further matching line,
            // even one logged during that destroy, returns above and does not destroy again.
            seen.answered = STATUS_UNKNOWN;
          }
          // Called with `seen.mutex` free, because a line written meanwhile on this thread would
          // come back into the hook and lock it again.
          const vumo_status status = vumo_account_destroy(target);
          std::lock_guard held(seen.mutex);
          seen.answered = status;
          seen.changed.notify_all();
        });
  };
  const auto stop_destroying_from_log = [] {
    std::lock_guard lock(log_lines().mutex);
    log_lines().also.reset();
  };
  // Waits past the STATUS_UNKNOWN mark, so a destroy still under way is not taken for an answer.
  // On a timeout it records a failure and returns what is there.
  const auto answer_of = [](FromLog& seen) {
    std::unique_lock lock(seen.mutex);
    EXPECT_TRUE(seen.changed.wait_for(lock, vumo::test::scaled(20s),
                                      [&] { return seen.answered && *seen.answered != STATUS_UNKNOWN; }));
    return seen.answered.value_or(STATUS_UNKNOWN);
  };

  {
    // The devnet refuses the scan of an object never uploaded; the rpc client's thread says so.
    FromLog seen;
    destroy_from_log(account, [](const std::string& line) { return line.starts_with("rpc: request failed"); }, seen);
    vumo_object* object = nullptr;
    const std::string text = "never uploaded";
    ASSERT_EQ(vumo_object_create(&object, "text/plain", reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              STATUS_OK);
    vumo_document_scan_result* scanned = nullptr;
    EXPECT_NE(vumo_account_document_scan(account, object, &scanned), STATUS_OK);
    vumo_object_destroy(object);
    // The answer is awaited before the hook is removed, since the line is written by another
    // thread and may come after the scan has returned.
    EXPECT_EQ(answer_of(seen), STATUS_TASK_TRANSITION_INVALID) << "from on_log on the rpc client's thread";
    stop_destroying_from_log();
  }
  {
    // Another account's configure writes its lines on this very thread.
    FromLog seen;
    const std::thread::id here = std::this_thread::get_id();
    // Matches on the writing thread and not on the text: the first line logged here counts, lines
    // from other threads do not.
    destroy_from_log(account, [here](const std::string&) { return std::this_thread::get_id() == here; }, seen);
    Seen other_seen;
    vumo_account* other = vumo_account_init();
    EXPECT_EQ(configure(other, store_path("other"), other_seen), STATUS_OK);
    // Can be removed before the answer is read: the hook runs on this thread, inside configure, so
    // it has finished by now.
    stop_destroying_from_log();
    EXPECT_EQ(answer_of(seen), STATUS_TASK_TRANSITION_INVALID) << "from on_log on the configuring thread";
    EXPECT_EQ(vumo_account_destroy(other), STATUS_OK);
  }

  // No inbox was opened in this test, so the list is empty. The helper also checks for STATUS_OK,
  // which an account that had been shut down would not give.
  EXPECT_EQ(inbox_list(account).size(), 0u) << "the handle is still the account's";
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
}

// An event callback that blocks on a network export of its own account.
struct OpenOnConnect {
  // A member and not a base, so callbacks that expect a `Seen` must be given the address of this
  // field.
  Seen seen;
  // Guarded by the mutex of `seen`; null until the test has stored the handle.
  vumo_account* account = nullptr;
  std::atomic<vumo_status> opened{STATUS_UNKNOWN};
};

// Waits for the handle, opens an inbox and records the connect last, so a test that sees the
// connect counted also finds `opened` set.
void open_on_connect(void* user_data) {
  auto* state = static_cast<OpenOnConnect*>(user_data);
  vumo_signing_public_key* key = nullptr;
  vumo_status status = STATUS_UNKNOWN;
  {
    std::unique_lock lock(state->seen.mutex);
    // The connection may come up before the test has stored the handle, so the callback waits for
    // it here.
    state->seen.changed.wait(lock, [&] { return state->account != nullptr; });
  }
  // Made after the lock is released, so the test thread can take the mutex while this blocks.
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
    // Wakes a callback already waiting for the handle. The change is made under the same mutex, so
    // the callback cannot miss it between its check and its wait.
    state.seen.changed.notify_all();
  }
  // The connect is recorded after the nested open, so this wait covers the open as well.
  ASSERT_TRUE(state.seen.wait([&] { return state.seen.connects >= 1; }));
  EXPECT_EQ(state.opened.load(), STATUS_OK);
  EXPECT_EQ(inbox_list(account).size(), 1u);
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
}

}  // namespace
}  // namespace vumo::interface::testing
