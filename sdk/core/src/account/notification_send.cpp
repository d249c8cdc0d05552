// Push notification send: a notification signed as the account's own member of the
// connection group it shares with the peer, sealed to the push key in each of the peer's push
// tokens, and handed to the rpc service once per token.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <utility>
#include <vector>

#include "account/account.hpp"
#include "account/rpc_await.hpp"
#include "encoding/base64.hpp"
#include "event/notification.hpp"
#include "keypair/keypair.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/transaction.hpp"
#include "token/authenticator.hpp"
#include "token/token.hpp"

namespace vumo::core::account {

namespace operation {
namespace {

// Minimum length for the group and member addresses read from storage.
constexpr std::size_t address_size = 33;

struct PushEntry {
  // The order is part of the call: the vector goes to push_notify as it is built in build_entries.
  std::vector<Bytes> tokens;  // the peer's push token, the group's subscription token, a fresh authentication token
  Bytes payload;              // the signed notification sealed to the push token's key
};

// Owns its inputs, because the coroutine may run after the entry has returned. The storage and rpc
// slots are shared and are asked for their content only once the coroutine runs.
struct NotificationSendTask {
  SharedSlot<storage::Connection> storage;
  SharedSlot<transport::rpc::Rpc> rpc;
  Bytes recipient;
  message::ContentSummary summary;
  Completion<void> completion;
};

// An authentication token of `signer` bound to the sealed payload, so that the push service
// can tell which member asked for it.
Result<Bytes> payload_token(const keypair::SigningKeyPair& signer, const Bytes& sealed) {
  token::Authenticator authenticator;
  authenticator.set_keypair(signer);
  auto tokens = token::issue_authentication_token(authenticator, sealed);
  if (!tokens) return fail(tokens.error());
  return std::move(tokens->authentication);
}

// Works through all tokens before anything is sent. One token that cannot be decoded or sealed to
// fails the whole list, so in that case no push goes out at all.
Result<std::vector<PushEntry>> build_entries(storage::Connection& connection, const Bytes& recipient,
                                             const message::ContentSummary& summary) {
  auto found = storage::query::group_by_member_and_purpose(connection, recipient);
  if (!found) return fail(found.error());
  if (*found && (*found)->size() < address_size) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  // When no group is found for the recipient, the recipient is itself taken as the group address,
  // and the lookups below use it as such.
  const Bytes group = *found ? std::move(**found) : recipient;

  auto member = storage::query::group_member_by_group_and_purpose(connection, group);
  if (!member) return fail(member.error());
  // The account's own member in the group is needed twice: its address goes into the notification,
  // and its key pair signs both the notification and the authentication tokens.
  if (!*member) return fail(SdkErrorKind::KeyPairNotFound);
  if ((*member)->size() < address_size) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  auto signer = storage::query::keypair_signing_by_address(connection, **member);
  if (!signer) return fail(signer.error());
  if (!*signer) return fail(SdkErrorKind::KeyPairNotFound);

  const event::Notification notification{**member, group, summary};
  // Encoded once; the same bytes are sealed separately for each push token below.
  auto encoded = notification.encode(**signer);
  if (!encoded) return fail(encoded.error());

  auto subscriptions = storage::query::token_by_address_and_kind(connection, group, token::TokenKind::Subscription);
  if (!subscriptions) return fail(subscriptions.error());
  if (subscriptions->empty()) return fail(SdkErrorKind::TokenEncodingInvalid);
  // The first subscription token serves every entry. The reference points into `subscriptions`,
  // and each entry takes its own copy.
  const Bytes& subscription = subscriptions->front();

  auto stored = storage::query::token_by_address_and_kind(connection, group, token::TokenKind::Bearer);
  if (!stored) return fail(stored.error());
  std::vector<PushEntry> entries;
  for (auto& bytes : *stored) {
    auto decoded = token::Token::decode(bytes);
    if (!decoded) return fail(decoded.error());
    // Push tokens are found among the rows stored as Bearer, so the decoded kind decides. Of three
    // rows with one Push token, one entry results; with none, the list is empty and the send
    // completes successfully without a call to the service.
    if (decoded->kind() != token::TokenKind::Push) continue;
    auto push_key = token::Token::push_key_bytes(bytes);
    if (!push_key) return fail(push_key.error());
    auto key = keypair::ExchangePublicKey::from_bytes(*push_key);
    if (!key) return fail(key.error());
    auto sealed = key->seal_anonymous(*encoded);
    if (!sealed) return fail(sealed.error());
    auto authentication = payload_token(**signer, *sealed);
    if (!authentication) return fail(authentication.error());
    // The moves must come last: `bytes` is read for the push key and `sealed` for the
    // authentication token before either is given away.
    entries.push_back(PushEntry{{std::move(bytes), subscription, std::move(*authentication)}, std::move(*sealed)});
  }
  return entries;
}

boost::asio::awaitable<void> notification_send(std::unique_ptr<NotificationSendTask> owned) {
  // The owning pointer is a coroutine parameter and lives in its frame, so this reference stays
  // valid across each co_await.
  NotificationSendTask& task = *owned;
  auto store = task.storage->require();
  if (!store) {
    task.completion(fail(store.error()));
    co_return;
  }
  auto rpc = task.rpc->require();
  if (!rpc) {
    task.completion(fail(rpc.error()));
    co_return;
  }
  auto entries = storage::Transaction::run(
      **store, [&](storage::Connection& connection) { return build_entries(connection, task.recipient, task.summary); });
  store->reset();  // no store is held while the service is asked
  if (!entries) {
    task.completion(fail(entries.error()));
    co_return;
  }
  // Tokens are served one after another, and the first failure ends the loop. If the second of
  // three fails, the first push has been handed over, the third is not tried, and the caller gets
  // the error.
  for (auto& entry : *entries) {
    auto sent = co_await await_rpc<void>([&](transport::rpc::Completion<void> done) {
      (*rpc)->push_notify(encoding::base64url_encode(entry.payload), std::move(entry.tokens), std::move(done));
    });
    if (!sent) {
      task.completion(fail(sent.error()));
      co_return;
    }
  }
  task.completion({});
}

}  // namespace
}  // namespace operation

void Account::notification_send(const AccountParts& parts, Bytes recipient, const message::ContentSummary& summary,
                                Completion<void> completion) {
  // The summary comes in by reference and is copied into the task, so the caller's may go away
  // once this returns.
  auto task = std::make_unique<operation::NotificationSendTask>(
      operation::NotificationSendTask{parts.storage, parts.rpc, std::move(recipient), summary, std::move(completion)});
  boost::asio::co_spawn(parts.runtime, operation::notification_send(std::move(task)), boost::asio::detached);
}

}  // namespace vumo::core::account
