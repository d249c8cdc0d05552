#pragma once

// The relay's body tables, the message envelope and the contents a peer sends, built with
// nothing but the core: shared by the account tests and the account fuzz targets, which have
// no test framework.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../hashgraph/operation_builder.hpp"
#include "keypair/keypair.hpp"
#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "transport/relay_generated.h"

namespace relay_bodies {

using Bytes = std::vector<std::uint8_t>;
namespace message = vumo::core::message;

inline Bytes finished(flatbuffers::FlatBufferBuilder& builder) {
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

inline Bytes message_body(const Bytes& mls_message) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(vumo::relay::CreateMessageBody(builder, builder.CreateVector(mls_message)));
  return finished(builder);
}

// The envelope of a content, as message sending makes it.
inline Bytes envelope_of(const message::Content& content, std::vector<message::proto::Authorization> authorization = {}) {
  message::proto::Message envelope;
  envelope.content_type = message::wire_content_type_of(content);
  envelope.content = message::proto::Content::encode(content);
  envelope.authorization = std::move(authorization);
  return envelope.encode();
}

inline message::Chat chat(const std::string& text) {
  message::Chat made;
  made.header.id = Bytes(20, 0x42);
  made.header.issued = 1'700'000'000;
  made.message = text;
  return made;
}

// A discovery response answering `response_to`, as a peer sends one.
inline message::DiscoveryResponse discovery_response_to(const Bytes& response_to) {
  message::DiscoveryResponse response;
  response.header.id = Bytes(20, 0xd1);
  response.header.issued = 1'700'000'000;
  response.header.response_to = response_to;
  return response;
}

// An account pairing response from `peer` answering `response_to` with `status`. It carries
// an operation signed by the peer over `document` (the peer's own address when empty), or
// bytes that are no operation at all.
inline message::AccountPairingResponse pairing_response_from(const vumo::core::keypair::SigningKeyPair& peer,
                                                             const Bytes& response_to, message::ResponseStatus status,
                                                             bool valid_operation = true, Bytes document = {}) {
  namespace hgt = vumo::core::hashgraph::testing;
  hgt::OperationFields fields;
  fields.timestamp = 1'700'000'000;
  fields.actions = {hgt::grant_embedded(peer.public_key, vumo::core::hashgraph::kRoleInvocation)};
  message::AccountPairingResponse response;
  response.header.id = Bytes(20, 0xd2);
  response.header.issued = 1'700'000'000;
  response.header.response_to = response_to;
  response.header.status = message::response_status_number(status);
  response.document_address = document.empty() ? peer.public_key : document;
  response.operation = valid_operation
                           ? hgt::sign_operation(response.document_address, hgt::build_operation(fields), {&peer})
                           : Bytes{1, 2, 3};
  return response;
}

}  // namespace relay_bodies
