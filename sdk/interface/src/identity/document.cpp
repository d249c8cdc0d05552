// Identity documents: questions about which keys held which roles when, and the start of
// the next operation.

#include <vector>

#include "hashgraph/node.hpp"
#include "identity/records.hpp"
#include "keypair/signing_keys.hpp"
#include "time/ntp.hpp"

namespace {

namespace hashgraph = vumo::core::hashgraph;

// The signing keys among the nodes `keep` accepts; exchange keys never leave this way.
template <class Keep>
vumo_collection_signing_public_key* signing_keys_where(const vumo_identity_document* document, Keep keep) {
  // Holds the keys of all accepted nodes at first, exchange keys included. They are filtered in a
  // second pass, so the predicate needs to look only at roles and time.
  std::vector<vumo_bytes> keys;
  document->document.for_each_node([&](const hashgraph::Node& node) {
    if (keep(node)) keys.push_back(*node.key());
  });
  auto* out = new vumo_collection_signing_public_key{};
  // The position moves through the list as signing keys are found, and the loop ends when none is
  // left. The vector must not change during the loop, since growing it could invalidate the
  // position.
  auto position = keys.cbegin();
  while (auto key = vumo::core::keypair::next_signing_key(position, keys.cend())) out->push(std::move(*key));
  return out;
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_identity_document* vumo_identity_document_init(void) { return new vumo_identity_document{}; }

// The key is looked up by its raw bytes, and the time is the moment being asked about, not
// necessarily now.
VUMO_EXPORT bool vumo_identity_document_signing_key_valid_at(const vumo_identity_document* document,
                                                             const vumo_signing_public_key* key, int64_t time) {
  return document->document.valid_at(key->bytes, time);
}

// Makes the same core query as the signing key version; only the handle type differs, which keeps
// callers from mixing up the two kinds of key.
VUMO_EXPORT bool vumo_identity_document_exchange_key_valid_at(const vumo_identity_document* document,
                                                              const vumo_exchange_public_key* key, int64_t time) {
  return document->document.valid_at(key->bytes, time);
}

VUMO_EXPORT bool vumo_identity_document_signing_key_roles_at(const vumo_identity_document* document,
                                                             const vumo_signing_public_key* key,
                                                             vumo_identity_key_role roles, int64_t time) {
  // The roles are handed to the core as one value, so a single call can ask about a combination.
  return document->document.has_roles_at(key->bytes, roles, time);
}

VUMO_EXPORT bool vumo_identity_document_exchange_key_roles_at(const vumo_identity_document* document,
                                                              const vumo_exchange_public_key* key,
                                                              vumo_identity_key_role roles, int64_t time) {
  return document->document.has_roles_at(key->bytes, roles, time);
}

VUMO_EXPORT vumo_collection_signing_public_key* vumo_identity_document_signing_keys(
    const vumo_identity_document* document) {
  // Accepts each node whatever its roles or time, so keys that are no longer valid can be in the
  // result.
  return signing_keys_where(document, [](const hashgraph::Node&) { return true; });
}

VUMO_EXPORT vumo_collection_signing_public_key* vumo_identity_document_signing_keys_with_roles(
    const vumo_identity_document* document, vumo_identity_key_role roles) {
  // Tests roles without a time; use the variant below to learn which keys held the roles at a
  // given moment.
  return signing_keys_where(document, [roles](const hashgraph::Node& node) { return node.has_roles(roles); });
}

VUMO_EXPORT vumo_collection_signing_public_key* vumo_identity_document_signing_keys_with_roles_at(
    const vumo_identity_document* document, vumo_identity_key_role roles, int64_t time) {
  return signing_keys_where(document,
                            [roles, time](const hashgraph::Node& node) { return node.has_roles_at(roles, time); });
}

VUMO_EXPORT vumo_collection_identity_operation_description* vumo_identity_document_descriptions_at(
    const vumo_identity_document* document, int64_t time) {
  auto* out = new vumo_collection_identity_operation_description{};
  // Descriptions are moved into a new collection that belongs to the caller; if there are none, it
  // is empty and not NULL.
  for (auto& description : document->document.descriptions_at(time)) out->push(std::move(description));
  return out;
}

VUMO_EXPORT vumo_identity_operation_builder* vumo_identity_document_create(const vumo_identity_document* document) {
  // The builder is prepared from the document's current state and the network time, not a time
  // given by the caller. Create it after earlier operations are in the document, so that it starts
  // from the latest state.
  return new vumo_identity_operation_builder{hashgraph::OperationBuilder::for_next_operation(
      document->document, vumo::core::time::ntp::network_now_unix_seconds())};
}

// Key collections and operation descriptions obtained earlier are separate objects with their own
// destroy calls.
VUMO_EXPORT void vumo_identity_document_destroy(vumo_identity_document* document) { delete document; }

}  // extern "C"
