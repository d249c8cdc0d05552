// Actions and key descriptions: copies handed out for reading, and their collections.

#include <optional>
#include <variant>

#include "identity/records.hpp"

namespace {

namespace hashgraph = vumo::core::hashgraph;
using vumo::interface::identity::as_handle;
using vumo::interface::identity::KeyView;
using vumo::interface::identity::view_of;

// The key and the controller of an embedded or reference description; none for the none form.
const vumo_bytes* key_of(const KeyView& view) {
  // get_if tests the variant and borrows in one step, so the pointer reaches into the view's own
  // storage and is good only while that view lives. A caller that wants to keep the bytes must
  // copy them, as key_as_signing does.
  if (const auto* e = std::get_if<hashgraph::EmbeddedDescription>(&view.description)) return &e->key;
  if (const auto* r = std::get_if<hashgraph::ReferenceDescription>(&view.description)) return &r->key;
  return nullptr;
}

// Absence has two levels: a null pointer means the description has neither form, while a pointer
// to an empty optional means an embedded or reference description that names no controller.
// Callers must test both before reading the bytes.
const std::optional<vumo_bytes>* controller_of(const KeyView& view) {
  if (const auto* e = std::get_if<hashgraph::EmbeddedDescription>(&view.description)) return &e->controller;
  if (const auto* r = std::get_if<hashgraph::ReferenceDescription>(&view.description)) return &r->controller;
  return nullptr;
}

// The first key byte decides: a key starting with 1 is an exchange key, and one starting with
// another value, say 0, is a signing key. A missing or empty key also answers signing, so this
// result alone does not prove that a key is there. The empty test must come before the index,
// since an empty vector has no element 0.
vumo_keypair_type address_type(const KeyView& view) {
  const auto* key = key_of(view);
  return key != nullptr && !key->empty() && (*key)[0] == 1 ? KEYPAIR_EXCHANGE : KEYPAIR_SIGNING;
}

vumo_identity_operation_action_type action_type(hashgraph::ActionKind kind) {
  switch (kind) {
    case hashgraph::ActionKind::Grant: return OPERATION_ACTION_GRANT;
    case hashgraph::ActionKind::Revoke: return OPERATION_ACTION_REVOKE;
    case hashgraph::ActionKind::Modify: return OPERATION_ACTION_MODIFY;
    case hashgraph::ActionKind::Recover: return OPERATION_ACTION_RECOVER;
    case hashgraph::ActionKind::Deactivate: return OPERATION_ACTION_DEACTIVATE;
  }
  // Reached only when kind holds a value outside the enumerators above; the answer is then the
  // same as for a plain description.
  return OPERATION_ACTION_GRANT;
}

vumo_identity_operation_description_type description_type(const KeyView& view) {
  if (std::holds_alternative<hashgraph::EmbeddedDescription>(view.description)) return OPERATION_DESCRIPTION_EMBEDDED;
  if (std::holds_alternative<hashgraph::ReferenceDescription>(view.description)) {
    return OPERATION_DESCRIPTION_REFERENCE;
  }
  // This is the case in which key_of and controller_of return null, so the three must change
  // together if another form is added.
  return OPERATION_DESCRIPTION_NONE;
}

// A new handle holding a copy of the description alone, when it has the form `Form`.
template <class Form, class Handle>
Handle* description_copy_as(const KeyView& view) {
  const auto* form = std::get_if<Form>(&view.description);
  if (form == nullptr) return nullptr;
  // Only the description is passed, so roles, from and kind take their defaults. A revoke action
  // with from 500 therefore yields a handle that, read as an action, says grant, roles 0, from 0.
  // The result is a separate record, which the caller must destroy as well as its source.
  return as_handle<Handle>(new KeyView{*form});
}

vumo_signing_public_key* key_as_signing(const KeyView& view) {
  const auto* key = key_of(view);
  // The null test cannot be dropped: address_type answers signing for a view with no key, so the
  // type test alone would let the null pointer through to the copy below.
  if (key == nullptr || address_type(view) != KEYPAIR_SIGNING) return nullptr;
  return new vumo_signing_public_key{*key};
}

vumo_exchange_public_key* key_as_exchange(const KeyView& view) {
  const auto* key = key_of(view);
  // The complement of key_as_signing: for a view that has a key, exactly one of the two returns a
  // handle, because address_type has just these two answers.
  if (key == nullptr || address_type(view) != KEYPAIR_EXCHANGE) return nullptr;
  return new vumo_exchange_public_key{*key};
}

vumo_signing_public_key* controller_copy(const KeyView& view) {
  const auto* controller = controller_of(view);
  // The order matters: has_value may be asked only once the pointer is known to be set. Both kinds
  // of absence reach the C caller as the same NULL.
  if (controller == nullptr || !controller->has_value()) return nullptr;
  return new vumo_signing_public_key{**controller};
}

// The C handle types are incomplete, and deleting through one would not run KeyView's destructor,
// so the pointer is turned back into the type that new made. It arrives as void* so that all four
// handle types can share this path; NULL does nothing.
void destroy_view(void* handle) { delete static_cast<KeyView*>(handle); }

}  // namespace

