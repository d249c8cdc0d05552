#pragma once

// Internal: the generated reader of the operation schema and the checks every reader of an
// operation makes before touching it. Include only from the module's .cpp files.

#include <flatbuffers/flatbuffers.h>

#include <span>

#include "hashgraph/operation_generated.h"
#include "hashgraph/verify.hpp"

namespace vumo::core::hashgraph::detail {

namespace wire = vumo::core::hashgraph::wire;

inline std::span<const std::uint8_t> view(const flatbuffers::Vector<std::uint8_t>* v) {
  return v ? std::span<const std::uint8_t>(v->data(), v->size()) : std::span<const std::uint8_t>();
}

inline const wire::SignedOperation* verify_signed(std::span<const std::uint8_t> bytes) {
  return verified_root<wire::SignedOperation>(bytes);
}

// The nested Operation with its Action, Embedded and Reference tables, as the decoder reads
// it: an action whose description type names a table that is absent passes here, and the
// decoder decides what such an action means.
inline const wire::Operation* verify_operation_tables(std::span<const std::uint8_t> bytes) {
  return verified_root<wire::Operation>(bytes);
}

// The nested Operation as execution needs it: also refuses an action whose description type
// and description do not come together, so that the rules always find the table of a
// described action.
inline const wire::Operation* verify_operation(std::span<const std::uint8_t> bytes) {
  const auto* operation = verify_operation_tables(bytes);
  if (operation == nullptr) return nullptr;
  if (const auto* actions = operation->actions()) {
    for (const auto* action : *actions) {
      const bool has_type = action->description_type() != wire::Description_NONE;
      if (has_type != (action->description() != nullptr)) return nullptr;
    }
  }
  return operation;
}

inline const wire::SignatureHeader* verify_header(std::span<const std::uint8_t> bytes) {
  return verified_root<wire::SignatureHeader>(bytes);
}

// True when the table's vtable is too short to hold its first field.
// (Generated tables derive privately from flatbuffers::Table and add no data of their own.)
template <class T>
bool vtable_empty(const T* generated_table) {
  const auto* vtable = reinterpret_cast<const flatbuffers::Table*>(generated_table)->GetVTable();
  return flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable) <= 4;
}

}  // namespace vumo::core::hashgraph::detail
