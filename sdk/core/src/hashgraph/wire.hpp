#pragma once

// Internal: the generated reader of the operation schema and the checks every reader of an
// operation makes before touching it. Include only from the module's .cpp files.

#include <flatbuffers/flatbuffers.h>

#include <span>

#include "hashgraph/operation_generated.h"

namespace vumo::core::hashgraph::detail {

namespace wire = vumo::core::hashgraph::wire;

inline flatbuffers::Verifier make_verifier(std::span<const std::uint8_t> bytes) {
  // Depth 64, at most 1,000,000 tables, at most 2 GiB.
  return flatbuffers::Verifier(bytes.data(), bytes.size(), 64, 1'000'000, 0x7fffffff);
}

inline std::span<const std::uint8_t> view(const flatbuffers::Vector<std::uint8_t>* v) {
  return v ? std::span<const std::uint8_t>(v->data(), v->size()) : std::span<const std::uint8_t>();
}

inline const wire::SignedOperation* verify_signed(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof(flatbuffers::uoffset_t)) return nullptr;
  auto verifier = make_verifier(bytes);
  if (!verifier.VerifyBuffer<wire::SignedOperation>(nullptr)) return nullptr;
  return flatbuffers::GetRoot<wire::SignedOperation>(bytes.data());
}

// The nested Operation, verified with its Action, Embedded and Reference tables; also refuses
// an action whose description type and description do not come together.
inline const wire::Operation* verify_operation(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof(flatbuffers::uoffset_t)) return nullptr;
  auto verifier = make_verifier(bytes);
  if (!verifier.VerifyBuffer<wire::Operation>(nullptr)) return nullptr;
  const auto* operation = flatbuffers::GetRoot<wire::Operation>(bytes.data());
  if (const auto* actions = operation->actions()) {
    for (const auto* action : *actions) {
      const bool has_type = action->description_type() != wire::Description_NONE;
      if (has_type != (action->description() != nullptr)) return nullptr;
    }
  }
  return operation;
}

inline const wire::SignatureHeader* verify_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof(flatbuffers::uoffset_t)) return nullptr;
  auto verifier = make_verifier(bytes);
  if (!verifier.VerifyBuffer<wire::SignatureHeader>(nullptr)) return nullptr;
  return flatbuffers::GetRoot<wire::SignatureHeader>(bytes.data());
}

// True when the table's vtable is too short to hold its first field.
// (Generated tables derive privately from flatbuffers::Table and add no data of their own.)
template <class T>
bool vtable_empty(const T* generated_table) {
  const auto* vtable = reinterpret_cast<const flatbuffers::Table*>(generated_table)->GetVTable();
  return flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable) <= 4;
}

}  // namespace vumo::core::hashgraph::detail
