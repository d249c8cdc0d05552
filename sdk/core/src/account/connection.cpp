// The three steps by which two identities get an end-to-end encrypted conversation: the
// requester negotiates (sends a key package), the peer establishes a group from it (sends the
// commit to the new group inbox and the welcome to the requester), the requester accepts the
// welcome. Every step stores what it did before it talks to the relay, so a lost send leaves
// stored work that the stored-work pass sends again after the next connect.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "account/account.hpp"
#include "account/payloads.hpp"
#include "e2e/e2e.hpp"
#include "encoding/hex.hpp"
#include "mls/codec.hpp"
#include "mls/messages.hpp"
#include "storage/connection_queries.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/transaction.hpp"
#include "token/token.hpp"

namespace vumo::core::account {

namespace {

namespace asio = boost::asio;
namespace ws = transport::websocket;
using keypair::ExchangeKeyPair;
using keypair::SigningKeyPair;
using storage::Connection;
using storage::InboxEventKind;
using storage::Transaction;
using ByteView = std::span<const std::uint8_t>;

constexpr std::string_view log_target = "vumo_sdk::account::operation";

// Roles of the key pairs made here: a group inbox is an inbox like any other; the push
// exchange key is the one the peer's push token points at.
constexpr std::int64_t inbox_key_roles = 128;
constexpr std::int64_t push_exchange_key_roles = 1024;
// How long the peer may send to the requester's inbox and push to it.
constexpr std::int64_t negotiated_token_lifetime = 604800;

void debug(const std::string& text) { log::write(log::Level::Debug, log_target, text); }
void warn(const std::string& text) { log::write(log::Level::Warn, log_target, text); }

std::string hex(ByteView bytes) { return encoding::hex_encode(bytes); }

// Keeps two failures apart: a query that fails returns its own error, while a query that works but
// finds no row becomes KeyPairNotFound. Callers can therefore use the result without a second
// check for an absent key.
Result<SigningKeyPair> stored_signing_key_pair(Connection& connection, ByteView address) {
  auto found = storage::query::keypair_signing_by_address(connection, address);
  if (!found) return fail(found.error());
  if (!*found) return fail(SdkErrorKind::KeyPairNotFound);
  return std::move(**found);
}

// The next sequence number from `from` to `to`: one above the pair's last one, or 1 for a
// pair that never sent (its counters are created then). `label` names the step in the log.
Result<std::uint64_t> next_sequence(Connection& connection, ByteView from, ByteView to, const std::string& label) {
  // The counter is advanced on the caller's connection, and both callers run inside a transaction.
  // The new number is therefore stored together with the outbox row that uses it.
  auto metrics = storage::query::metrics_sequences(connection, from, to);
  if (!metrics) return fail(metrics.error());
  if (*metrics) {
    const auto [sequence_tx, sequence_rx] = **metrics;
    debug(label + ": metrics loaded from: " + hex(from) + " to: " + hex(to) + " sequence_tx: " +
          std::to_string(sequence_tx) + " sequence_rx: " + std::to_string(sequence_rx));
    // Only the sending counter moves. With sequence_tx 4 and sequence_rx 7 stored, 5 is written
    // and returned, and sequence_rx stays 7.
    if (auto updated = storage::query::metrics_sequence_tx_update(connection, sequence_tx + 1, from, to); !updated) {
      return fail(updated.error());
    }
    return static_cast<std::uint64_t>(sequence_tx + 1);
  }
  debug(label + ": metrics created from: " + hex(from) + " to: " + hex(to) + " sequence_tx: 1 sequence_rx: 0");
  // The row starts at sequence_tx 1 because this call already uses up number 1; the next call for
  // the same pair finds 1 and returns 2.
  if (auto created = storage::query::metrics_create(connection, from, to, 1, 0); !created) return fail(created.error());
  return 1;
}

// Whoever hands in a key package must be the identity its credential names (the address of
// its signature key): otherwise anyone could pass another identity's key package off as their
// own, and the group would admit that identity under the sender's name. A package whose own
// signature does not verify was changed on its way here: refused as unreadable before anything
// is stored, rather than failing deep inside the group's creation as a storage fault.
Result<void> check_key_package_sender(ByteView sender, ByteView key_package) {
  Bytes signer;
  // The bytes come from a peer, so the decoder may throw on them. The catch below turns that into
  // MessageEncodingInvalid, the same error a bad signature gives, and keeps the exception from
  // leaving the coroutine.
  try {
    std::size_t used = 0;
    const auto package = mls::decode_prefix<mls::KeyPackage>(key_package, used);
    if (!package.verify()) {
      warn("connection_establish: key package signature does not verify");
      return fail(SdkErrorKind::MessageEncodingInvalid);
    }
    signer.reserve(keypair::kPublicKeySize);
    // An address is the key type byte followed by the raw public key. The type byte is put in
    // front of the package's signature key so that the result can be compared with `sender` byte
    // for byte.
    signer.push_back(static_cast<std::uint8_t>(keypair::KeyType::Signing));
    signer.insert(signer.end(), package.leaf_node.signature_key.begin(), package.leaf_node.signature_key.end());
  } catch (const std::exception& error) {
    warn(std::string("connection_establish: key package decode failed: ") + error.what());
    return fail(SdkErrorKind::MessageEncodingInvalid);
  }
  // The comparison covers length as well as content, so a sender that is only a prefix of the
  // address, or an empty one, is refused too.
  if (!std::ranges::equal(signer, sender)) {
    warn("connection_establish: key package was not made by its sender " + hex(sender));
    return fail(SdkErrorKind::WebsocketProtocolSenderInvalid);
  }
  return {};
}

}  // namespace

namespace operation {

namespace {

// What the send needs once the transaction is over. The payload and sequence are the same ones
// queued in the outbox, so the direct send and a later resend carry the same event.
struct NegotiatedEvent {
  SigningKeyPair sender;
  std::uint64_t sequence = 0;
  Bytes payload;
};

// Everything a negotiation stores, in the caller's transaction.
Result<NegotiatedEvent> store_negotiation(Connection& connection, const Bytes& as_address, const Bytes& with_address,
                                          std::int64_t expires, std::int64_t start) {
  // The identity's own key is looked up before anything is written: an address this account has no
  // signing key for ends the negotiation with KeyPairNotFound.
  auto sender = stored_signing_key_pair(connection, as_address);
  if (!sender) return fail(sender.error());
  if (auto interned = storage::query::address_create(connection, with_address); !interned) {
    return fail(interned.error());
  }
  auto sequence = next_sequence(connection, as_address, with_address, "connection negotiate");
  if (!sequence) return fail(sequence.error());

  auto key_package = crypto::e2e::mls_key_package_create(connection, *sender);
  if (!key_package) return fail(key_package.error());

  // This key pair is stored because the peer will be given its public half in the push token. The
  // seal key made further down is deliberately left out of storage.
  auto push_key = ExchangeKeyPair::generate();
  if (auto stored = storage::query::keypair_exchange_create(connection, push_key, push_exchange_key_roles,
                                                            network_now_seconds());
      !stored) {
    return fail(stored.error());
  }
  // A positive `expires` gives the key package and the push key a lifetime row each, counted from
  // the same `now`, so that they run out together. Zero or a negative value writes neither row.
  if (expires > 0) {
    const std::int64_t now = network_now_seconds();
    if (auto written = storage::query::ttl_create_for_key_package(connection, key_package->reference, now, expires);
        !written) {
      return fail(written.error());
    }
    if (auto written = storage::query::ttl_create_for_keypair(connection, push_key.public_key, now, expires);
        !written) {
      return fail(written.error());
    }
  }

  // The tokens' lifetime does not depend on `expires`: it is 604800 seconds, which is 7 * 24 *
  // 3600, or seven days. Issued at 1000000, a token ends at 1604800, or slightly later if the
  // clock moves on between the two readings.
  const std::int64_t issued = network_now_seconds();
  auto send_token = token::issue_bearer_token(*sender, ByteView(with_address), issued,
                                              network_now_seconds() + negotiated_token_lifetime);
  if (!send_token) return fail(send_token.error());
  // The push token's sealed payload is empty and sealed to a key nobody keeps: what the peer
  // needs of it is the push key, which travels in the clear.
  const auto seal_key = ExchangeKeyPair::generate();
  auto push_token = token::issue_push_token(*sender, ByteView(with_address), seal_key.public_key,
                                            push_key.public_key, issued,
                                            network_now_seconds() + negotiated_token_lifetime, false, {});
  if (!push_token) return fail(push_token.error());

  Bytes payload = encode_key_package_payload(*sender, with_address, *sequence, key_package->key_package,
                                             *send_token, *push_token);
  // The row is written in the same transaction as the counter and the keys. It holds the finished
  // payload, so sending it again needs no new key package and no new sequence number.
  if (auto queued = storage::query::outbox_create(connection, storage::inbox_event_code(InboxEventKind::KeyPackage),
                                                  std::nullopt, as_address, with_address, payload, start,
                                                  static_cast<std::int64_t>(*sequence));
      !queued) {
    return fail(queued.error());
  }
  // The key pair is moved out last, because the tokens and the payload above are still made with
  // it.
  return NegotiatedEvent{std::move(*sender), *sequence, std::move(payload)};
}

asio::awaitable<void> connection_negotiate(SharedSlot<Connection> storage_slot,
                                           SharedSlot<ws::Websocket> websocket_slot, Bytes as_address,
                                           Bytes with_address, std::int64_t expires, std::int64_t start,
                                           Completion<void> completion) {
  // An account without storage ends here, before a sequence number is used or a key is made.
  auto store = storage_slot->load();
  if (!store) {
    completion(fail(SdkErrorKind::AccountNotConfigured));
    co_return;
  }
  auto event = Transaction::run(*store, [&](Connection& connection) {
    return store_negotiation(connection, as_address, with_address, expires, start);
  });
  // Lets go of the storage before waiting for the relay, so that a slow send does not keep this
  // task holding on to it.
  store.reset();
  if (!event) {
    warn("key package transaction failed with " + event.error().text());
    completion(fail(event.error()));
    co_return;
  }

  // The websocket is looked up only after the event is stored. AccountNotConfigured from here
  // therefore does not mean that nothing happened: the key package stays queued, and calling
  // negotiate again would queue another one under the next sequence number.
  auto websocket = websocket_slot->load();
  if (!websocket) {
    warn("key package failed with account not configured");
    completion(fail(SdkErrorKind::AccountNotConfigured));
    co_return;
  }
  debug("sending key package to websocket");
  // The completion gets the result of this send, success or error. A failure does not undo the
  // transaction, so the outbox row outlives it.
  auto sent = co_await websocket->send({}, std::move(event->sender), std::move(with_address),
                                       std::move(event->payload), event->sequence, std::nullopt,
                                       static_cast<std::uint8_t>(ws::PayloadType::KeyPackage));
  if (!sent) warn("error sending key package to websocket! " + sent.error().text());
  completion(std::move(sent));
}

// What establishing's task holds: its inputs and what the entry made before it started. The task
// keeps it on the heap: a coroutine frame above asio's recycling limit (1020 bytes) makes g++ 12
// warn of a mismatched delete that does not happen.
struct EstablishTask {
  SharedSlot<Connection> storage;
  SharedSlot<ws::Websocket> websocket;
  Bytes as_address;
  // Taken from the key package's sender. It is only a claim until check_key_package_sender has
  // matched it against the package's signature key.
  Bytes requester;
  Bytes key_package;
  // A key pair made for this group alone. Its public key is the group's address, and it signs all
  // four tokens below.
  SigningKeyPair group;
  // One clock reading shared by the tokens, both outbox rows and the subscription, so that they
  // agree on when the group began.
  std::int64_t start = 0;
  // The four tokens are issued by the entry, which reports no errors itself. They are kept as
  // results so that the coroutine can pass a failure to the completion.
  Result<Bytes> send_for_self;
  Result<Bytes> send_for_requester;
  Result<Bytes> subscription_for_self;
  Result<Bytes> subscription_for_requester;
  Completion<Bytes> completion;
};

// Carries a sequence for the welcome only. The commit needs none, being the first event in a new
// inbox and so number 1.
struct EstablishedEvents {
  SigningKeyPair sender;
  std::uint64_t welcome_sequence = 0;
  Bytes commit_payload;
  Bytes welcome_payload;
};

// Writes everything about the new group in one transaction, from its members to the two queued
// events. The caller must already have checked the four token results, since they are dereferenced
// here without a test.
Result<EstablishedEvents> store_group(Connection& connection, const EstablishTask& task) {
  const Bytes& group = task.group.public_key;
  const Bytes& as_address = task.as_address;
  const Bytes& requester = task.requester;
  auto sender = stored_signing_key_pair(connection, as_address);
  if (!sender) return fail(sender.error());
  if (auto written = storage::query::subscription_create(connection, group, as_address, network_now_seconds());
      !written) {
    return fail(written.error());
  }
  if (auto written = storage::query::group_create(connection, group); !written) return fail(written.error());
  if (auto written = storage::query::member_create(connection, group, as_address); !written) {
    return fail(written.error());
  }
  if (auto written = storage::query::member_create(connection, group, requester); !written) {
    return fail(written.error());
  }
  // The counter starts at 1 because the commit below takes that number. This value, the 1 in the
  // commit's outbox row and the 1 passed to the commit's send must stay equal; the account's next
  // number towards the group is then 2.
  if (auto written = storage::query::metrics_create(connection, as_address, group, 1, 0); !written) {
    return fail(written.error());
  }
  debug("connection_establish: metrics create from: " + hex(as_address) + " to: " + hex(group) +
        " sequence_tx: 1 sequence_rx: 0");

  // Yields the commit and the welcome together. Both payloads are built from this one result, so
  // they describe the same group state.
  auto created = crypto::e2e::mls_group_create_with_members(connection, group, *sender, task.key_package);
  if (!created) return fail(created.error());

  // Only this account's own two tokens are stored. The requester's pair is not kept in the token
  // table but travels inside the welcome payload.
  if (auto written = storage::query::token_create(connection, group, as_address, group, token::TokenKind::Bearer,
                                                  *task.send_for_self);
      !written) {
    return fail(written.error());
  }
  if (auto written = storage::query::token_create(connection, group, as_address, group,
                                                  token::TokenKind::Subscription, *task.subscription_for_self);
      !written) {
    return fail(written.error());
  }

  // The welcome continues the counter of the requester's inbox, which an earlier negotiation
  // of this account towards it may have advanced.
  auto sequence = next_sequence(connection, as_address, requester, "connection establish");
  if (!sequence) return fail(sequence.error());

  Bytes commit_payload = encode_commit_payload(*sender, group, created->commit);
  Bytes welcome_payload = encode_welcome_payload(*sender, requester, *sequence, created->welcome,
                                                 *task.send_for_requester, *task.subscription_for_requester);
  // The commit is addressed to the group and the welcome to the requester's own inbox, so their
  // sequence numbers belong to different pairs and need not follow each other.
  if (auto queued = storage::query::outbox_create(connection, storage::inbox_event_code(InboxEventKind::Commit),
                                                  std::nullopt, as_address, group, commit_payload, task.start, 1);
      !queued) {
    return fail(queued.error());
  }
  if (auto queued = storage::query::outbox_create(connection, storage::inbox_event_code(InboxEventKind::Welcome),
                                                  std::nullopt, as_address, requester, welcome_payload, task.start,
                                                  static_cast<std::int64_t>(*sequence));
      !queued) {
    return fail(queued.error());
  }
  return EstablishedEvents{std::move(*sender), *sequence, std::move(commit_payload), std::move(welcome_payload)};
}

// Works in two transactions with the opening of the inbox between them: first the group's key
// pair, then the group itself with its queued events. A failure before the second leaves no group
// and nothing to resend; a failure after it leaves both events in the outbox, although the
// completion reports an error.
asio::awaitable<void> connection_establish(std::unique_ptr<EstablishTask> owned) {
  EstablishTask& task = *owned;
  auto store = task.storage->load();
  if (!store) {
    task.completion(fail(SdkErrorKind::AccountNotConfigured));
    co_return;
  }
  // Runs before the first write, so a refused key package leaves no trace in storage.
  if (auto checked = check_key_package_sender(task.requester, task.key_package); !checked) {
    task.completion(fail(checked.error()));
    co_return;
  }
  // Reports the first failed token in this order. Passing the loop is also what allows the later
  // dereferences here and in store_group.
  for (const auto* issued : {&task.send_for_self, &task.send_for_requester, &task.subscription_for_self,
                             &task.subscription_for_requester}) {
    if (!*issued) {
      task.completion(fail(issued->error()));
      co_return;
    }
  }
  // The subscription takes a decoded token, while storage takes the encoded bytes. Decoding here,
  // ahead of the first transaction, means a failure leaves nothing behind.
  auto subscription_token = token::Token::decode(*task.subscription_for_self);
  if (!subscription_token) {
    task.completion(fail(subscription_token.error()));
    co_return;
  }
  const Bytes group = task.group.public_key;

  debug("connection_establish: generating group inbox " + hex(group));
  // The sender's key is looked up only to prove that it exists before a group key is stored for
  // it. The pair itself is discarded, and store_group loads it again in its own transaction.
  auto group_stored = Transaction::run(*store, [&](Connection& connection) -> Result<void> {
    if (auto sender = stored_signing_key_pair(connection, task.as_address); !sender) return fail(sender.error());
    return storage::query::keypair_signing_create(connection, task.group, inbox_key_roles, network_now_seconds());
  });
  if (!group_stored) {
    task.completion(fail(group_stored.error()));
    co_return;
  }

  debug("connection_establish: opening group inbox " + hex(group));
  auto websocket = task.websocket->load();
  if (!websocket) {
    task.completion(fail(SdkErrorKind::AccountNotConfigured));
    co_return;
  }
  // The inbox must be open before the group is recorded. If the relay refuses, only the group's
  // key pair remains in storage.
  if (auto opened = co_await websocket->open(task.group); !opened) {
    task.completion(fail(opened.error()));
    co_return;
  }

  auto events = Transaction::run(*store, [&](Connection& connection) {
    return store_group(connection, task);
  });
  // The last use of storage is over, and three waits on the relay may follow.
  store.reset();
  if (!events) {
    task.completion(fail(events.error()));
    co_return;
  }

  debug("connection_establish: subscribing to group inbox " + hex(group));
  // Both times are `start`, since a new inbox has nothing older to replay. The sender's key is
  // copied, not moved, because the two sends below need it as well.
  std::vector<ws::Subscription> subscriptions{
      ws::Subscription{std::move(*subscription_token), group, events->sender, task.start, task.start}};
  if (auto subscribed = co_await websocket->subscribe(std::move(subscriptions)); !subscribed) {
    task.completion(fail(subscribed.error()));
    co_return;
  }

  debug("connection_establish: sending commit event to group inbox " + hex(group));
  // A failed commit ends the task before the welcome is sent, so on this path the requester is not
  // invited to a group whose commit the relay has not taken. Both events are still queued.
  if (auto sent = co_await websocket->send({}, events->sender, group, std::move(events->commit_payload), 1,
                                           std::nullopt, static_cast<std::uint8_t>(ws::PayloadType::Commit));
      !sent) {
    task.completion(fail(sent.error()));
    co_return;
  }
  debug("connection_establish: sending welcome event to requester inbox " + hex(task.requester));
  if (auto sent = co_await websocket->send({}, events->sender, task.requester, std::move(events->welcome_payload),
                                           events->welcome_sequence, std::nullopt,
                                           static_cast<std::uint8_t>(ws::PayloadType::Welcome));
      !sent) {
    task.completion(fail(sent.error()));
    co_return;
  }
  // The caller receives the group's address only when the subscription and both sends have
  // succeeded.
  task.completion(group);
}

// What accepting still needs after its transaction: the key pair that subscribes and the address
// of the group, which is known only once the welcome has been processed.
struct Joined {
  SigningKeyPair subscriber;
  Bytes group;
};

// Records the joined group in one transaction. The welcome is processed first because the group's
// address and its members come out of it, and the rows that follow are all keyed by that address.
Result<Joined> store_joined_group(Connection& connection, const Bytes& as_address, const Bytes& welcome,
                                  const Bytes& subscription_token, std::int64_t replay_from) {
  auto subscriber = stored_signing_key_pair(connection, as_address);
  if (!subscriber) return fail(subscriber.error());
  auto joined = crypto::e2e::mls_group_create_from_welcome(connection, welcome);
  if (!joined) return fail(joined.error());
  const Bytes& group = joined->group_address;
  if (auto written = storage::query::group_create(connection, group); !written) return fail(written.error());
  for (const auto& member : joined->member_addresses) {
    if (auto written = storage::query::member_create(connection, group, member); !written) {
      return fail(written.error());
    }
  }
  if (auto written = storage::query::token_create(connection, group, as_address, group,
                                                  token::TokenKind::Subscription, subscription_token);
      !written) {
    return fail(written.error());
  }
  // Stores the replay time, not the current one as establishing does, because messages may already
  // be waiting in this group's inbox.
  if (auto written = storage::query::subscription_create(connection, group, as_address, replay_from); !written) {
    return fail(written.error());
  }
  return Joined{std::move(*subscriber), group};
}

// Accepting sends no event: it joins, stores and then subscribes. If the websocket is missing or
// the subscription fails, the completion gets an error while the group remains stored.
asio::awaitable<void> connection_accept(SharedSlot<Connection> storage_slot, SharedSlot<ws::Websocket> websocket_slot,
                                        Bytes as_address, Bytes welcome, token::Token subscription_token,
                                        std::int64_t start, std::int64_t replay_from, Completion<Bytes> completion) {
  auto store = storage_slot->load();
  if (!store) {
    completion(fail(SdkErrorKind::AccountNotConfigured));
    co_return;
  }
  auto joined = Transaction::run(*store, [&](Connection& connection) {
    return store_joined_group(connection, as_address, welcome, subscription_token.bytes(), replay_from);
  });
  store.reset();
  if (!joined) {
    completion(fail(joined.error()));
    co_return;
  }

  auto websocket = websocket_slot->load();
  if (!websocket) {
    completion(fail(SdkErrorKind::AccountNotConfigured));
    co_return;
  }
  debug("connection_accept: subscribing to group inbox " + hex(joined->group));
  // The two times differ here: `start` is when accept was called, and `replay_from` is how far
  // back the relay should go. The group address is copied because the completion returns it
  // afterwards.
  std::vector<ws::Subscription> subscriptions{
      ws::Subscription{std::move(subscription_token), joined->group, std::move(joined->subscriber), start, replay_from}};
  if (auto subscribed = co_await websocket->subscribe(std::move(subscriptions)); !subscribed) {
    completion(fail(subscribed.error()));
    co_return;
  }
  completion(std::move(joined->group));
}

}  // namespace

}  // namespace operation

void Account::connection_negotiate(const AccountParts& parts, Bytes as_address, Bytes with_address,
                                   std::int64_t expires, Completion<void> completion) {
  // Read at the call, before the coroutine is spawned, so the queued event carries the time of the
  // request even if the runtime is busy.
  const std::int64_t start = operation::network_now_seconds();
  asio::co_spawn(parts.runtime,
                 operation::connection_negotiate(parts.storage, parts.websocket, std::move(as_address),
                                                 std::move(with_address), expires, start, std::move(completion)),
                 asio::detached);
}

void Account::connection_establish(const AccountParts& parts, Bytes as_address, const KeyPackage& key_package,
                                   Completion<Bytes> completion) {
  // The token slots start empty and are filled below, because issuing them needs the group key and
  // the addresses that the task now holds. `as_address` has been moved from, so only the task's
  // copy may be read after this.
  operation::EstablishTask task{parts.storage, parts.websocket, std::move(as_address), key_package.sender,
                                key_package.package, SigningKeyPair::generate(), operation::network_now_seconds(),
                                {}, {}, {}, {}, std::move(completion)};
  // Unlike a negotiation's token, which runs out after seven days, the tokens for sending to the
  // group have no end, for either member.
  task.send_for_self = token::issue_bearer_token(task.group, ByteView(task.as_address), task.start,
                                                 token::kNeverExpires);
  task.send_for_requester = token::issue_bearer_token(task.group, ByteView(task.requester), task.start,
                                                      token::kNeverExpires);
  task.subscription_for_self = token::issue_subscription_token(task.group, task.as_address, task.start);
  task.subscription_for_requester = token::issue_subscription_token(task.group, task.requester, task.start);
  asio::co_spawn(parts.runtime, operation::connection_establish(std::make_unique<operation::EstablishTask>(std::move(task))),
                 asio::detached);
}

void Account::connection_accept(const AccountParts& parts, Bytes as_address, const Welcome& welcome,
                                Completion<Bytes> completion) {
  const std::int64_t start = operation::network_now_seconds();
  auto subscription_token = token::Token::decode(welcome.subscription);
  // A token that does not decode and one of another kind get the same error. The completion is
  // called right here, on the caller's thread and before this function returns; later failures are
  // reported from the runtime.
  if (!subscription_token || subscription_token->kind() != token::TokenKind::Subscription) {
    completion(fail(SdkErrorKind::TokenTypeInvalid));
    return;
  }
  // The peer may have written to the group since it sent the welcome, however long ago: the
  // relay replays from the welcome's own time (on the peer's clock, as the messages' times
  // are, less the usual margin). A welcome stamped in the future cannot hide what came before.
  const std::int64_t replay_from = std::clamp<std::int64_t>(welcome.timestamp, 0, start);
  // With `start` at 1000, a welcome stamped 900 replays from 900, one stamped 1500 from 1000, and
  // a negative stamp from 0.
  asio::co_spawn(parts.runtime,
                 operation::connection_accept(parts.storage, parts.websocket, std::move(as_address), welcome.welcome,
                                              std::move(*subscription_token), start, replay_from,
                                              std::move(completion)),
                 asio::detached);
}

}  // namespace vumo::core::account
