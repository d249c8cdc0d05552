#pragma once

// Signing an identity operation with the keychain's keys without publishing it, and recording
// which of the keys it grants serve the identity.

#include "error/sdk_error.hpp"
#include "hashgraph/operation.hpp"
#include "storage/connection.hpp"

namespace vumo::core::account {

// Runs inside the caller's transaction. A first operation (sequence 0) records its identity
// (synced_at 0, so the next resolve asks the network) and is signed by the document key when
// the keychain holds it, which is then marked with roles 256; then every requested signer the
// keychain holds signs, once, the document key never again. Each embedded grant of a key the
// keychain holds gets that grant's roles and an association with the identity; a key it lacks
// is skipped. Signatures added stay on `operation` when a later step fails: a repeated
// association fails with StorageConstraint, and so does one for an identity the store has
// never seen.
Result<void> identity_sign(storage::Connection& connection, hashgraph::Operation& operation);

}  // namespace vumo::core::account
