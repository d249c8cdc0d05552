#pragma once

// Keeping credentials and presentations in the account's store.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "credential/address.hpp"
#include "credential/presentation.hpp"
#include "error/sdk_error.hpp"
#include "storage/connection.hpp"

namespace vumo::core::credential {

namespace credential {
// One transaction: interns the issuer, adds the type-list row and the credential row. The
// bearer's key must already be interned, else StorageConstraint; so is a second store of the
// same hash.
Result<void> store(storage::Connection& connection, const Address& issuer, const Address& bearer,
                   std::string_view type_list, std::span<const std::uint8_t> hash, std::string_view credential_json);
}  // namespace credential

namespace presentation {
// Validates the presentation, then stores it in one transaction under its holder.
Result<void> store(storage::Connection& connection, const VerifiablePresentation& presentation);
}  // namespace presentation

}  // namespace vumo::core::credential
