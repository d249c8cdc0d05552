#pragma once

#include <memory>
#include <vector>

#include <vumo.h>

#include "identity/description.hpp"
#include "identity/operation.hpp"
#include "identity/role.hpp"
#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "keypair/public_key.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding::identity {

// An identity's public document: its operations and, for every key, the roles it held from
// which time on. Read-only here; several threads may ask one document at once.
class Document : public internal::Wrapper<vumo_identity_document, vumo_identity_document_destroy> {
 public:
  using Wrapper::Wrapper;

  // True when the key's roles in effect at the time hold every role of `roles`. An absent key,
  // or an object of neither key kind, is false.
  bool HasRolesAt(const keypair::PublicKey* key, Role roles, TimePoint time) const;
  // True when the key holds any role at the time (granted by then, not yet revoked).
  bool ValidAt(const keypair::PublicKey* key, TimePoint time) const;
  // Every signing key the document has recorded, revoked ones included.
  std::vector<signing::PublicKey> SigningKeys() const;
  // The signing keys whose latest roles hold every role of `roles`.
  std::vector<signing::PublicKey> SigningKeysWithRoles(Role roles) const;
  // The signing keys whose roles in effect at the time hold every role of `roles`.
  std::vector<signing::PublicKey> SigningKeysWithRolesAt(Role roles, TimePoint time) const;
  // The descriptions of the keys in effect at the time, in the interface's order; an entry of
  // a form the binding does not know stays nullptr, so the list keeps the interface's length.
  std::vector<std::unique_ptr<AddressDescription>> DescriptionsAt(TimePoint time) const;
  // A builder for the document's next operation, holding its address, the next sequence
  // number, the link to its last operation and the network time now.
  OperationBuilder Create() const;
};

inline Document newIdentityDocument(vumo_identity_document* handle) { return Document(internal::adopt, handle); }
inline vumo_identity_document* identityDocumentPtr(const Document& value) { return value.native(); }

}  // namespace vumo::binding::identity
