/*
 * Runs two detached coroutines that exchange a backup key with the rpc service: one hands over a
 * key for a presentation's holder, the other fetches a key and credentials back. Each entry
 * function puts its inputs into a heap task and spawns the coroutine, and the outcome travels only
 * through the task's completion. Both coroutines stop at the first error, so an early exit has to
 * call the completion before co_return. The restore also has an order to keep: encrypt both
 * objects, upload both, then send their references with the request.
 */
#include "account/backup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <utility>

#include "account/account.hpp"
#include "account/rpc_await.hpp"
#include "credential/address.hpp"

namespace vumo::core::account {

namespace operation {
namespace {

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What a create's task holds. Kept on the heap: a coroutine frame above asio's recycling
// limit makes g++ 12 warn of a mismatched delete that does not happen.
struct BackupCreateTask {
  // The slot is read when the task runs, not when the caller asks, so the create uses the client
  // the account holds at that moment. A restore has its client fixed at the call.
  SharedSlot<transport::rpc::Rpc> rpc;
  credential::VerifiablePresentation presentation;
  Bytes key;
  Completion<void> completion;
};

struct BackupRestoreTask {
  std::shared_ptr<transport::rpc::Rpc> rpc;
  std::shared_ptr<const transport::object::ObjectStore> object;
  credential::VerifiablePresentation presentation;
  crypto::aead::Object first;
  crypto::aead::Object second;
  transport::rpc::IntegrityProvider integrity;
  Completion<BackupRestoreResult> completion;
};

boost::asio::awaitable<void> backup_key_create(std::unique_ptr<BackupCreateTask> owned) {
  // The coroutine owns the task through `owned`, so this reference and the lambda's captures stay
  // valid across the co_await.
  BackupCreateTask& task = *owned;
  // Parsing first makes an unreadable holder fail before any request. The request carries the
  // parsed address formatted again, not the presentation's own text.
  auto holder = credential::Address::parse(task.presentation.holder);
  if (!holder) {
    task.completion(fail(holder.error()));
    co_return;
  }
  auto rpc = task.rpc->require();
  if (!rpc) {
    task.completion(fail(rpc.error()));
    co_return;
  }
  auto json = task.presentation.to_json();
  if (!json) {
    task.completion(fail(json.error()));
    co_return;
  }
  auto created = co_await await_rpc<void>([&](transport::rpc::Completion<void> done) {
    (*rpc)->backup_create(holder->fmt(), bytes_of(*json), std::move(task.key), std::move(done));
  });
  task.completion(std::move(created));
}

// All or nothing: one credential that does not parse fails the whole restore, and the key already
// received is dropped with it.
Result<BackupRestoreResult> read_restored(transport::rpc::BackupRestoreResult restored) {
  BackupRestoreResult result{std::move(restored.encryption_key), {}};
  result.credentials.reserve(restored.credentials.size());
  for (const auto& text : restored.credentials) {
    // The view borrows the received bytes without copying; they stay alive because `restored` is
    // held by value.
    auto credential =
        credential::VerifiableCredential::from_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!credential) return fail(credential.error());
    result.credentials.push_back(std::move(*credential));
  }
  return result;
}

boost::asio::awaitable<void> backup_key_restore(std::unique_ptr<BackupRestoreTask> owned) {
  BackupRestoreTask& task = *owned;
  if (!task.rpc || !task.object) {
    task.completion(fail(SdkErrorKind::AccountNotConfigured));
    co_return;
  }
  // Without a provider there can be no attestation, and the request would only be refused:
  // nothing is uploaded for it.
  if (!task.integrity) {
    task.completion(fail(SdkErrorKind::RpcUnknown));
    co_return;
  }
  // Both objects are encrypted before either is uploaded, so a failure on the second one leaves
  // nothing in the object store.
  auto first = crypto::aead::encrypt_object(task.first);
  if (!first) {
    task.completion(fail(first.error()));
    co_return;
  }
  auto second = crypto::aead::encrypt_object(task.second);
  if (!second) {
    task.completion(fail(second.error()));
    co_return;
  }
  // `upload` is a plain call, not awaited, so the coroutine holds its thread until it returns. If
  // the second upload fails, the first has already happened.
  for (const Bytes* ciphertext : {&*first, &*second}) {
    if (auto uploaded = task.object->upload(*ciphertext); !uploaded) {
      task.completion(fail(uploaded.error()));
      co_return;
    }
  }
  auto json = task.presentation.to_json();
  if (!json) {
    task.completion(fail(json.error()));
    co_return;
  }
  transport::rpc::ObjectReference first_reference{*task.first.id, *task.first.key};
  transport::rpc::ObjectReference second_reference{*task.second.id, *task.second.key};
  auto restored = co_await await_rpc<transport::rpc::BackupRestoreResult>(
      [&](transport::rpc::Completion<transport::rpc::BackupRestoreResult> done) {
        task.rpc->backup_restore(std::move(second_reference), std::move(first_reference), bytes_of(*json),
                                 task.integrity, std::move(done));
      });
  if (!restored) {
    task.completion(fail(restored.error()));
    co_return;
  }
  task.completion(read_restored(std::move(*restored)));
}

}  // namespace
}  // namespace operation

void Account::backup_key_create(const AccountParts& parts, const credential::VerifiablePresentation& presentation,
                                Bytes key, Completion<void> completion) {
  // The presentation is copied because the caller's reference may be gone by the time the
  // coroutine reads it.
  auto task = std::make_unique<operation::BackupCreateTask>(
      operation::BackupCreateTask{parts.rpc, presentation, std::move(key), std::move(completion)});
  boost::asio::co_spawn(parts.runtime, operation::backup_key_create(std::move(task)), boost::asio::detached);
}

void backup_key_restore_spawn(const boost::asio::any_io_executor& runtime, std::shared_ptr<transport::rpc::Rpc> rpc,
                              std::shared_ptr<const transport::object::ObjectStore> object,
                              const credential::VerifiablePresentation& presentation,
                              const crypto::aead::Object& first, const crypto::aead::Object& second,
                              transport::rpc::IntegrityProvider integrity,
                              Completion<BackupRestoreResult> completion) {
  // The initializers are positional: their order must follow the members of BackupRestoreTask,
  // where `first` and `second` share a type and could be swapped without a compile error.
  auto task = std::make_unique<operation::BackupRestoreTask>(
      operation::BackupRestoreTask{std::move(rpc), std::move(object), presentation, first, second,
                                   std::move(integrity), std::move(completion)});
  boost::asio::co_spawn(runtime, operation::backup_key_restore(std::move(task)), boost::asio::detached);
}

}  // namespace vumo::core::account
