/*
 * Gives C callers two operations, creating a backup key on an account and restoring from one
 * without an account, each in a blocking form and in a form that reports through a completion
 * callback. The create calls borrow the account's parts and frames. A restore has no account to
 * lean on, so it builds its own thread pool and its RPC and object store clients first, then
 * spawns the operation on that pool. The pool is shared between the calling function and the
 * operation's completion, and whichever drops it last shuts it down. Results leave as newly
 * allocated handles, and failures as a status.
 */
#include <boost/asio/thread_pool.hpp>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "account/adapters.hpp"
#include "account/async_calls.hpp"
#include "account/backup.hpp"
#include "account/frames.hpp"
#include "account/handle.hpp"
#include "encoding/utf8.hpp"
#include "halt/halt.hpp"
#include "records/records.hpp"
#include "token/authenticator.hpp"

namespace {

using vumo::core::Result;
using vumo::core::account::Account;
using vumo::core::account::BackupRestoreResult;
using vumo::core::account::Bytes;
using vumo::core::account::Completion;

// The length comes from strlen, so the text must be non-NULL and end in a NUL byte.
std::string lossy_text(const char* text) {
  return vumo::core::encoding::lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
}

// The threads of one restore. Whoever lets go last ends them: a thread of the pool itself
// (the operation's task ending there) cannot join its own pool, so that join moves to a
// thread of its own.
std::shared_ptr<boost::asio::thread_pool> restore_runtime() {
  return std::shared_ptr<boost::asio::thread_pool>(new boost::asio::thread_pool(), [](boost::asio::thread_pool* pool) {
    // By the time the deleter runs no shared owner is left, so the raw pointer can be handed to
    // another thread without anyone else reaching the pool.
    if (pool->get_executor().running_in_this_thread()) {
      std::thread([pool] {
        vumo::core::halt::mark_library_thread();
        pool->join();
        delete pool;
      }).detach();
      return;
    }
    // The join lets work already queued finish. Deleting straight away would stop the pool first
    // and abandon handlers that had not started.
    pool->join();
    delete pool;
  });
}

// Everything a restore needs before its operation starts: its runtime and both clients.
struct RestoreSetup {
  std::shared_ptr<boost::asio::thread_pool> runtime;
  std::shared_ptr<vumo::core::transport::rpc::Rpc> rpc;
  std::shared_ptr<const vumo::core::transport::object::ObjectStore> object;
};

// The two clients share one authenticator. The first one that cannot be made ends the setup with
// its error, and no half-filled setup reaches the caller.
Result<RestoreSetup> set_up_restore(const char* rpc_endpoint, const char* object_endpoint) {
  const std::string rpc_text = lossy_text(rpc_endpoint);
  const std::string object_text = lossy_text(object_endpoint);
  // Created before either endpoint is tried, so an early error return below drops the only
  // reference and joins the pool on the calling thread.
  RestoreSetup setup{restore_runtime(), nullptr, nullptr};
  // No account: nothing signs the restore's requests but the attestation.
  auto authenticator = std::make_shared<vumo::core::token::Authenticator>();
  auto rpc = vumo::core::transport::rpc::Rpc::connect(rpc_text, authenticator);
  if (!rpc) return std::unexpected(rpc.error());
  setup.rpc = std::move(*rpc);
  auto object = vumo::core::transport::object::ObjectStore::create(object_text, authenticator);
  if (!object) return std::unexpected(object.error());
  setup.object = std::make_shared<const vumo::core::transport::object::ObjectStore>(std::move(*object));
  return setup;
}

// The callback arrives as a pointer to a function pointer, and NULL at either level counts as no
// callback. No callback pool is passed on, so the adapter finds none to lock and opens no account
// scope around the call.
vumo::core::transport::rpc::IntegrityProvider restore_integrity(vumo_on_integrity_cb* on_integrity,
                                                                std::shared_ptr<const vumo::interface::UserData> shared) {
  const vumo_on_integrity_cb call = on_integrity == nullptr ? nullptr : *on_integrity;
  if (call == nullptr) return {};  // the operation refuses to start without one
  return vumo::interface::make_integrity_adapter(call, std::move(shared));
}

// The collection is returned as a raw owning pointer, which the callers hand straight on to the
// application.
vumo_collection_verifiable_credential* new_credentials(std::vector<vumo::core::credential::VerifiableCredential> list) {
  auto* collection = new vumo_collection_verifiable_credential{};
  for (auto& credential : list) collection->push(std::move(credential));
  return collection;
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_status vumo_account_backup_key_create(vumo_account* account,
                                                       const vumo_verifiable_presentation* presentation,
                                                       const uint8_t* backup_key, size_t backup_key_len) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto created = vumo::interface::blocking_frame<void>([&](auto completion) {
    // The key is copied into a buffer of its own: with a length of 32, the 32 bytes from
    // backup_key on. A length of 0 gives an empty key, which is left to the operation to judge.
    Account::backup_key_create(parts, presentation->presentation, Bytes(backup_key, backup_key + backup_key_len),
                               std::move(completion));
  });
  return vumo::interface::status_of(created);
}

// The shared helper treats the missing cases differently from the blocking form: without a
// callback nothing is started, and a NULL account is reported through the callback before this
// function returns.
VUMO_EXPORT void vumo_account_backup_key_create_async(vumo_account* account,
                                                      const vumo_verifiable_presentation* presentation,
                                                      const uint8_t* backup_key, size_t backup_key_len,
                                                      vumo_completion_status_cb* completion, void* user_data) {
  vumo::interface::async_status_call(account, completion, user_data, [&](auto& parts, auto done) {
    Account::backup_key_create(parts, presentation->presentation, Bytes(backup_key, backup_key + backup_key_len),
                               std::move(done));
  });
}

VUMO_EXPORT vumo_status vumo_backup_key_restore(const char* rpc_endpoint, const char* object_endpoint,
                                                const vumo_verifiable_presentation* presentation,
                                                const vumo_object* first_object, const vumo_object* second_object,
                                                vumo_on_integrity_cb* on_integrity, void* user_data,
                                                vumo_bytes_buffer** out_key,
                                                vumo_collection_verifiable_credential** out_credentials) {
  auto shared = std::make_shared<const vumo::interface::UserData>(vumo::interface::UserData{user_data});
  auto integrity = restore_integrity(on_integrity, shared);
  auto setup = set_up_restore(rpc_endpoint, object_endpoint);
  // On this return, as on the later failure return, neither out parameter has been written, so
  // callers may read them only after STATUS_OK.
  if (!setup) return vumo::interface::status_of(setup);
  auto restored = vumo::interface::blocking_frame_5s<BackupRestoreResult>([&](Completion<BackupRestoreResult> done) {
    // The operation's completion keeps the runtime it runs on until the operation is over.
    Completion<BackupRestoreResult> keeping = [runtime = setup->runtime, done](Result<BackupRestoreResult> result) {
      done(std::move(result));
    };
    vumo::core::account::backup_key_restore_spawn(setup->runtime->get_executor(), setup->rpc, setup->object,
                                                  presentation->presentation, first_object->object,
                                                  second_object->object, std::move(integrity), std::move(keeping));
  });
  // Gives up this function's share before the outcome is looked at. If the completion has already
  // let go, the pool is joined here on the calling thread; if the operation still holds it, the
  // pool lives on until that ends.
  setup->runtime.reset();
  if (!restored) return vumo::interface::status_of(restored);
  *out_key = new vumo_bytes_buffer{std::move(restored->encryption_key)};
  *out_credentials = new_credentials(std::move(restored->credentials));
  return STATUS_OK;
}

VUMO_EXPORT void vumo_backup_key_restore_async(const char* rpc_endpoint, const char* object_endpoint,
                                               const vumo_verifiable_presentation* presentation,
                                               const vumo_object* first_object, const vumo_object* second_object,
                                               vumo_on_integrity_cb* on_integrity,
                                               vumo_completion_backup_key_restore_cb* completion, void* user_data) {
  const vumo_completion_backup_key_restore_cb call = completion == nullptr ? nullptr : *completion;
  // Checked before the setup, so a call nobody listens to creates no threads and opens no client.
  if (call == nullptr) return;
  auto shared = std::make_shared<const vumo::interface::UserData>(vumo::interface::UserData{user_data});
  auto integrity = restore_integrity(on_integrity, shared);
  auto setup = set_up_restore(rpc_endpoint, object_endpoint);
  // The setup runs on the calling thread, so its failure reaches the callback there, before this
  // function returns, and not on a restore thread.
  if (!setup) return call(user_data, vumo::interface::status_of(setup), nullptr, nullptr);
  // Runs on a thread of the restore's own runtime, which it keeps alive until it is done.
  Completion<BackupRestoreResult> finish = [runtime = setup->runtime, call,
                                            shared](Result<BackupRestoreResult> restored) {
    // The callback gets either a failure status with two NULL handles or STATUS_OK with two new
    // ones, never a mixture.
    if (!restored) return call(shared->pointer, vumo::interface::status_of(restored), nullptr, nullptr);
    call(shared->pointer, STATUS_OK, new vumo_bytes_buffer{std::move(restored->encryption_key)},
         new_credentials(std::move(restored->credentials)));
  };
  // Once this function returns, its own share of the pool is gone and the completion's share keeps
  // the threads running. When that last share is dropped on one of those threads, the deleter
  // takes its detached-thread branch.
  vumo::core::account::backup_key_restore_spawn(setup->runtime->get_executor(), setup->rpc, setup->object,
                                                presentation->presentation, first_object->object,
                                                second_object->object, std::move(integrity), std::move(finish));
}

}  // extern "C"
