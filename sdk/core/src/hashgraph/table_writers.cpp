/*
 * Writes the action, reference and embedded tables into the caller's FlatBuffers builder and
 * returns their offsets. Tables cannot be nested while being built, so the vectors and
 * descriptions passed in must already be finished, and a description has to be written before the
 * action that points to it.
 */
#include "hashgraph/table_writers.hpp"

namespace vumo::core::hashgraph::operation {

flatbuffers::Offset<wire::Action> create_action(flatbuffers::FlatBufferBuilder& builder, std::uint8_t actionable,
                                                std::uint8_t description_type,
                                                std::optional<flatbuffers::Offset<void>> description,
                                                std::uint64_t roles, std::int64_t from) {
  wire::ActionBuilder action(builder);
  // Wider fields go in first, the 8-byte numbers before the 4-byte offset and the single bytes,
  // which keeps padding low. Reordering them would change the serialised bytes and so their hash.
  action.add_from(from);
  action.add_roles(roles);
  if (description) action.add_description(*description);
  action.add_description_type(static_cast<wire::Description>(description_type));
  action.add_actionable(actionable);
  return action.Finish();
}

flatbuffers::Offset<wire::Reference> create_reference(
    flatbuffers::FlatBufferBuilder& builder, std::uint16_t method,
    std::optional<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> id,
    std::optional<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> controller) {
  wire::ReferenceBuilder reference(builder);
  // An absent controller leaves its field out, which a reader sees as null, unlike an empty
  // vector.
  if (controller) reference.add_controller(*controller);
  if (id) reference.add_id(*id);
  reference.add_method(method);
  return reference.Finish();
}

flatbuffers::Offset<wire::Embedded> create_embedded(
    flatbuffers::FlatBufferBuilder& builder, std::optional<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> id,
    std::optional<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> controller) {
  wire::EmbeddedBuilder embedded(builder);
  if (controller) embedded.add_controller(*controller);
  if (id) embedded.add_id(*id);
  return embedded.Finish();
}

}  // namespace vumo::core::hashgraph::operation