extern "C" {

// ---- actions and descriptions -------------------------------------------------------------

VUMO_EXPORT vumo_identity_operation_action_type vumo_identity_operation_action_type_of(
    const vumo_identity_operation_action* action) {
  // The handle must not be NULL: view_of dereferences it at once, here and in the other readers
  // below.
  return action_type(view_of(action).kind);
}

VUMO_EXPORT vumo_identity_key_role vumo_identity_operation_action_roles(const vumo_identity_operation_action* action) {
  return view_of(action).roles;
}

VUMO_EXPORT int64_t vumo_identity_operation_action_from(const vumo_identity_operation_action* action) {
  return view_of(action).from;
}

VUMO_EXPORT vumo_identity_operation_description_type vumo_identity_operation_action_description_type(
    const vumo_identity_operation_action* action) {
  return description_type(view_of(action));
}

VUMO_EXPORT vumo_identity_operation_description_type vumo_identity_operation_description_type_of(
    const vumo_identity_operation_description* description) {
  return description_type(view_of(description));
}

VUMO_EXPORT vumo_identity_operation_description_embedded* vumo_identity_operation_action_description_as_embedded(
    const vumo_identity_operation_action* action) {
  // The first template argument picks the variant alternative to look for; the second just names
  // the C type of the result. NULL means the action holds the other form or none.
  return description_copy_as<hashgraph::EmbeddedDescription, vumo_identity_operation_description_embedded>(
      view_of(action));
}

VUMO_EXPORT vumo_identity_operation_description_embedded* vumo_identity_operation_description_as_embedded(
    const vumo_identity_operation_description* description) {
  return description_copy_as<hashgraph::EmbeddedDescription, vumo_identity_operation_description_embedded>(
      view_of(description));
}

VUMO_EXPORT vumo_identity_operation_description_reference* vumo_identity_operation_action_description_as_reference(
    const vumo_identity_operation_action* action) {
  return description_copy_as<hashgraph::ReferenceDescription, vumo_identity_operation_description_reference>(
      view_of(action));
}

VUMO_EXPORT vumo_identity_operation_description_reference* vumo_identity_operation_description_as_reference(
    const vumo_identity_operation_description* description) {
  return description_copy_as<hashgraph::ReferenceDescription, vumo_identity_operation_description_reference>(
      view_of(description));
}

VUMO_EXPORT void vumo_identity_operation_action_destroy(vumo_identity_operation_action* action) {
  destroy_view(action);
}

VUMO_EXPORT void vumo_identity_operation_description_destroy(vumo_identity_operation_description* description) {
  destroy_view(description);
}

// ---- embedded and reference descriptions --------------------------------------------------

VUMO_EXPORT vumo_keypair_type vumo_identity_operation_description_embedded_address_type(
    const vumo_identity_operation_description_embedded* description) {
  return address_type(view_of(description));
}

VUMO_EXPORT vumo_keypair_type vumo_identity_operation_description_reference_address_type(
    const vumo_identity_operation_description_reference* description) {
  return address_type(view_of(description));
}

VUMO_EXPORT vumo_signing_public_key* vumo_identity_operation_description_embedded_address_as_signing(
    const vumo_identity_operation_description_embedded* description) {
  return key_as_signing(view_of(description));
}

VUMO_EXPORT vumo_signing_public_key* vumo_identity_operation_description_reference_address_as_signing(
    const vumo_identity_operation_description_reference* description) {
  return key_as_signing(view_of(description));
}

VUMO_EXPORT vumo_exchange_public_key* vumo_identity_operation_description_embedded_address_as_exchange(
    const vumo_identity_operation_description_embedded* description) {
  return key_as_exchange(view_of(description));
}

VUMO_EXPORT vumo_exchange_public_key* vumo_identity_operation_description_reference_address_as_exchange(
    const vumo_identity_operation_description_reference* description) {
  return key_as_exchange(view_of(description));
}

VUMO_EXPORT vumo_signing_public_key* vumo_identity_operation_description_embedded_controller(
    const vumo_identity_operation_description_embedded* description) {
  return controller_copy(view_of(description));
}

VUMO_EXPORT vumo_signing_public_key* vumo_identity_operation_description_reference_controller(
    const vumo_identity_operation_description_reference* description) {
  return controller_copy(view_of(description));
}

VUMO_EXPORT vumo_address_method vumo_identity_operation_description_reference_method(
    const vumo_identity_operation_description_reference* description) {
  // The handle's C type does not prove the form, since the same record may sit behind an embedded
  // or action handle, so the variant is asked again. The pointer is null for a record of another
  // form, which then gets the fixed answer below.
  const auto* reference = std::get_if<hashgraph::ReferenceDescription>(&view_of(description).description);
  // A method the builder was given outside the two known ones is handed back as it was kept.
  return reference != nullptr ? static_cast<vumo_address_method>(reference->method) : METHOD_IXOM;
}

VUMO_EXPORT void vumo_identity_operation_description_embedded_destroy(
    vumo_identity_operation_description_embedded* description) {
  destroy_view(description);
}

VUMO_EXPORT void vumo_identity_operation_description_reference_destroy(
    vumo_identity_operation_description_reference* description) {
  destroy_view(description);
}

// ---- collections --------------------------------------------------------------------------

VUMO_EXPORT vumo_collection_identity_operation_action* vumo_collection_identity_operation_action_init(void) {
  return new vumo_collection_identity_operation_action{};
}

VUMO_EXPORT size_t vumo_collection_identity_operation_action_len(
    const vumo_collection_identity_operation_action* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_identity_operation_action* vumo_collection_identity_operation_action_at(
    const vumo_collection_identity_operation_action* collection, size_t index) {
  // The collection checks the range itself: with 2 elements, indexes 0 and 1 give an element and
  // index 2 gives null, which goes back to the caller as NULL.
  const auto* action = collection->at(index);
  if (action == nullptr) return nullptr;
  // The braces fill KeyView by position, so the values must stay in the order its fields are
  // declared. The view is a copy and can outlive the collection.
  return as_handle<vumo_identity_operation_action>(
      new KeyView{action->description, action->roles, action->from, action->kind});
}

VUMO_EXPORT void vumo_collection_identity_operation_action_destroy(
    vumo_collection_identity_operation_action* collection) {
  // Frees the elements too, since each is held by a unique_ptr. Views handed out by index are
  // separate records and still need their own destroy.
  delete collection;
}

VUMO_EXPORT vumo_collection_identity_operation_description* vumo_collection_identity_operation_description_init(void) {
  return new vumo_collection_identity_operation_description{};
}

VUMO_EXPORT size_t vumo_collection_identity_operation_description_len(
    const vumo_collection_identity_operation_description* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_identity_operation_description* vumo_collection_identity_operation_description_at(
    const vumo_collection_identity_operation_description* collection, size_t index) {
  const auto* description = collection->at(index);
  if (description == nullptr) return nullptr;
  // Each call makes a fresh record: asking twice for index 0 gives two handles, and both must be
  // destroyed.
  return as_handle<vumo_identity_operation_description>(new KeyView{*description});
}

VUMO_EXPORT void vumo_collection_identity_operation_description_destroy(
    vumo_collection_identity_operation_description* collection) {
  delete collection;
}

}  // extern "C"
