/*
 * Turns a set of collected identity changes into one serialised, unsigned operation. A builder
 * starts empty or prefilled from a document, the caller fills its change lists, and finish() walks
 * them in a fixed order. Each change is recorded twice, as a FlatBuffers action and as a plain
 * Action in the result, so the two must stay in step. The finished bytes are then hashed into the
 * signing buffer behind the document address.
 */
#include "hashgraph/operation_builder.hpp"

#include <algorithm>

#include "crypto/primitives.hpp"
#include "hashgraph/table_writers.hpp"

namespace vumo::core::hashgraph {

OperationBuilder OperationBuilder::for_next_operation(const Hashgraph& document, std::int64_t timestamp) {
  OperationBuilder builder;
  // The sequence is the number of operations already there, so it counts from zero: a document
  // holding 3 operations gets 3 next.
  builder.sequence = static_cast<std::uint32_t>(document.operations().size());
  builder.timestamp = timestamp;
  if (const auto& address = document.identifier()) builder.document_address(*address);
  builder.previous = document.last_operation_hash();
  return builder;
}

void OperationBuilder::document_address(ByteView address) {
  if (address.size() != keypair::kPublicKeySize) return;
  std::copy(address.begin(), address.end(), signing_buffer.begin());
}

void OperationBuilder::previous_hash(ByteView hash) {
  std::array<std::uint8_t, 32> value{};
  if (hash.size() != value.size()) return;
  std::copy(hash.begin(), hash.end(), value.begin());
  previous = value;
}

Result<Operation> OperationBuilder::finish() const {
  // Presence is tested here, not value, so a sequence of 0 or a time of 0 passes.
  if (!timestamp || !sequence) return fail(SdkErrorKind::HashgraphOperationMissing);
  const std::int64_t time = *timestamp;

  Operation out;
  flatbuffers::FlatBufferBuilder builder(1024);
  std::vector<flatbuffers::Offset<wire::Action>> actions;
  auto without_description = [&](ActionKind kind, std::int64_t from) {
    actions.push_back(operation::create_action(builder, static_cast<std::uint8_t>(kind), wire::Description_NONE,
                                               std::nullopt, 0, from));
    out.actions.push_back(Action{kind, std::monostate{}, 0, from});
  };
  auto referenced = [&](ActionKind kind, const Bytes& key, const std::optional<Bytes>& controller,
                        std::uint16_t method, std::uint64_t roles, std::int64_t from) {
    // FlatBuffers cannot nest objects under construction, so the key and controller vectors are
    // finished before the reference table, and that table before the action.
    const auto id = builder.CreateVector(key);
    std::optional<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> controller_offset;
    if (controller) controller_offset = builder.CreateVector(*controller);
    const auto reference = operation::create_reference(builder, method, id, controller_offset);
    actions.push_back(operation::create_action(builder, static_cast<std::uint8_t>(kind), wire::Description_Reference,
                                               reference.Union(), roles, from));
    out.actions.push_back(Action{kind, ReferenceDescription{method, key, controller}, roles, from});
  };

  for (const auto from : recoveries) without_description(ActionKind::Recover, from);
  for (const auto from : deactivations) without_description(ActionKind::Deactivate, from);
  for (const auto& [key, from] : revocations) referenced(ActionKind::Revoke, key, std::nullopt, kMethodIxom, 0, from);
  // From here on the changes take the operation's own time; the three lists above carry a time per
  // entry.
  for (const auto& [roles, key] : modifications) {
    referenced(ActionKind::Modify, key, std::nullopt, kMethodIxom, roles, time);
  }
  for (const auto& grant : referenced_grants) {
    referenced(ActionKind::Grant, grant.key, grant.controller, grant.method, grant.roles, time);
  }
  for (const auto& [roles, key] : embedded_grants) {
    const auto embedded = operation::create_embedded(builder, builder.CreateVector(key), std::nullopt);
    actions.push_back(operation::create_action(builder, static_cast<std::uint8_t>(ActionKind::Grant),
                                               wire::Description_Embedded, embedded.Union(), roles, time));
    out.actions.push_back(Action{ActionKind::Grant, EmbeddedDescription{key, std::nullopt}, roles, time});
  }

  const auto action_vector = builder.CreateVector(actions);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> previous_offset;
  // Without a previous hash the offset stays null and the field is left out of the table.
  if (previous) previous_offset = builder.CreateVector(previous->data(), previous->size());
  builder.Finish(wire::CreateOperation(builder, 0, *sequence, previous_offset, time, action_vector));
  out.operation_bytes.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());

  out.signing_buffer = signing_buffer;
  // The hash covers the finished bytes, so it can only be taken after Finish. Bytes 0 to 32 hold
  // the address, 33 to 64 this hash, and 65 to 96 are zeroed as the place of a header's hash.
  const auto hash = crypto::sha3_256(out.operation_bytes);
  std::copy(hash.begin(), hash.end(), out.signing_buffer.begin() + 33);
  std::fill(out.signing_buffer.begin() + 65, out.signing_buffer.end(), 0);
  // Only embedded grants are listed here; referenced grants show up among the actions alone.
  out.granted_keys = embedded_grants;
  out.modified_keys = modifications;
  out.signers = signers;
  out.timestamp = time;
  out.sequence = *sequence;
  return out;
}

}  // namespace vumo::core::hashgraph
