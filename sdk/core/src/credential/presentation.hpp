#pragma once

// Verifiable presentations: a holder hands credentials over, signed by the holder and by the
// subjects of the credentials with Data Integrity proofs ("jcs-eddsa-2022").

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credential/address.hpp"
#include "credential/credential.hpp"
#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"

namespace vumo::core::credential {

// One signature to make: who signs, and with which key pair.
struct SigningKeyEntry {
  Address signer;
  keypair::SigningKeyPair key_pair;
};

struct VerifiablePresentation;

// The unsigned record.
struct Presentation {
  std::optional<std::string> id;
  std::vector<std::string> context;
  std::vector<std::string> type;
  std::string holder;
  std::vector<VerifiableCredential> verifiable_credential;
  // Set by the builder; never serialised.
  std::vector<Address> signers;

  Result<std::string> canonical_bytes() const;

  // One proof per entry, all carrying `created_at` (Unix seconds, taken once by the caller
  // from the network clock).
  Result<VerifiablePresentation> sign(const std::vector<SigningKeyEntry>& entries, std::int64_t created_at) const;
};

struct VerifiablePresentation {
  std::optional<std::string> id;
  std::vector<std::string> context;
  std::vector<std::string> type;
  std::string holder;
  std::vector<VerifiableCredential> verifiable_credential;
  std::vector<Proof> proof;

  static Result<VerifiablePresentation> from_json(std::string_view text);
  Result<std::string> to_json() const;

  // The bytes every proof signs: the five members without "proof".
  Result<std::string> unsigned_bytes() const;
  // The five members and "proof": the input of the stored hash.
  Result<std::string> hashed_bytes() const;
  Result<std::array<std::uint8_t, 32>> hash() const;

  // Appends one proof per entry after the existing ones; on failure nothing changes.
  Result<void> sign(const std::vector<SigningKeyEntry>& entries, std::int64_t created_at);

  // Well-formed, signed by the holder and by the subject of every credential. The embedded
  // credentials' own proofs are not checked here, and nothing here decides trust.
  Result<void> validate() const;

  friend bool operator==(const VerifiablePresentation&, const VerifiablePresentation&) = default;
};

}  // namespace vumo::core::credential
