#pragma once

#include <memory>
#include <optional>

#include <vumo.h>

#include "identity/role.hpp"
#include "internal/handle.hpp"
#include "keypair/public_key.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding::identity {

// How a document or an operation describes a key.
class AddressDescription {
 public:
  virtual ~AddressDescription() = default;
  // The described key (a signing::PublicKey or an exchange::PublicKey), or nullptr when its
  // type is neither.
  virtual std::unique_ptr<keypair::PublicKey> Address() const = 0;
  // The key's controller, when the description names one.
  virtual std::optional<signing::PublicKey> Controller() const = 0;

 protected:
  AddressDescription() = default;
  AddressDescription(const AddressDescription&) = default;
  AddressDescription& operator=(const AddressDescription&) = default;
};

// A key described inside this document.
class Embedded : public internal::Wrapper<vumo_identity_operation_description_embedded,
                                          vumo_identity_operation_description_embedded_destroy>,
                 public AddressDescription {
 public:
  using Wrapper::Wrapper;

  std::unique_ptr<keypair::PublicKey> Address() const override;
  std::optional<signing::PublicKey> Controller() const override;
};

// A key of another document, named with that document's method.
class Reference : public internal::Wrapper<vumo_identity_operation_description_reference,
                                           vumo_identity_operation_description_reference_destroy>,
                  public AddressDescription {
 public:
  using Wrapper::Wrapper;

  std::unique_ptr<keypair::PublicKey> Address() const override;
  std::optional<signing::PublicKey> Controller() const override;
  identity::Method Method() const;
};

inline Embedded newEmbeddedDescription(vumo_identity_operation_description_embedded* handle) {
  return Embedded(internal::adopt, handle);
}
inline Reference newReferenceDescription(vumo_identity_operation_description_reference* handle) {
  return Reference(internal::adopt, handle);
}

}  // namespace vumo::binding::identity
