/*
 * Turns a message content into a stored, encrypted event and hands it to the relay client.
 * `message_send` signs and encodes the content, adds an attestation where one is required, and
 * lets `store_send` encrypt, number and store it in one transaction. Only after that does it build
 * the payload and start a detached task to submit it, so the relay client gets no event whose
 * outbox row was not stored first. Failures up to that point complete before the call returns; the
 * relay client's result comes from the task.
 */
#include "account/message_send.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account.hpp"
#include "crypto/primitives.hpp"
#include "e2e/e2e.hpp"
#include "encoding/hex.hpp"
#include "log/log.hpp"
#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "message/signing.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/transaction.hpp"
#include "transport/websocket/events.hpp"

namespace vumo::core::account {

namespace {

namespace ws = transport::websocket;

constexpr std::string_view target = "vumo_sdk::account::operation";
// The outbox row of a sent message holds its MLS ciphertext.
constexpr std::int64_t encrypted_message_kind = 2;

void warn(const std::string& text) { log::write(log::Level::Warn, target, text); }

// DeviceCheck leaves the switch by `break`, so the last return serves it and also a value outside
// the enumerators.
message::proto::Authorization::Kind authorization_kind(transport::rpc::AttestationKind kind) {
  switch (kind) {
    case transport::rpc::AttestationKind::PlayIntegrity: return message::proto::Authorization::Kind::PlayIntegrity;
    case transport::rpc::AttestationKind::DeviceCheck: break;
  }
  return message::proto::Authorization::Kind::DeviceCheck;
}

// The stored key pairs of every signer a signing response names, read in one transaction.
Result<std::vector<std::pair<Bytes, keypair::SigningKeyPair>>> signer_key_pairs(storage::Connection& connection,
                                                                                const std::vector<Bytes>& signers) {
  // One missing signer fails the whole lookup, so signing starts with every key pair or not at
  // all. A signer named twice gives two entries, of which the search in `message_send` takes the
  // first.
  return storage::Transaction::run(
      connection, [&](storage::Connection& held) -> Result<std::vector<std::pair<Bytes, keypair::SigningKeyPair>>> {
        std::vector<std::pair<Bytes, keypair::SigningKeyPair>> pairs;
        for (const auto& signer : signers) {
          auto pair = storage::query::keypair_signing_by_address(held, signer);
          if (!pair) return fail(pair.error());
          if (!*pair) {
            warn("message_send: failed to find signer keypair");
            return fail(SdkErrorKind::KeyPairNotFound);
          }
          pairs.emplace_back(signer, std::move(**pair));
        }
        return pairs;
      });
}

// What the main transaction settles: who sends, to which group, under which number, and the
// ciphertext it stored.
struct StoredSend {
  keypair::SigningKeyPair sender;
  // The recipient itself when the store knows no group for it.
  Bytes group;
  // Starts at 1 for each (sender, group) pair; 0 means that no number has been taken yet.
  std::int64_t sequence = 0;
  Bytes ciphertext;
};

// Must run inside a transaction. The receiving side hands messages out strictly by sequence, so a
// number counted without its outbox row would leave a gap there, and a row without the counter
// update would let the next send use the same number.
Result<StoredSend> store_send(storage::Connection& connection, const Bytes& recipient,
                              const message::proto::Message& envelope, const Bytes& reference,
                              std::int64_t timestamp) {
  auto group = storage::query::group_by_member_and_purpose(connection, recipient);
  if (!group) return fail(group.error());
  StoredSend send;
  // The caller may name a member or a group: a member is replaced by the address of its group,
  // anything else is used as the group address as it is.
  send.group = *group ? std::move(**group) : recipient;

  // The caller does not choose the sender: it is the member the store returns for this group, and
  // its signing key pair must be stored as well.
  auto member = storage::query::group_member_by_group_and_purpose(connection, send.group);
  if (!member) return fail(member.error());
  if (!*member) {
    warn("message_send: failed to find sender address");
    return fail(SdkErrorKind::KeyPairNotFound);
  }
  auto keypair = storage::query::keypair_signing_by_address(connection, **member);
  if (!keypair) return fail(keypair.error());
  if (!*keypair) {
    warn("message_send: failed to find sender keypair");
    return fail(SdkErrorKind::KeyPairNotFound);
  }
  send.sender = std::move(**keypair);

  // Encrypted once: the outbox row and the relay payload both carry these same bytes.
  auto ciphertext = crypto::e2e::mls_group_encrypt(connection, send.group, send.sender, envelope.encode());
  if (!ciphertext) return fail(ciphertext.error());
  send.ciphertext = std::move(*ciphertext);

  const Bytes& from = send.sender.public_key;
  // The counters are kept per direction, here from the sender to the group.
  auto metrics = storage::query::metrics_sequences(connection, from, send.group);
  if (!metrics) return fail(metrics.error());
  if (*metrics) {
    log::write(log::Level::Debug, target,
               "message send: metrics loaded from: " + encoding::hex_encode(from) + " to: " +
                   encoding::hex_encode(send.group) + " sequence_tx: " + std::to_string((*metrics)->sequence_tx) +
                   " sequence_rx: " + std::to_string((*metrics)->sequence_rx));
    // With a stored `sequence_tx` of 4 this message becomes 5, and 5 is written back before the
    // outbox row is made. `sequence_rx` is left alone.
    send.sequence = (*metrics)->sequence_tx + 1;
    if (auto updated = storage::query::metrics_sequence_tx_update(connection, send.sequence, from, send.group);
        !updated) {
      return fail(updated.error());
    }
  } else {
    log::write(log::Level::Debug, target,
               "message send: metrics created from: " + encoding::hex_encode(from) + " to: " +
                   encoding::hex_encode(send.group) + " sequence_tx: 1 sequence_rx: 0");
    // The first message of the pair: the new row already counts it as sent, so the next send reads
    // 1 and takes 2.
    send.sequence = 1;
    if (auto created = storage::query::metrics_create(connection, from, send.group, 1, 0); !created) {
      return fail(created.error());
    }
  }
  if (auto stored = storage::query::outbox_create(connection, encrypted_message_kind, reference, from, send.group,
                                                  send.ciphertext, timestamp, send.sequence);
      !stored) {
    return fail(stored.error());
  }
  return send;
}

}  // namespace

namespace operation {

boost::asio::awaitable<void> submit_event_task(SharedSlot<transport::websocket::Websocket> websocket,
                                               EventSubmission event, Completion<void> completion) {
  // The slot is read when the task runs, not when the message was stored, so a client removed in
  // between ends in an error here while the outbox row stays.
  auto client = websocket->require();
  if (!client) {
    completion(fail(client.error()));
    co_return;
  }
  const std::uint8_t kind = static_cast<std::uint8_t>(ws::PayloadType::Message);
  auto sent = co_await (*client)->send({}, std::move(event.sender), std::move(event.recipient),
                                       std::move(event.payload), event.sequence, std::move(event.reference), kind);
  completion(std::move(sent));
}

}  // namespace operation

void Account::message_send(const AccountParts& parts, Bytes recipient, message::Content& content,
                           Completion<void> completion) {
  const std::int64_t timestamp = operation::network_now_seconds();
  const auto id = content.id();
  // A content without its header has no id to track the message by.
  if (id.empty()) return completion(fail(SdkErrorKind::MessageHeaderMissing));
  const Bytes reference(id.begin(), id.end());

  std::vector<Bytes> signers;
  // Points into `content`, so signing below works on the caller's own object, which is why
  // `content` is not const.
  auto* signing_response = content.get_if<message::SigningResponse>();
  if (signing_response) signers = message::signer_addresses(*signing_response);

  auto store = parts.storage->load();
  if (!store) return completion(fail(SdkErrorKind::AccountNotConfigured));

  if (!signers.empty()) {
    // The key pairs are copied out first, so signing runs with no transaction open.
    auto pairs = signer_key_pairs(*store, signers);
    if (!pairs) return completion(fail(pairs.error()));
    // The callback returns pointers into `pairs`, which outlives the call, and null for an address
    // that is not among them.
    auto signed_payloads = message::sign_operations(*signing_response, [&](message::ByteView address) {
      for (const auto& [signer, pair] : *pairs) {
        if (std::equal(signer.begin(), signer.end(), address.begin(), address.end())) return &pair;
      }
      return static_cast<const keypair::SigningKeyPair*>(nullptr);
    });
    if (!signed_payloads) return completion(fail(signed_payloads.error()));
  }

  message::proto::Message envelope;
  envelope.content_type = message::wire_content_type_of(content);
  // Encoding must follow signing, or the signatures would be missing from the encoded bytes.
  envelope.content = message::proto::Content::encode(content);

  const auto& integrity = parts.callbacks->on_integrity;
  const auto* verification = content.get_if<message::CredentialVerificationRequest>();
  // `integrity` is tested twice, as a pointer and as the callable behind it, since either may be
  // empty. Other contents, and requests that do not require integrity, skip the callback.
  if (integrity && *integrity && verification && verification->require_integrity) {
    // The digest covers exactly the bytes the envelope carries, so the content must not be encoded
    // again after this.
    auto attestation = (*integrity)(crypto::sha3_256(envelope.content));
    if (!attestation) return completion(fail(attestation.error()));
    envelope.authorization.push_back(message::proto::Authorization{
        std::move(attestation->application), authorization_kind(attestation->kind), std::move(attestation->token)});
  }

  // Loaded again because the integrity callback runs in between, and the store may have been taken
  // out of its slot meanwhile.
  store = parts.storage->load();
  if (!store) return completion(fail(SdkErrorKind::AccountNotConfigured));
  auto stored = storage::Transaction::run(
      *store, [&](storage::Connection& held) { return store_send(held, recipient, envelope, reference, timestamp); });
  if (!stored) return completion(fail(stored.error()));

  // Uses the group and number settled by the transaction, not the caller's recipient. A failure
  // here is reported although the row is already committed.
  auto payload = ws::encode_payload(stored->sender, stored->group, static_cast<std::uint64_t>(stored->sequence),
                                    stored->ciphertext);
  if (!payload) return completion(fail(payload.error()));

  // The relay's answer names the group, as the outbox row does, so that the answer finds it.
  operation::EventSubmission event{std::move(stored->sender), std::move(stored->group), std::move(*payload),
                                   static_cast<std::uint64_t>(stored->sequence), reference};
  // The completion moves into the task, so this call returns without waiting for the relay client.
  boost::asio::co_spawn(parts.runtime,
                        operation::submit_event_task(parts.websocket, std::move(event), std::move(completion)),
                        boost::asio::detached);
}

}  // namespace vumo::core::account
