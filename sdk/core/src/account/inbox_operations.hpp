#pragma once

// The bodies of inbox open and close, run as tasks on the account's runtime by
// `Account::inbox_open` and `Account::inbox_close`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "account/operation.hpp"
#include "account/parts.hpp"
#include "keypair/keypair.hpp"
#include "transport/websocket/websocket.hpp"

namespace vumo::core::account {

// The role of a key pair that is an inbox of this account.
inline constexpr std::int64_t inbox_key_role = 128;

namespace operation {

// The relay subscription of an inbox by its own key pair, under the subscription token that
// key issued for itself.
Result<transport::websocket::Subscription> own_inbox_subscription(const keypair::SigningKeyPair& inbox,
                                                                  const Bytes& subscription_token,
                                                                  std::int64_t offset, std::int64_t last_active);

// Registers `inbox` with the relay, stores it with its subscription token (and, for
// `expires` > 0, the subscription's expiry) and subscribes to it; completes with its address.
// A failed subscribe is reported although the rows stay committed.
boost::asio::awaitable<void> inbox_open(AccountParts parts, keypair::SigningKeyPair inbox, std::int64_t start,
                                        Bytes subscription_token, std::int64_t expires, Completion<Bytes> completion);

// Tells the relay that the inbox is closed, then forgets its subscriptions. Its key pair,
// tokens and expiry rows stay. KeyPairNotFound, with nothing sent, for an inbox whose key
// pair is not stored.
boost::asio::awaitable<void> inbox_close(AccountParts parts, Bytes inbox_address, Completion<void> completion);

}  // namespace operation

}  // namespace vumo::core::account
