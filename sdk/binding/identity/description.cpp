/*
 * Builds C++ key objects from the C descriptions of keys. Address() first asks for the key's type
 * and then calls the accessor for that type, so the caller receives a signing or an exchange key
 * behind one base pointer. Embedded and Reference share these helpers and differ in the C
 * functions they pass in; Reference can also tell its method.
 */
#include "identity/description.hpp"

#include "exchange/public_key.hpp"

namespace vumo::binding::identity {

namespace {

// The described key by its type: the interface hands out a new key of the matching kind.
template <class Native>
std::unique_ptr<keypair::PublicKey> describedKey(const Native* description, vumo_keypair_type (*type)(const Native*),
                                                 vumo_signing_public_key* (*asSigning)(const Native*),
                                                 vumo_exchange_public_key* (*asExchange)(const Native*)) {
  switch (type(description)) {
    case KEYPAIR_SIGNING:
      // The accessor may still give no key although the type matched; the result is then null, as
      // for an unknown type.
      if (vumo_signing_public_key* key = asSigning(description)) {
        return std::make_unique<signing::PublicKey>(signing::newSigningPublicKey(key));
      }
      return nullptr;
    case KEYPAIR_EXCHANGE:
      if (vumo_exchange_public_key* key = asExchange(description)) {
        return std::make_unique<exchange::PublicKey>(exchange::newExchangePublicKey(key));
      }
      return nullptr;
  }
  // Reached for a type outside both cases, so callers of Address() have to test the pointer before
  // using it.
  return nullptr;
}

// Shared by both Controller() methods: null means that no controller is named.
std::optional<signing::PublicKey> controller(vumo_signing_public_key* key) {
  if (key == nullptr) return std::nullopt;
  return signing::newSigningPublicKey(key);
}

}  // namespace

std::unique_ptr<keypair::PublicKey> Embedded::Address() const {
  return describedKey(native(), vumo_identity_operation_description_embedded_address_type,
                      vumo_identity_operation_description_embedded_address_as_signing,
                      vumo_identity_operation_description_embedded_address_as_exchange);
}

std::optional<signing::PublicKey> Embedded::Controller() const {
  return controller(vumo_identity_operation_description_embedded_controller(native()));
}

std::unique_ptr<keypair::PublicKey> Reference::Address() const {
  return describedKey(native(), vumo_identity_operation_description_reference_address_type,
                      vumo_identity_operation_description_reference_address_as_signing,
                      vumo_identity_operation_description_reference_address_as_exchange);
}

std::optional<signing::PublicKey> Reference::Controller() const {
  return controller(vumo_identity_operation_description_reference_controller(native()));
}

identity::Method Reference::Method() const {
  // The number is taken over as it is, so identity::Method has to keep the interface's values.
  return static_cast<identity::Method>(vumo_identity_operation_description_reference_method(native()));
}

}  // namespace vumo::binding::identity
