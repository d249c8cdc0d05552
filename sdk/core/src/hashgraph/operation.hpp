#pragma once

// A signed identity-document operation: the nested `Operation` buffer, what its actions do,
// and the signatures over it. Each signature is an Ed25519 signature over the 97-byte
// signing buffer: document address (33) ‖ SHA3-256 of the operation bytes (32) ‖ SHA3-256
// of that signature's header buffer (32).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"

namespace vumo::core::hashgraph {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kSigningBufferSize = 97;
using SigningBuffer = std::array<std::uint8_t, kSigningBufferSize>;

// `actionable` on the wire.
enum class ActionKind : std::uint8_t { Grant = 0, Revoke = 1, Modify = 2, Recover = 3, Deactivate = 4 };

// Address methods of a Reference description.
inline constexpr std::uint16_t kMethodIxom = 0;
inline constexpr std::uint16_t kMethodKey = 1;

// Key roles.
inline constexpr std::uint64_t kRoleVerification = 1;
inline constexpr std::uint64_t kRoleAssertion = 2;
inline constexpr std::uint64_t kRoleAuthentication = 4;
inline constexpr std::uint64_t kRoleDelegation = 8;
inline constexpr std::uint64_t kRoleInvocation = 16;
inline constexpr std::uint64_t kRoleMessaging = 64;

struct EmbeddedDescription {
  Bytes key;  // 33 bytes; type byte 0 signing, 1 exchange
  std::optional<Bytes> controller;
  friend bool operator==(const EmbeddedDescription&, const EmbeddedDescription&) = default;
};

struct ReferenceDescription {
  std::uint16_t method = 0;
  Bytes key;
  std::optional<Bytes> controller;
  friend bool operator==(const ReferenceDescription&, const ReferenceDescription&) = default;
};

using Description = std::variant<std::monostate, EmbeddedDescription, ReferenceDescription>;

struct Action {
  ActionKind kind = ActionKind::Grant;
  Description description;
  std::uint64_t roles = 0;
  std::int64_t from = 0;
  friend bool operator==(const Action&, const Action&) = default;
};

struct SignatureEntry {
  Bytes signer;
  Bytes header;     // the SignatureHeader buffer exactly as signed
  Bytes signature;  // 64 bytes when made here
  friend bool operator==(const SignatureEntry&, const SignatureEntry&) = default;
};

class Operation {
 public:
  // Decodes a SignedOperation for the document `address` (33 bytes), reporting the first
  // structural fault. Signatures are kept, not verified.
  static Result<Operation> decode(ByteView address, ByteView signed_operation);

  // Adds the pair's signature unless one by the same public key is already present. Fails,
  // changing nothing, when the pair cannot sign (a secret that is not 64 bytes).
  Result<void> sign(const keypair::SigningKeyPair& pair);

  // The bytes a signature with this SignatureHeader buffer signs: the signing buffer with the
  // header's hash in its last 32 bytes.
  SigningBuffer signing_bytes(ByteView header) const;
  // True when a signature by `key` (its 33-byte address form) is present and verifies over
  // its signing bytes with that key. A signer entry alone proves nothing: anyone can write one.
  bool verifies_signer(ByteView key) const;

  // The SignedOperation buffer: the operation bytes unchanged and every signature in order.
  Bytes encode() const;

  Bytes operation_bytes;
  SigningBuffer signing_buffer{};
  std::vector<Action> actions;
  std::vector<std::pair<std::uint64_t, Bytes>> granted_keys;
  std::vector<std::pair<std::uint64_t, Bytes>> modified_keys;
  std::vector<Bytes> signers;  // keys that must sign, in the order added
  std::vector<SignatureEntry> signatures;
  std::int64_t timestamp = 0;
  std::uint32_t sequence = 0;

  friend bool operator==(const Operation&, const Operation&) = default;
};

}  // namespace vumo::core::hashgraph
