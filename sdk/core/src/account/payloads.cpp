/*
 * Encodes key packages, commits and welcomes as finished FlatBuffers payloads for the relay. Each
 * encoder uses one builder twice: first for the body table of its type, whose bytes are copied
 * out, then in protocol_payload for the outer table that carries those bytes with type, sequence,
 * time, sender and recipient. FlatBuffers does not allow a vector to be made while a table is
 * open, so the vectors come first and the table last.
 */
#include "account/payloads.hpp"

#include <flatbuffers/flatbuffers.h>

#include "account/operation.hpp"
#include "transport/relay_generated.h"
#include "transport/websocket/events.hpp"

namespace vumo::core::account::operation {

namespace {

namespace fb = flatbuffers;
namespace relay = vumo::relay;
using transport::websocket::PayloadType;

// Only the starting size: the builder grows when a body needs more.
constexpr std::size_t builder_size = 1024;

// An empty view still gives a vector, of length zero, so the field is present in the table rather
// than absent.
fb::Offset<fb::Vector<std::uint8_t>> byte_vector(fb::FlatBufferBuilder& builder, PayloadView bytes) {
  return builder.CreateVector(bytes.data(), bytes.size());
}

// Must follow Finish. The copy is needed because the pointer leads into the builder's own memory,
// which its next use overwrites.
PayloadBytes finished(const fb::FlatBufferBuilder& builder) {
  return PayloadBytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Reuses the builder that made the body: the body's bytes were copied out before the reset.
PayloadBytes protocol_payload(fb::FlatBufferBuilder& builder, PayloadType type, const keypair::SigningKeyPair& sender,
                              PayloadView recipient, std::uint64_t sequence, PayloadView content) {
  // Drops every offset made so far but keeps the allocated memory, so the vectors below have to be
  // created after it.
  builder.Clear();
  const auto sender_vector = byte_vector(builder, sender.public_key);
  const auto recipient_vector = byte_vector(builder, recipient);
  const auto content_vector = byte_vector(builder, content);
  const std::int64_t now = network_now_seconds();
  builder.Finish(relay::CreateProtocolPayload(builder, static_cast<std::uint8_t>(type), sequence, now, sender_vector,
                                              recipient_vector, content_vector));
  return finished(builder);
}

}  // namespace

PayloadBytes encode_key_package_payload(const keypair::SigningKeyPair& sender, PayloadView recipient,
                                        std::uint64_t sequence, PayloadView key_package, PayloadView send_token,
                                        PayloadView push_token) {
  fb::FlatBufferBuilder builder(builder_size);
  const auto package_vector = byte_vector(builder, key_package);
  const auto send_vector = byte_vector(builder, send_token);
  const auto push_vector = byte_vector(builder, push_token);
  relay::KeyPackageBodyBuilder body(builder);
  // The order of the add calls affects only the layout of the bytes; readers find each field
  // through the table's vtable.
  body.add_push_reference(push_vector);
  body.add_send(send_vector);
  body.add_package(package_vector);
  builder.Finish(body.Finish());
  // Has to be an owned copy: protocol_payload clears the same builder before it reads this.
  const PayloadBytes content = finished(builder);
  return protocol_payload(builder, PayloadType::KeyPackage, sender, recipient, sequence, content);
}

PayloadBytes encode_commit_payload(const keypair::SigningKeyPair& sender, PayloadView group_address,
                                   PayloadView commit) {
  fb::FlatBufferBuilder builder(builder_size);
  const auto commit_vector = byte_vector(builder, commit);
  relay::CommitBodyBuilder body(builder);
  body.add_commit(commit_vector);
  builder.Finish(body.Finish());
  const PayloadBytes content = finished(builder);
  // With the sequence fixed here, this encoder cannot number a later commit of the group.
  return protocol_payload(builder, PayloadType::Commit, sender, group_address, 1, content);
}

// Copies the welcome and both tokens as given, with no check of their length or content, so the
// caller must pass them already encoded.
PayloadBytes encode_welcome_payload(const keypair::SigningKeyPair& sender, PayloadView recipient,
                                    std::uint64_t sequence, PayloadView welcome, PayloadView send_token,
                                    PayloadView subscription_token) {
  fb::FlatBufferBuilder builder(builder_size);
  const auto welcome_vector = byte_vector(builder, welcome);
  const auto send_vector = byte_vector(builder, send_token);
  const auto subscription_vector = byte_vector(builder, subscription_token);
  relay::WelcomeBodyBuilder body(builder);
  body.add_subscription(subscription_vector);
  body.add_send(send_vector);
  body.add_welcome(welcome_vector);
  builder.Finish(body.Finish());
  const PayloadBytes content = finished(builder);
  return protocol_payload(builder, PayloadType::Welcome, sender, recipient, sequence, content);
}

}  // namespace vumo::core::account::operation
