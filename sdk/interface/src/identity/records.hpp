#pragma once

// The records behind the identity family's own handles: the operation builder, the action
// and key-description views, and their collections. Documents and operations use the shared
// records of records/values.hpp.

#include <cstdint>

#include "hashgraph/operation.hpp"
#include "hashgraph/operation_builder.hpp"
#include "records/values.hpp"
#include "vumo.h"

struct vumo_identity_operation_builder {
  vumo::core::hashgraph::OperationBuilder builder;
};

struct vumo_collection_identity_operation_action : vumo_collection_of<vumo::core::hashgraph::Action> {};
struct vumo_collection_identity_operation_description : vumo_collection_of<vumo::core::hashgraph::Description> {};

namespace vumo::interface::identity {

// One record stands behind the action, description, embedded and reference handles: callers
// hand an action to the description readers, or a reference to the embedded readers, and
// every export must read it the same way. The four C handle types are therefore never
// defined; each is this record under another name. A plain description carries no action
// fields, which then read as a grant of no roles from time 0.
struct KeyView {
  core::hashgraph::Description description;
  std::uint64_t roles = 0;
  std::int64_t from = 0;
  core::hashgraph::ActionKind kind = core::hashgraph::ActionKind::Grant;
};

template <class Handle>
Handle* as_handle(KeyView* view) {
  return reinterpret_cast<Handle*>(view);
}

template <class Handle>
const KeyView& view_of(const Handle* handle) {
  return *reinterpret_cast<const KeyView*>(handle);
}

}  // namespace vumo::interface::identity
