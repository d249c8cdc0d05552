/*
 * Builds a key package for a stored signing key pair. The steps run in order on the caller's
 * connection, and the first error is returned as it is.
 */
#include "account/out_of_band.hpp"

#include <optional>
#include <utility>

#include "account/operation.hpp"
#include "e2e/e2e.hpp"
#include "storage/connection_queries.hpp"
#include "storage/identity_queries.hpp"
#include "token/token.hpp"

namespace vumo::core::account {

Result<KeyPackage> negotiate_out_of_band(storage::Connection& connection, std::span<const std::uint8_t> as_address,
                                         std::int64_t expires, std::int64_t now) {
  auto found = storage::query::keypair_signing_by_address(connection, as_address);
  if (!found) return fail(found.error());
  if (!*found) return fail(SdkErrorKind::KeyPairNotFound);
  const keypair::SigningKeyPair& sender = **found;

  auto created = crypto::e2e::mls_key_package_create(connection, sender);
  if (!created) return fail(created.error());
  // Zero or a negative value writes no expiry row, yet the bearer token below still receives
  // `expires` unchanged.
  if (expires > 0) {
    // Read afresh instead of using `now`, so the row's stamp can differ from the token's issue
    // time.
    const std::int64_t stamped = operation::network_now_seconds();
    if (auto written = storage::query::ttl_create_for_key_package(connection, created->reference, stamped, expires);
        !written) {
      return fail(written.error());
    }
  }
  auto send = token::issue_bearer_token(sender, std::nullopt, now, expires);
  if (!send) return fail(send.error());

  // The recipient and push reference are not set, since no peer address is passed in.
  KeyPackage key_package;
  key_package.sender = sender.public_key;
  key_package.package = std::move(created->key_package);
  key_package.send = std::move(*send);
  key_package.timestamp = now;
  key_package.sequence = 0;
  return key_package;
}

}  // namespace vumo::core::account
