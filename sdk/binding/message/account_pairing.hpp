#pragma once

// The request of an SDK instance that asks to be paired with an identity, and the answer that
// grants it the roles.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <vumo.h>

#include "credential/presentation.hpp"
#include "identity/operation.hpp"
#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "message/content.hpp"
#include "message/enums.hpp"
#include "object/object.hpp"
#include "signing/public_key.hpp"
#include "status/error.hpp"

namespace vumo::binding::message {

class AccountPairingRequest
    : public binding::internal::Wrapper<vumo_message_content_account_pairing_request,
                               vumo_message_content_account_pairing_request_destroy> {
 public:
  using Wrapper::Wrapper;

  // A new key on every call; nothing when the request carries no full address.
  std::optional<signing::PublicKey> Address() const;
  // The requested key roles, the bit set of vumo_identity_key_role as the interface gives it.
  vumo_identity_key_role Roles() const;
  // Unix second 0 when the request carries no header.
  Time Expires() const;
};

Result<AccountPairingRequest> DecodeAccountPairingRequest(const Content& content);

class AccountPairingResponseBuilder
    : public binding::internal::Wrapper<vumo_message_content_account_pairing_response_builder,
                               vumo_message_content_account_pairing_response_builder_destroy> {
 public:
  using Wrapper::Wrapper;

  // Only an id of exactly 20 bytes is taken; any other length is ignored.
  AccountPairingResponseBuilder& ResponseTo(std::span<const std::uint8_t> id) &;
  AccountPairingResponseBuilder ResponseTo(std::span<const std::uint8_t> id) && {
    ResponseTo(id);
    return std::move(*this);
  }
  AccountPairingResponseBuilder& Status(ResponseStatus status) &;
  AccountPairingResponseBuilder Status(ResponseStatus status) && {
    Status(status);
    return std::move(*this);
  }
  // A later call of the single-valued setters replaces the earlier value.
  AccountPairingResponseBuilder& DocumentAddress(const signing::PublicKey& address) &;
  AccountPairingResponseBuilder DocumentAddress(const signing::PublicKey& address) && {
    DocumentAddress(address);
    return std::move(*this);
  }
  AccountPairingResponseBuilder& Operation(const identity::Operation& operation) &;
  AccountPairingResponseBuilder Operation(const identity::Operation& operation) && {
    Operation(operation);
    return std::move(*this);
  }
  // Appended in call order.
  AccountPairingResponseBuilder& Presentation(const credential::VerifiablePresentation& presentation) &;
  AccountPairingResponseBuilder Presentation(const credential::VerifiablePresentation& presentation) && {
    Presentation(presentation);
    return std::move(*this);
  }
  // Appended in call order; an asset must have been stored or uploaded (it needs its id and key).
  AccountPairingResponseBuilder& Asset(const object::Object& asset) &;
  AccountPairingResponseBuilder Asset(const object::Object& asset) && {
    Asset(asset);
    return std::move(*this);
  }
  // The first missing part decides: 121 request id, 123 status, 40 document address, a
  // presentation's own status, 127/128 an asset's id/key, 70 operation, the operation's own status.
  Result<Content> Finish() const;
};

AccountPairingResponseBuilder NewAccountPairingResponse();

}  // namespace vumo::binding::message
