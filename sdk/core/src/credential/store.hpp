#pragma once

// Keeping credentials and presentations in the account's store.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "credential/address.hpp"
#include "credential/presentation.hpp"
#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"
#include "storage/connection.hpp"

namespace vumo::core::credential {

namespace credential {
// One transaction: interns the issuer, adds the type-list row and the credential row. The
// bearer's key must already be interned, else StorageConstraint; so is a second store of the
// same hash.
Result<void> store(storage::Connection& connection, const Address& issuer, const Address& bearer,
                   std::string_view type_list, std::span<const std::uint8_t> hash, std::string_view credential_json);
// As `store`, but the bearer is interned too (after the issuer), so a credential about an
// address the store has never seen is kept. What an account stores on its caller's request.
Result<void> store_interning_bearer(storage::Connection& connection, const Address& issuer, const Address& bearer,
                                    std::string_view type_list, std::span<const std::uint8_t> hash,
                                    std::string_view credential_json);
}  // namespace credential

namespace presentation {
// Validates the presentation, then stores it in one transaction under its holder.
Result<void> store(storage::Connection& connection, const VerifiablePresentation& presentation);

// The key pairs the store holds for signing a new presentation, inside the caller's
// transaction: one per entry of the subject list whose key the store holds (in list order,
// repeats kept), then the holder's. A subject or holder without a stored key does not sign.
// A holder of the document method without a "#" key: KeyPairNotFound.
Result<std::vector<SigningKeyEntry>> issuing_signers(storage::Connection& connection, const Presentation& presentation);

// The same for countersigning: one per existing proof's verification method (all parsed
// before any look-up), then the holder's.
Result<std::vector<SigningKeyEntry>> countersigning_signers(storage::Connection& connection,
                                                            const VerifiablePresentation& presentation);
}  // namespace presentation

}  // namespace vumo::core::credential
