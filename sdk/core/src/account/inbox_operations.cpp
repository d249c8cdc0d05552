/*
 * Opens and closes inboxes. The two `Account` entry points start a detached coroutine on the
 * account's runtime and hand the result to the caller's completion. Opening registers with the
 * relay first, then writes its rows in one transaction, then subscribes; closing looks up the key
 * pair, tells the relay, then deletes the subscription. Each step runs only when the one before it
 * succeeded, and earlier steps stay done when a later one fails.
 */
#include "account/inbox_operations.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>
#include <vector>

#include "account/account.hpp"
#include "storage/identity_queries.hpp"
#include "storage/inbox_open_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/transaction.hpp"
#include "token/token.hpp"

namespace vumo::core::account {

// The key pair and its token are made before the task starts, so a token failure completes before
// this call returns.
void Account::inbox_open(const AccountParts& parts, std::int64_t expires, Completion<Bytes> completion) {
  auto inbox = keypair::SigningKeyPair::generate();
  // One clock reading is shared by the token, the subscription's offset and the key pair and
  // subscription rows, so that they agree.
  const std::int64_t start = operation::network_now_seconds();
  auto subscription_token = token::issue_subscription_token(inbox, inbox.public_key, start);
  if (!subscription_token) {
    completion(fail(subscription_token.error()));
    return;
  }
  // The coroutine takes its arguments by value: it outlives this call, so its frame must own all
  // it uses.
  boost::asio::co_spawn(parts.runtime,
                        operation::inbox_open(parts, std::move(inbox), start, std::move(*subscription_token), expires,
                                              std::move(completion)),
                        boost::asio::detached);
}

void Account::inbox_close(const AccountParts& parts, Bytes inbox_address, Completion<void> completion) {
  boost::asio::co_spawn(parts.runtime, operation::inbox_close(parts, std::move(inbox_address), std::move(completion)),
                        boost::asio::detached);
}

namespace operation {

Result<transport::websocket::Subscription> own_inbox_subscription(const keypair::SigningKeyPair& inbox,
                                                                  const Bytes& subscription_token,
                                                                  std::int64_t offset, std::int64_t last_active) {
  auto token = token::Token::decode(subscription_token);
  if (!token) return fail(token.error());
  transport::websocket::Subscription subscription;
  subscription.token = std::move(*token);
  subscription.to_address = inbox.public_key;
  subscription.as_keypair = inbox;
  subscription.offset = offset;
  subscription.last_active = last_active;
  return subscription;
}

boost::asio::awaitable<void> inbox_open(AccountParts parts, keypair::SigningKeyPair inbox, std::int64_t start,
                                        Bytes subscription_token, std::int64_t expires, Completion<Bytes> completion) {
  auto storage = parts.storage->require();
  if (!storage) {
    completion(fail(storage.error()));
    co_return;
  }
  // Built before the relay is contacted, so that a token that does not decode ends the open with
  // nothing registered or stored.
  auto subscription = own_inbox_subscription(inbox, subscription_token, start, 0);
  if (!subscription) {
    completion(fail(subscription.error()));
    co_return;
  }

  auto websocket = parts.websocket->require();
  if (!websocket) {
    completion(fail(websocket.error()));
    co_return;
  }
  auto opened = co_await (*websocket)->open(inbox);
  if (!opened) {
    completion(fail(opened.error()));
    co_return;
  }

  // Refers into the coroutine's own `inbox` parameter, so it stays valid across the suspension
  // below.
  const Bytes& address = inbox.public_key;
  auto stored = storage::Transaction::run(**storage, [&](storage::Connection& connection) -> Result<void> {
    // The key pair first: it interns the address that the other rows look up.
    if (auto made = storage::query::keypair_signing_create(connection, inbox, inbox_key_role, start); !made) {
      return made;
    }
    // The inbox is every party to its own token, so one address fills all three address arguments.
    if (auto made = storage::query::token_create(connection, address, address, address, token::TokenKind::Subscription,
                                                 subscription_token);
        !made) {
      return made;
    }
    if (auto made = storage::query::subscription_create(connection, address, address, start); !made) return made;
    // Zero or a negative value writes no expiry row and still ends the transaction successfully.
    if (expires <= 0) return {};
    return storage::query::ttl_create_for_subscription(connection, address, address, network_now_seconds(), expires);
  });
  if (!stored) {
    completion(fail(stored.error()));
    co_return;
  }

  std::vector<transport::websocket::Subscription> subscriptions;
  subscriptions.push_back(std::move(*subscription));
  // Subscribing comes last, so the key pair and subscription rows are committed before messages
  // can arrive through it.
  auto subscribed = co_await (*websocket)->subscribe(std::move(subscriptions));
  if (!subscribed) {
    completion(fail(subscribed.error()));
    co_return;
  }
  completion(Bytes(address));
}

boost::asio::awaitable<void> inbox_close(AccountParts parts, Bytes inbox_address, Completion<void> completion) {
  auto storage = parts.storage->require();
  if (!storage) {
    completion(fail(storage.error()));
    co_return;
  }
  // A transaction of its own, finished before the relay is awaited, so none stays open across the
  // suspension.
  auto inbox = storage::Transaction::run(**storage, [&](storage::Connection& connection) {
    return storage::query::keypair_signing_by_address(connection, inbox_address);
  });
  if (!inbox) {
    completion(fail(inbox.error()));
    co_return;
  }
  // The outer result carries a store error; an empty inner value means that no such key pair is
  // stored.
  if (!*inbox) {
    completion(fail(SdkErrorKind::KeyPairNotFound));
    co_return;
  }
  auto websocket = parts.websocket->require();
  if (!websocket) {
    completion(fail(websocket.error()));
    co_return;
  }
  // The relay goes first: when it fails, the subscription row is still there and the key pair can
  // be read again for another close.
  auto closed = co_await (*websocket)->close(std::move(**inbox));
  if (!closed) {
    completion(fail(closed.error()));
    co_return;
  }
  auto removed = storage::Transaction::run(**storage, [&](storage::Connection& connection) {
    return storage::query::subscription_delete(connection, inbox_address);
  });
  if (!removed) {
    completion(fail(removed.error()));
    co_return;
  }
  completion({});
}

}  // namespace operation

}  // namespace vumo::core::account
