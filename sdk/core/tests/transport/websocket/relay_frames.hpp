/*
 * Builds relay frames as nested FlatBuffers, from the inside out: a payload is serialised to
 * bytes, those bytes are signed, payload and signatures go into a message, and the message becomes
 * the content of an event. Each layer has its own builder and passes on plain bytes, so a test can
 * swap, damage or leave out one layer without touching the others. Optional arguments separate a
 * missing field (nullopt) from one that is present but empty.
 */
#pragma once

// Inbound relay frames laid out by hand, so that tests control every field the relay sends.

#include <stdexcept>
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "keypair/keypair.hpp"
#include "transport/relay_generated.h"

namespace vumo::core::transport::websocket::testing {

using Bytes = std::vector<std::uint8_t>;

// Call only after Finish. The bytes are copied because the builder owns its buffer and frees it
// when the calling function returns.
inline Bytes finished(const flatbuffers::FlatBufferBuilder& builder) {
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// The vectors are created before the table is started, since FlatBuffers does not allow building
// one object inside another.
inline Bytes event_frame(std::optional<std::uint8_t> type, std::optional<Bytes> id, std::optional<Bytes> content) {
  flatbuffers::FlatBufferBuilder builder(256);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> content_offset, id_offset;
  if (content) content_offset = builder.CreateVector(*content);
  if (id) id_offset = builder.CreateVector(*id);
  relay::ProtocolEventBuilder table(builder);
  table.add_version(1);
  if (id) table.add_id(id_offset);
  // AddElement skips a value equal to its third argument, so type 255 comes out as a missing
  // field, just like nullopt.
  if (type) builder.AddElement<std::uint8_t>(relay::ProtocolEvent::VT_TYPE_, *type, 255);  // written even when 0
  if (content) table.add_content(content_offset);
  builder.Finish(table.Finish());
  return finished(builder);
}

// The text is always written, as a zero-length vector when empty; only the code and the reference
// can be left out.
inline Bytes error_content(std::optional<std::uint8_t> code, const Bytes& text, std::optional<Bytes> reference) {
  flatbuffers::FlatBufferBuilder builder(256);
  auto text_offset = builder.CreateVector(text);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> reference_offset;
  if (reference) reference_offset = builder.CreateVector(*reference);
  relay::ProtocolErrorBuilder table(builder);
  if (code) table.add_code(*code);
  table.add_error(text_offset);
  if (reference) table.add_reference(reference_offset);
  builder.Finish(table.Finish());
  return finished(builder);
}

struct PayloadFields {
  std::uint8_t type = 2;
  std::uint64_t sequence = 1;
  std::int64_t timestamp = 0;
  std::optional<Bytes> sender;
  std::optional<Bytes> recipient;
  std::optional<Bytes> content = Bytes{1, 2, 3};
  // Readers find fields through the vtable, so both layouts decode to the same values, but their
  // bytes differ and a signature over one does not fit the other.
  bool reversed_layout = false;  // fields added in another order than the client's encoder
};

inline Bytes payload_bytes(const PayloadFields& fields) {
  flatbuffers::FlatBufferBuilder builder(256);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> sender, recipient, content;
  if (fields.sender) sender = builder.CreateVector(*fields.sender);
  if (fields.recipient) recipient = builder.CreateVector(*fields.recipient);
  if (fields.content) content = builder.CreateVector(*fields.content);
  relay::ProtocolPayloadBuilder table(builder);
  if (fields.reversed_layout) {
    if (fields.content) table.add_content(content);
    if (fields.recipient) table.add_recipient(recipient);
    if (fields.sender) table.add_sender(sender);
    table.add_type_(fields.type);
    table.add_sequence(fields.sequence);
    table.add_timestamp(fields.timestamp);
  } else {
    table.add_timestamp(fields.timestamp);
    table.add_sequence(fields.sequence);
    if (fields.sender) table.add_sender(sender);
    if (fields.recipient) table.add_recipient(recipient);
    if (fields.content) table.add_content(content);
    table.add_type_(fields.type);
  }
  builder.Finish(table.Finish());
  return finished(builder);
}

struct SignatureEntry {
  std::uint8_t type = 0;
  std::optional<Bytes> signer;
  std::optional<Bytes> signature;
};

// The payload is embedded as opaque bytes, so it need not be a valid table. Nullopt entries leave
// the signatures field out, while an empty list writes a vector of length zero.
inline Bytes message_content(const std::optional<Bytes>& payload, const std::optional<std::vector<SignatureEntry>>& entries) {
  flatbuffers::FlatBufferBuilder builder(256);
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<relay::ProtocolSignature>>> signatures;
  if (entries) {
    std::vector<flatbuffers::Offset<relay::ProtocolSignature>> tables;
    for (const auto& entry : *entries) {
      flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> signer, signature;
      if (entry.signer) signer = builder.CreateVector(*entry.signer);
      if (entry.signature) signature = builder.CreateVector(*entry.signature);
      // An offset left unset is null and is not written, so a missing signer or signature stays
      // absent from the table.
      tables.push_back(relay::CreateProtocolSignature(builder, entry.type, signer, signature));
    }
    signatures = builder.CreateVector(tables);
  }
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> payload_offset;
  if (payload) payload_offset = builder.CreateVector(*payload);
  builder.Finish(relay::CreateProtocolMessage(builder, payload_offset, signatures));
  return finished(builder);
}

inline Bytes sign(const keypair::SigningKeyPair& key, const Bytes& data) {
  auto signature = key.sign(data);
  if (!signature) throw std::runtime_error("test key cannot sign");
  return Bytes(signature->begin(), signature->end());
}

// A relay MESSAGE frame from `sender` to `recipient`, signed by the sender.
inline Bytes signed_message_frame(const keypair::SigningKeyPair& sender, const Bytes& recipient, std::uint64_t sequence,
                                  std::int64_t timestamp, const Bytes& content) {
  PayloadFields fields;
  fields.sequence = sequence;
  fields.timestamp = timestamp;
  fields.sender = sender.public_key;
  fields.recipient = recipient;
  fields.content = content;
  // The same bytes are signed and embedded; any change between the two steps would break the
  // signature.
  const Bytes payload = payload_bytes(fields);
  // One entry of type 0 without a signer. The event id is the same 20 bytes in each frame built
  // here.
  return event_frame(3, Bytes(20, 7), message_content(payload, std::vector<SignatureEntry>{{0, {}, sign(sender, payload)}}));
}

}  // namespace vumo::core::transport::websocket::testing
