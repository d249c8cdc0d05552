/*
 * Records that a credential was shared with an address and reads those records back, all in the
 * account's local store. Tracking hashes the credential, then writes the address, the hash and the
 * network time in one transaction. The three listings differ only in the query they hand to
 * read_log, which runs it in a transaction and turns the rows into a new collection. Credentials
 * are identified by hash, so tracking and the per-credential listing must keep using the same
 * hash() call.
 */
#include <utility>
#include <vector>

#include "account/frames.hpp"
#include "account/handle.hpp"
#include "credential/credential.hpp"
#include "records/values.hpp"
#include "storage/credential_queries.hpp"

namespace {

namespace query = vumo::core::storage::query;
using vumo::core::storage::Connection;
using vumo::interface::status_of;
using Rows = std::vector<query::CredentialExchangeRow>;

// Entries carry no licence: none is ever recorded.
template <class Query>
vumo_status read_log(vumo_account* account, vumo_collection_credential_exchange** out, Query query) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto rows = vumo::interface::local_store_frame(*account, query);
  if (!rows) return status_of(rows);
  // Built only once the rows are in hand, so a failed query allocates nothing and leaves *out
  // untouched. Finding no rows is a success: the caller gets an empty collection, not a null
  // pointer.
  auto* collection = new vumo_collection_credential_exchange{};
  collection->elements.reserve(rows->size());
  for (auto& row : *rows) {
    collection->push(vumo_credential_exchange{std::move(row.with_address), std::move(row.credential_hash),
                                              std::nullopt, row.shared_at});
  }
  *out = collection;
  return STATUS_OK;
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_status vumo_account_credential_exchange_track(vumo_account* account,
                                                               const vumo_signing_public_key* with_address,
                                                               const vumo_verifiable_credential* credential,
                                                               const vumo_credential_licence* /*licence*/) {
  // Comes before the hash, so an account without a store gets this status even if the credential
  // could not be hashed.
  if (!vumo::interface::has_store(account)) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // Hashed before the store is locked.
  auto hash = credential->credential.hash();
  if (!hash) return status_of(hash);
  auto tracked = vumo::interface::local_store_frame_at_network_now(
      *account, [&](Connection& connection, std::int64_t now) {
        return query::credential_exchange_create(connection, with_address->bytes, *hash, now);
      });
  return status_of(tracked);
}

VUMO_EXPORT vumo_status vumo_account_credential_exchange_log(vumo_account* account,
                                                             vumo_collection_credential_exchange** out) {
  return read_log(account, out, [](Connection& connection) { return query::credential_exchange_all(connection); });
}

VUMO_EXPORT vumo_status vumo_account_credential_exchange_log_with_address(
    vumo_account* account, const vumo_signing_public_key* with_address, vumo_collection_credential_exchange** out) {
  // Capturing by reference is enough, since the frame runs the query before read_log returns.
  return read_log(account, out, [&](Connection& connection) {
    return query::credential_exchange_with_address(connection, with_address->bytes);
  });
}

VUMO_EXPORT vumo_status vumo_account_credential_exchange_log_credential(vumo_account* account,
                                                                        const vumo_verifiable_credential* credential,
                                                                        vumo_collection_credential_exchange** out) {
  return read_log(account, out, [&](Connection& connection) -> vumo::core::Result<Rows> {
    // Hashing inside the frame puts the store check first; a hashing error becomes the frame's
    // result and reaches the caller through status_of.
    auto hash = credential->credential.hash();
    if (!hash) return std::unexpected(hash.error());
    return query::credential_exchange_of_credential(connection, *hash);
  });
}

}  // extern "C"
