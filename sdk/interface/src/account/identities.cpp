// The identity exports: the identities the keychain serves (local store), resolving a
// document through the core's operation cache (5 s frame, and its twin) and executing an
// operation (frame without deadline, and its twin).

#include <utility>
#include <vector>

#include "account/async_calls.hpp"
#include "account/frames.hpp"
#include "account/handle.hpp"
#include "hashgraph/hashgraph.hpp"
#include "records/values.hpp"
#include "storage/identity_queries.hpp"

namespace {

using vumo::core::Result;
using vumo::core::account::Account;
using vumo::core::hashgraph::Hashgraph;
using vumo::interface::status_of;
using Operations = std::vector<std::vector<std::uint8_t>>;

// The document of already accepted operations: built without rule checks, on the thread that
// hands it out.
Result<Hashgraph> document_of(Result<Operations> operations) {
  // A failed operation passes through with its own error, so callers need one check for both the
  // lookup and the building of the document.
  if (!operations) return std::unexpected(operations.error());
  return Hashgraph::from_operations(*operations);
}

}  // namespace

extern "C" {

// Reads the store alone, with no network wait. *out is written only on success, and a query that
// finds nothing gives an empty collection with STATUS_OK.
VUMO_EXPORT vumo_status vumo_account_identity_list(vumo_account* account, vumo_collection_signing_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto addresses = vumo::interface::local_store_frame(
      *account, [](vumo::core::storage::Connection& connection) -> Result<Operations> {
        auto listed = vumo::core::storage::query::identity_addresses_with_keys(connection);
        if (!listed) return std::unexpected(listed.error());
        // Only a damaged store holds a shorter one, and it names no identity.
        for (const auto& address : *listed) {
          // One short address fails the whole listing: with three addresses and a truncated second
          // one, the caller gets KeyPairPublicKeyInvalidLength and no collection, not the two good
          // ones. Longer addresses pass this check.
          if (address.size() < vumo::core::keypair::kPublicKeySize) {
            return vumo::core::fail(vumo::core::SdkErrorKind::KeyPairPublicKeyInvalidLength);
          }
        }
        return listed;
      });
  if (!addresses) return status_of(addresses);
  // The transaction has ended by now, so the connection's mutex is not held while the handles are
  // allocated.
  auto* collection = new vumo_collection_signing_public_key{};
  for (auto& address : *addresses) collection->push(std::move(address));
  *out = collection;
  return STATUS_OK;
}

// The time limit covers the wait for the operations, not the building of the document, which
// follows on the calling thread. Operations that arrive after 4 s still become a document; if none
// have arrived after 5 s, the caller gets HTTPRequestConnectionTimeout and *out stays as it was.
VUMO_EXPORT vumo_status vumo_account_identity_resolve(vumo_account* account, const vumo_signing_public_key* address,
                                                      vumo_identity_document** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto document = document_of(vumo::interface::blocking_frame_5s<Operations>([&](auto completion) {
    Account::identity_resolve(parts, address->bytes, std::move(completion));
  }));
  if (!document) return status_of(document);
  *out = new vumo_identity_document{std::move(*document)};
  return STATUS_OK;
}

VUMO_EXPORT void vumo_account_identity_resolve_async(vumo_account* account, const vumo_signing_public_key* address,
                                                     vumo_completion_identity_document_cb* completion,
                                                     void* user_data) {
  vumo::interface::async_handle_call<Operations>(
      account, completion, user_data,
      [&](auto& parts, auto done) { Account::identity_resolve(parts, address->bytes, std::move(done)); },
      [](Result<Operations> operations) -> Result<vumo_identity_document*> {
        // This step may run after the export has returned, so the lambda captures nothing and
        // works from its argument alone.
        auto document = document_of(std::move(operations));
        if (!document) return std::unexpected(document.error());
        // Allocated only after the document was built, so an error leaves no handle to release.
        return new vumo_identity_document{std::move(*document)};
      });
}

// The calling thread stays blocked until the operation answers or ends without an answer, and the
// second case comes back as HTTPRequestConnectionTimeout. The result is void, so a status is all
// there is to return.
VUMO_EXPORT vumo_status vumo_account_identity_execute(vumo_account* account, vumo_identity_operation* operation) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto executed = vumo::interface::blocking_frame<void>([&](auto completion) {
    Account::identity_execute(parts, operation->operation, std::move(completion));
  });
  return status_of(executed);
}

// Needs no converting lambda, unlike the resolve twin, because the completion receives a status
// and no handle.
VUMO_EXPORT void vumo_account_identity_execute_async(vumo_account* account, vumo_identity_operation* operation,
                                                     vumo_completion_status_cb* completion, void* user_data) {
  vumo::interface::async_status_call(account, completion, user_data, [&](auto& parts, auto done) {
    Account::identity_execute(parts, operation->operation, std::move(done));
  });
}

}  // extern "C"
