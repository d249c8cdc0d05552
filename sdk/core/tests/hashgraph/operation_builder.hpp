/*
 * Turns plain action specs into encoded operation bytes in two stages. build_operation writes the
 * inner operation buffer from OperationFields, and sign_operation wraps those bytes, fills the
 * signing buffer and adds one signature per key pair. next_operation runs both stages for a given
 * graph, taking sequence, previous hash and address from its current state. The inner bytes must
 * be final before signing, because the signing buffer holds their hash.
 */
#pragma once

// Test-side construction of signed operations, written with the FlatBuffers builder
// directly so that tests can produce every malformed shape the reader must refuse.

#include <flatbuffers/flatbuffers.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "crypto/primitives.hpp"
#include "hashgraph/hashgraph.hpp"
#include "hashgraph/operation.hpp"
#include "hashgraph/operation_generated.h"
#include "hashgraph/table_writers.hpp"
#include "keypair/keypair.hpp"

namespace vumo::core::hashgraph::testing {

// Field order matters: the helpers below fill this struct by position. Kind and description type
// are raw bytes, so a test can write a value outside the known range, such as kind 5.
struct ActionSpec {
  std::uint8_t kind = 0;
  std::uint8_t description_type = 1;  // 0 none, 1 Embedded, 2 Reference
  std::optional<Bytes> id;
  std::optional<Bytes> controller;
  std::uint16_t method = 0;
  std::uint64_t roles = 0;
  std::int64_t from = 0;
  // Writes `description_type` without the table it names.
  bool without_description = false;
};

inline ActionSpec grant_embedded(const Bytes& key, std::uint64_t roles) { return {0, 1, key, std::nullopt, 0, roles, 0}; }
inline ActionSpec grant_reference(const Bytes& key, std::uint64_t roles, const Bytes& controller) {
  return {0, 2, key, controller, 0, roles, 0};
}
// A revoke names its key through a Reference, and `from` carries the time it counts from.
inline ActionSpec revoke(const Bytes& key, std::int64_t from) { return {1, 2, key, std::nullopt, 0, 0, from}; }
inline ActionSpec modify(const Bytes& key, std::uint64_t roles) { return {2, 2, key, std::nullopt, 0, roles, 0}; }
// Type 0 with no id: the action concerns no single key, so build_operation writes no description
// table.
inline ActionSpec recover(std::int64_t from) { return {3, 0, std::nullopt, std::nullopt, 0, 0, from}; }
inline ActionSpec deactivate(std::int64_t from) { return {4, 0, std::nullopt, std::nullopt, 0, 0, from}; }

struct OperationFields {
  std::uint32_t sequence = 0;
  std::int64_t timestamp = 0;
  std::optional<Bytes> previous;
  std::vector<ActionSpec> actions;
  bool without_actions = false;
  std::uint8_t version = 0;
};

// The nested Operation buffer.
inline Bytes build_operation(const OperationFields& fields) {
  flatbuffers::FlatBufferBuilder b(1024);
  std::vector<flatbuffers::Offset<wire::Action>> actions;
  for (const auto& a : fields.actions) {
    std::optional<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> id, controller;
    // FlatBuffers cannot nest construction, so both vectors are finished before the table that
    // points to them is started.
    if (a.id) id = b.CreateVector(*a.id);
    if (a.controller) controller = b.CreateVector(*a.controller);
    std::optional<flatbuffers::Offset<void>> description;
    if (!a.without_description && a.description_type == 1) {
      description = operation::create_embedded(b, id, controller).Union();
    }
    if (!a.without_description && a.description_type == 2) {
      description = operation::create_reference(b, a.method, id, controller).Union();
    }
    actions.push_back(operation::create_action(b, a.kind, a.description_type, description, a.roles, a.from));
  }
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<wire::Action>>> action_vector;
  // An offset left at its default drops the field, so a missing vector and an empty one give
  // different bytes.
  if (!fields.without_actions) action_vector = b.CreateVector(actions);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> previous;
  if (fields.previous) previous = b.CreateVector(*fields.previous);
  b.Finish(wire::CreateOperation(b, fields.version, fields.sequence, previous, fields.timestamp, action_vector));
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// Signs the operation bytes for `address` with each pair in order and encodes the result.
inline Bytes sign_operation(const Bytes& address, const Bytes& operation_bytes,
                            const std::vector<const keypair::SigningKeyPair*>& signers) {
  Operation op;
  op.operation_bytes = operation_bytes;
  // The address has to be 33 bytes: the operation hash follows at offset 33 and ends at 65.
  std::copy(address.begin(), address.end(), op.signing_buffer.begin());
  const auto hash = crypto::sha3_256(operation_bytes);
  std::copy(hash.begin(), hash.end(), op.signing_buffer.begin() + 33);
  // An empty signer list yields a well-formed operation without signatures.
  for (const auto* pair : signers) {
    if (!op.sign(*pair)) throw std::runtime_error("test key pair cannot sign");
  }
  return op.encode();
}

// Builds the next operation of `graph`: its sequence, previous hash and address.
inline Bytes next_operation(const Hashgraph& graph, std::int64_t timestamp, std::vector<ActionSpec> actions,
                            const std::vector<const keypair::SigningKeyPair*>& signers) {
  OperationFields fields;
  // Sequences count from zero, so a graph holding two operations gets sequence 2 next.
  fields.sequence = static_cast<std::uint32_t>(graph.operations().size());
  fields.timestamp = timestamp;
  if (auto previous = graph.last_operation_hash()) fields.previous = Bytes(previous->begin(), previous->end());
  fields.actions = std::move(actions);
  // A graph without an identifier takes the first signer's public key as its address, so `signers`
  // must not be empty then.
  const Bytes address = graph.identifier() ? *graph.identifier() : signers.front()->public_key;
  return sign_operation(address, build_operation(fields), signers);
}

}  // namespace vumo::core::hashgraph::testing
