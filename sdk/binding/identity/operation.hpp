#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <vumo.h>

#include "identity/description.hpp"
#include "identity/role.hpp"
#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "keypair/public_key.hpp"
#include "signing/public_key.hpp"
#include "status/error.hpp"

namespace vumo::binding::identity {

// What an action does; the interface's numbers unchanged.
enum class Action : std::int64_t {
  ActionGrant = OPERATION_ACTION_GRANT,
  ActionModify = OPERATION_ACTION_MODIFY,
  ActionRevoke = OPERATION_ACTION_REVOKE,
  ActionRecover = OPERATION_ACTION_RECOVER,
  ActionDeactivate = OPERATION_ACTION_DEACTIVATE,
};

// How an action names its key; the interface's numbers unchanged.
enum class Description : std::int64_t {
  DescriptionNone = OPERATION_DESCRIPTION_NONE,
  DescriptionEmbedded = OPERATION_DESCRIPTION_EMBEDDED,
  DescriptionReference = OPERATION_DESCRIPTION_REFERENCE,
};

// A read-only view of one action of an operation.
class ActionSummary : public internal::Wrapper<vumo_identity_operation_action, vumo_identity_operation_action_destroy> {
 public:
  using Wrapper::Wrapper;

  identity::Action Action() const;
  identity::Description Description() const;
  // The action's key when it is described in this document; none otherwise.
  std::optional<identity::Embedded> Embedded() const;
  // The action's key when it belongs to another document; none otherwise.
  std::optional<identity::Reference> Reference() const;
  // When the action takes effect.
  Time From() const;
  Role Roles() const;
};

// An encoded identity operation with the signatures it has collected so far.
class Operation : public internal::Wrapper<vumo_identity_operation, vumo_identity_operation_destroy> {
 public:
  using Wrapper::Wrapper;

  std::uint32_t Sequence() const;
  // The 32-byte SHA3-256 of the operation's content (signatures not covered).
  Bytes Hash() const;
  // True when a signature names `key` as its signer; says nothing of whether it is one.
  bool SignedBy(const signing::PublicKey& key) const;
  // True when a signature by `key` verifies over the operation's signing bytes with that key.
  bool VerifySigner(const signing::PublicKey& key) const;
  // The actions in the operation's order.
  std::vector<ActionSummary> Actions() const;
  // The signed operation's encoding.
  Result<Bytes> Encode() const;
};

// Collects the content of an operation. Setters chain and report nothing; whether the
// operation is acceptable is decided when an account signs or executes it.
class OperationBuilder
    : public internal::Wrapper<vumo_identity_operation_builder, vumo_identity_operation_builder_destroy> {
 public:
  using Wrapper::Wrapper;

  // The address of the document the operation changes.
  OperationBuilder& Identifier(const signing::PublicKey& address) &;
  OperationBuilder Identifier(const signing::PublicKey& address) && {
    Identifier(address);
    return std::move(*this);
  }
  OperationBuilder& Sequence(std::uint32_t sequence) &;
  OperationBuilder Sequence(std::uint32_t sequence) && {
    Sequence(sequence);
    return std::move(*this);
  }
  OperationBuilder& Timestamp(TimePoint time) &;
  OperationBuilder Timestamp(TimePoint time) && {
    Timestamp(time);
    return std::move(*this);
  }
  // The hash of the document's last operation; anything but 32 bytes leaves it as it was.
  OperationBuilder& Previous(std::span<const std::uint8_t> hash) &;
  OperationBuilder Previous(std::span<const std::uint8_t> hash) && {
    Previous(hash);
    return std::move(*this);
  }
  // A grant of a signing or exchange key described in this document; an absent key or a key
  // of another kind adds nothing.
  OperationBuilder& GrantEmbedded(const keypair::PublicKey* key, Role roles) &;
  OperationBuilder GrantEmbedded(const keypair::PublicKey* key, Role roles) && {
    GrantEmbedded(key, roles);
    return std::move(*this);
  }
  // A grant of a key of another document, named with its method and controller.
  OperationBuilder& GrantReferenced(identity::Method method, const signing::PublicKey& controller,
                                    const signing::PublicKey& key, Role roles) &;
  OperationBuilder GrantReferenced(identity::Method method, const signing::PublicKey& controller,
                                    const signing::PublicKey& key, Role roles) && {
    GrantReferenced(method, controller, key, roles);
    return std::move(*this);
  }
  OperationBuilder& Modify(const keypair::PublicKey* key, Role roles) &;
  OperationBuilder Modify(const keypair::PublicKey* key, Role roles) && {
    Modify(key, roles);
    return std::move(*this);
  }
  OperationBuilder& Revoke(const keypair::PublicKey* key, TimePoint from) &;
  OperationBuilder Revoke(const keypair::PublicKey* key, TimePoint from) && {
    Revoke(key, from);
    return std::move(*this);
  }
  OperationBuilder& Recover(TimePoint from) &;
  OperationBuilder Recover(TimePoint from) && {
    Recover(from);
    return std::move(*this);
  }
  OperationBuilder& Deactivate(TimePoint from) &;
  OperationBuilder Deactivate(TimePoint from) && {
    Deactivate(from);
    return std::move(*this);
  }
  // A key that must sign the operation; the builder itself signs nothing.
  OperationBuilder& SignWith(const signing::PublicKey& key) &;
  OperationBuilder SignWith(const signing::PublicKey& key) && {
    SignWith(key);
    return std::move(*this);
  }
  // A new unsigned operation; the builder keeps what was set. Without a sequence number or a
  // timestamp the interface refuses, and that status is the error.
  Result<Operation> Finish() const;
};

// A new, empty builder: Identifier, Sequence and Timestamp must be set before Finish.
OperationBuilder NewOperation();

inline Operation newOperation(vumo_identity_operation* handle) { return Operation(internal::adopt, handle); }
inline vumo_identity_operation* operationPtr(const Operation& value) { return value.native(); }
inline OperationBuilder newOperationBuilder(vumo_identity_operation_builder* handle) {
  return OperationBuilder(internal::adopt, handle);
}
inline ActionSummary newOperationAction(vumo_identity_operation_action* handle) {
  return ActionSummary(internal::adopt, handle);
}

}  // namespace vumo::binding::identity
