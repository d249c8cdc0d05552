/*
 * Gives the text code by which a peer can reach the SDK's own inbox, and answers through a
 * completion instead of a return value. One transaction first reads what the store already holds,
 * which may settle the call: no text when paired, the recorded code when a pairing is pending, an
 * error when the SDK key pair is missing. Otherwise the tokens are issued, the inbox is opened
 * over the websocket, a second transaction records the pairing, the authenticator gets the key
 * pair and the inbox is subscribed, in that order.
 */
#include "account/pairing_code.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <limits>
#include <utility>
#include <vector>

#include "account/account.hpp"
#include "account/inbox_operations.hpp"
#include "e2e/e2e.hpp"
#include "event/anonymous.hpp"
#include "message/codec.hpp"
#include "storage/identity_queries.hpp"
#include "storage/inbox_open_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/task.hpp"
#include "storage/transaction.hpp"
#include "token/token.hpp"

namespace vumo::core::account {

void Account::sdk_pairing_code(const AccountParts& parts, Completion<std::optional<std::string>> completion) {
  // The coroutine takes the parts by value, so the caller's reference need not outlive this call.
  // Being detached, it has no awaiting caller: results and errors travel through the completion.
  boost::asio::co_spawn(parts.runtime, operation::sdk_pairing_code(parts, std::move(completion)),
                        boost::asio::detached);
}

namespace operation {

namespace {

// Keeps the SDK role beside the inbox role, since read_stored_pairing looks the key pair up by the
// SDK role on later calls.
constexpr std::int64_t paired_sdk_key_roles = sdk_key_role | inbox_key_role;
// Covers the request only; the send token inside it still runs out by itself. Being the largest
// value of its type, it must not be added to.
constexpr std::int64_t discovery_request_never_expires = std::numeric_limits<std::int64_t>::max();

// What the store says before anything new is made.
struct StoredPairing {
  // When true, the other two fields were never looked up and stay empty.
  bool paired = false;
  std::optional<std::string> recorded_code;
  std::optional<keypair::SigningKeyPair> sdk_keypair;
};

Result<StoredPairing> read_stored_pairing(storage::Connection& connection) {
  StoredPairing stored;
  auto messaging = storage::query::keypair_signing_by_roles(connection, messaging_key_role);
  if (!messaging) return fail(messaging.error());
  if (!messaging->empty()) {
    stored.paired = true;
    return stored;
  }
  auto sdk = storage::query::keypair_signing_by_roles(connection, sdk_key_role);
  if (!sdk) return fail(sdk.error());
  // A missing key pair is no error yet: the caller first looks for a recorded code, which can be
  // given without it.
  if (!sdk->empty()) stored.sdk_keypair = std::move(sdk->front());

  auto tasks = storage::query::task_by_type_visibility_flags(connection, pairing_task_type, 0, pairing_task_flags);
  if (!tasks) return fail(tasks.error());
  // Only the first task counts; one without a state records no code.
  if (!tasks->empty() && tasks->front().state) {
    // The task's state is the encoded message that record_pairing stored, not the text, so the
    // text is made from it again. A state that does not decode fails the call rather than starting
    // a second pairing.
    auto message = event::AnonymousMessage::decode(*tasks->front().state);
    if (!message) return fail(message.error());
    auto text = message->encode_to_string();
    if (!text) return fail(text.error());
    stored.recorded_code = std::move(*text);
  }
  return stored;
}

// Records a new pairing: the SDK key becomes an inbox, gets a key package, the code is kept
// in a pairing task with its follow-up, and the inbox's token and subscription are stored.
// Gives the code's text.
Result<std::string> record_pairing(storage::Connection& connection, const keypair::SigningKeyPair& sdk_keypair,
                                   std::int64_t start, const Bytes& send_token, const Bytes& subscription_token) {
  // The inbox is addressed by the SDK's public key and is its own subscriber, hence the same value
  // in several places below.
  const Bytes& address = sdk_keypair.public_key;
  if (auto updated = storage::query::keypair_roles_update(connection, address, paired_sdk_key_roles); !updated) {
    return fail(updated.error());
  }
  auto key_package = crypto::e2e::mls_key_package_create(connection, sdk_keypair);
  if (!key_package) return fail(key_package.error());

  message::DiscoveryRequestBuilder builder;
  builder.key_package(message::DiscoveryKeyPackage{address, std::move(key_package->key_package), send_token});
  builder.expires(discovery_request_never_expires);
  auto request = builder.finish();
  if (!request) return fail(request.error());
  // Taken before the request is moved into the message below; it becomes the pairing task's
  // reference.
  const auto request_id = request->id();
  Bytes reference(request_id.begin(), request_id.end());

  event::AnonymousMessage message(std::move(*request));
  auto text = message.encode_to_string();
  if (!text) return fail(text.error());

  auto pairing = storage::Task::create(pairing_task_type);
  pairing.flags = pairing_task_flags;
  pairing.state = message.encode();
  pairing.reference = std::move(reference);
  pairing.status = 1;
  if (auto made = storage::query::task_create(connection, pairing); !made) return fail(made.error());

  auto follow_up = storage::Task::create(pairing_follow_up_task_type);
  follow_up.flags = pairing_task_flags;
  // Refers to the pairing task by id, so that task is made and stored first.
  follow_up.add_parent(pairing.id);
  if (auto made = storage::query::task_create(connection, follow_up); !made) return fail(made.error());

  if (auto made = storage::query::token_create(connection, address, address, address, token::TokenKind::Subscription,
                                               subscription_token);
      !made) {
    return fail(made.error());
  }
  if (auto made = storage::query::subscription_create(connection, address, address, start); !made) {
    return fail(made.error());
  }
  return std::move(*text);
}

}  // namespace

boost::asio::awaitable<void> sdk_pairing_code(AccountParts parts, Completion<std::optional<std::string>> completion) {
  auto storage = parts.storage->require();
  if (!storage) {
    completion(fail(storage.error()));
    co_return;
  }
  // Read once, so that both tokens, the subscription and the stored subscription row start at the
  // same second.
  const std::int64_t start = network_now_seconds();

  auto stored = storage::Transaction::run(**storage, read_stored_pairing);
  if (!stored) {
    completion(fail(stored.error()));
    co_return;
  }
  if (stored->paired) {
    completion(std::optional<std::string>());
    co_return;
  }
  if (stored->recorded_code) {
    completion(std::move(stored->recorded_code));
    co_return;
  }
  if (!stored->sdk_keypair) {
    completion(fail(SdkErrorKind::KeyPairNotFound));
    co_return;
  }
  const keypair::SigningKeyPair sdk_keypair = std::move(*stored->sdk_keypair);
  const Bytes& address = sdk_keypair.public_key;

  // With a start of 1700000000 the token expires at 1707884000, the start plus 7884000 seconds.
  auto send_token =
      token::issue_bearer_token(sdk_keypair, std::nullopt, start, start + pairing_send_token_lifetime);
  if (!send_token) {
    completion(fail(send_token.error()));
    co_return;
  }
  auto subscription_token = token::issue_subscription_token(sdk_keypair, address, start);
  if (!subscription_token) {
    completion(fail(subscription_token.error()));
    co_return;
  }
  auto subscription = own_inbox_subscription(sdk_keypair, *subscription_token, start, start);
  if (!subscription) {
    completion(fail(subscription.error()));
    co_return;
  }

  // Opened before anything is recorded: a failed open then leaves no code in the store for an
  // inbox that could not be opened.
  auto websocket = parts.websocket->require();
  if (!websocket) {
    completion(fail(websocket.error()));
    co_return;
  }
  auto opened = co_await (*websocket)->open(sdk_keypair);
  if (!opened) {
    completion(fail(opened.error()));
    co_return;
  }

  // The lambda may capture locals by reference because the transaction ends before the coroutine
  // next suspends.
  auto code = storage::Transaction::run(**storage, [&](storage::Connection& connection) {
    return record_pairing(connection, sdk_keypair, start, *send_token, *subscription_token);
  });
  if (!code) {
    completion(fail(code.error()));
    co_return;
  }

  // Waits until the pairing is recorded, so that a failure above leaves the authenticator as it
  // was.
  parts.authenticator->set_keypair(sdk_keypair);

  std::vector<transport::websocket::Subscription> subscriptions;
  subscriptions.push_back(std::move(*subscription));
  auto subscribed = co_await (*websocket)->subscribe(std::move(subscriptions));
  // The code is already recorded at this point, so a later call answers with it from the store.
  if (!subscribed) {
    completion(fail(subscribed.error()));
    co_return;
  }
  completion(std::optional<std::string>(std::move(*code)));
}

}  // namespace operation

}  // namespace vumo::core::account
