/*
 * C entry points that issue, store, validate and look up an account's credentials. The lookups
 * share one path: a query fetches raw rows inside a store frame, the rows are parsed as JSON once
 * the frame has returned, and the result is handed out as a newly allocated collection. Storing
 * goes the other way and derives from a validated credential the values it is filed under, next to
 * its JSON. Type lists are encoded by the same function when storing and when looking up, which is
 * what lets the two meet. Graph validation runs in the core, on copies of the caller's
 * presentations.
 */
#include <string>
#include <utility>
#include <vector>

#include "account/async_calls.hpp"
#include "account/frames.hpp"
#include "account/handle.hpp"
#include "credential/credential.hpp"
#include "credential/store.hpp"
#include "records/values.hpp"
#include "storage/credential_queries.hpp"
#include "storage/identity_queries.hpp"
#include "values/collections.hpp"

namespace {

namespace credential = vumo::core::credential;
namespace query = vumo::core::storage::query;
using vumo::core::Result;
using vumo::core::SdkErrorKind;
using vumo::core::account::Account;
using vumo::core::storage::Connection;
using vumo::interface::status_of;
using Credentials = std::vector<credential::VerifiableCredential>;

// Must stay the same encoding that vumo_account_credential_store writes: a lookup by type compares
// against the stored form, so a change on one side alone would leave stored credentials unfound.
std::string type_list_key(const vumo_collection_credential_type& types) {
  return credential::encode_type_list(vumo::interface::collections::credential_types_to_list(types));
}

// A view, not a copy: `text` has to outlive it. The callers therefore keep the key in a named
// local until the lookup has returned; a temporary string would leave the view dangling.
vumo::core::storage::query::ByteView as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The raw rows are read back only once the transaction has ended; one that does not read as
// a credential fails the whole lookup.
Result<Credentials> decode(const std::vector<vumo::core::storage::query::Bytes>& rows) {
  Credentials credentials;
  credentials.reserve(rows.size());
  for (const auto& row : rows) {
    // Parsed straight from the row's bytes, which stay in `rows` for the whole loop.
    auto read = credential::VerifiableCredential::from_json(
        std::string_view(reinterpret_cast<const char*>(row.data()), row.size()));
    // With three rows of which the second is unreadable, the credential already read from the
    // first is discarded and the third is not looked at.
    if (!read) return std::unexpected(read.error());
    credentials.push_back(std::move(*read));
  }
  return credentials;
}

// Allocates even when there is nothing to put in, so a lookup without a match succeeds with an
// empty collection, not with a null pointer. The caller owns what is returned.
vumo_collection_verifiable_credential* collection_of(Credentials credentials) {
  auto* collection = new vumo_collection_verifiable_credential{};
  collection->elements.reserve(credentials.size());
  for (auto& element : credentials) collection->push(std::move(element));
  return collection;
}

// Common body of the lookups. `query` takes the connection and returns the rows or an error; it
// runs inside the frame and so may refer to the locals of the export that passed it. `*out` is
// written only once the query and the decoding of every row have succeeded.
template <class Query>
vumo_status lookup(vumo_account* account, vumo_collection_verifiable_credential** out, Query query) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto rows = vumo::interface::local_store_frame(*account, query);
  if (!rows) return status_of(rows);
  auto credentials = decode(*rows);
  if (!credentials) return status_of(credentials);
  *out = collection_of(std::move(*credentials));
  return STATUS_OK;
}

// The collection holds its elements behind pointers; copying what they point to gives the core
// operation a vector of its own, which can be moved into it without touching the caller's
// collection.
std::vector<credential::VerifiablePresentation> copy_of(const vumo_collection_verifiable_presentation& presentations) {
  std::vector<credential::VerifiablePresentation> copied;
  copied.reserve(presentations.size());
  for (const auto& element : presentations.elements) copied.push_back(*element);
  return copied;
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_status vumo_account_credential_issue(vumo_account* account, const vumo_credential* credential,
                                                      vumo_verifiable_credential** out) {
  if (!vumo::interface::has_store(account)) return STATUS_ACCOUNT_NOT_CONFIGURED;
  const auto& unsigned_credential = credential->credential;
  // Both are needed to sign, and both are reported alike: a credential that names a signer but has
  // no signing time also ends in CredentialSignerMissing.
  if (unsigned_credential.signer_public_key.empty() || !unsigned_credential.signing_time) {
    return vumo::interface::error_to_status(SdkErrorKind::CredentialSignerMissing);
  }
  // The frame only fetches the signer's key pair; the signing itself happens after it has
  // returned, so the store is not kept busy by it.
  auto key_pair = vumo::interface::local_store_frame(*account, [&](Connection& connection) {
    return query::keypair_signing_by_address(connection, unsigned_credential.signer_public_key);
  });
  if (!key_pair) return status_of(key_pair);
  // The query worked but this account holds no key pair for the signer's address: it can issue
  // only under keys it has in its store.
  if (!*key_pair) return vumo::interface::error_to_status(SdkErrorKind::KeyPairNotFound);
  auto issued = credential::credential::issue(unsigned_credential, **key_pair);
  if (!issued) return status_of(issued);
  *out = new vumo_verifiable_credential{std::move(*issued)};
  return STATUS_OK;
}

// Everything that can be refused is worked out first and the write comes last, so a credential
// that is invalid, or whose issuer, subject, hash or JSON cannot be had, leaves the store
// untouched.
VUMO_EXPORT vumo_status vumo_account_credential_store(vumo_account* account,
                                                      const vumo_verifiable_credential* credential) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // Taken directly rather than through a store frame, and held in a local for the rest of the
  // call. No connection is reported in the same way as no account.
  auto connection = account->core->storage()->load();
  if (!connection) return STATUS_ACCOUNT_NOT_CONFIGURED;
  const auto& vc = credential->credential;
  // Must precede the steps below, which take the issuer, the subject and the types from the
  // credential as given.
  if (auto valid = vc.validate(); !valid) return status_of(valid);
  auto issuer = credential::Address::parse(vc.issuer);
  if (!issuer) return status_of(issuer);
  auto bearer = vc.subject_address();
  if (!bearer) return status_of(bearer);
  // The key by which the lookups by credential type find this row; see type_list_key.
  const std::string type_list = credential::encode_type_list(vc.type);
  auto hash = vc.hash();
  if (!hash) return status_of(hash);
  auto json = vc.to_json();
  if (!json) return status_of(json);
  return status_of(
      credential::credential::store_interning_bearer(*connection, *issuer, *bearer, type_list, *hash, *json));
}

VUMO_EXPORT vumo_status vumo_account_credential_graph_valid_for(
    vumo_account* account, const vumo_credential_address* address, const vumo_trusted_issuer_registry* registry,
    const vumo_collection_verifiable_presentation* presentations, vumo_collection_verifiable_credential** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // Copied before the frame and moved into the operation inside it, so the lambda is good for a
  // single call: a second one would pass an empty list.
  auto copied = copy_of(*presentations);
  auto parts = account->core->parts();
  auto valid = vumo::interface::blocking_frame_5s<Credentials>([&](auto completion) {
    Account::credential_graph_valid_for(parts, std::move(copied), address->address, registry->registry, {},
                                        std::move(completion));
  });
  if (!valid) return status_of(valid);
  *out = collection_of(std::move(*valid));
  return STATUS_OK;
}

// Unlike the blocking twin it copies the presentations inside the lambda, as the operation is
// started. The last lambda turns the outcome into the handle for `completion`; on an error it
// allocates nothing and passes the error on.
VUMO_EXPORT void vumo_account_credential_graph_valid_for_async(
    vumo_account* account, const vumo_credential_address* address, const vumo_trusted_issuer_registry* registry,
    const vumo_collection_verifiable_presentation* presentations,
    vumo_completion_collection_verifiable_credential_cb* completion, void* user_data) {
  vumo::interface::async_handle_call<Credentials>(
      account, completion, user_data,
      [&](auto& parts, auto done) {
        Account::credential_graph_valid_for(parts, copy_of(*presentations), address->address, registry->registry, {},
                                            std::move(done));
      },
      [](Result<Credentials> valid) -> Result<vumo_collection_verifiable_credential*> {
        if (!valid) return std::unexpected(valid.error());
        return collection_of(std::move(*valid));
      });
}

VUMO_EXPORT vumo_status vumo_account_credential_lookup(vumo_account* account,
                                                       vumo_collection_verifiable_credential** out) {
  return lookup(account, out, [](Connection& connection) { return query::credential_all(connection); });
}

VUMO_EXPORT vumo_status vumo_account_credential_lookup_by_issuer(vumo_account* account,
                                                                 const vumo_signing_public_key* issuer,
                                                                 vumo_collection_verifiable_credential** out) {
  return lookup(account, out,
                [&](Connection& connection) { return query::credential_by_issuer(connection, issuer->bytes); });
}

VUMO_EXPORT vumo_status vumo_account_credential_lookup_by_bearer(vumo_account* account,
                                                                 const vumo_signing_public_key* bearer,
                                                                 vumo_collection_verifiable_credential** out) {
  return lookup(account, out,
                [&](Connection& connection) { return query::credential_by_bearer(connection, bearer->bytes); });
}

VUMO_EXPORT vumo_status vumo_account_credential_lookup_by_credential_type(
    vumo_account* account, const vumo_collection_credential_type* credential_type,
    vumo_collection_verifiable_credential** out) {
  // Encoded before lookup checks the account, so `credential_type` must be valid even when
  // `account` is null.
  const std::string key = type_list_key(*credential_type);
  return lookup(account, out,
                [&](Connection& connection) { return query::credential_by_type(connection, as_bytes(key)); });
}

VUMO_EXPORT vumo_status vumo_account_credential_lookup_by_credential_hash(vumo_account* account,
                                                                          const uint8_t* credential_hash,
                                                                          size_t credential_hash_len,
                                                                          vumo_collection_verifiable_credential** out) {
  // A null pointer counts as an empty hash whatever length comes with it: null with a length of 32
  // gives a view of 0 bytes, so the query does not read through it.
  const query::ByteView hash(credential_hash, credential_hash == nullptr ? 0 : credential_hash_len);
  return lookup(account, out, [&](Connection& connection) { return query::credential_by_hash(connection, hash); });
}

VUMO_EXPORT vumo_status vumo_account_credential_shared_with_address(vumo_account* account,
                                                                    const vumo_signing_public_key* with_address,
                                                                    vumo_collection_verifiable_credential** out) {
  return lookup(account, out, [&](Connection& connection) {
    return query::credential_shared_with(connection, with_address->bytes);
  });
}

VUMO_EXPORT vumo_status vumo_account_credential_shared_with_address_by_credential_type(
    vumo_account* account, const vumo_signing_public_key* with_address,
    const vumo_collection_credential_type* credential_type, vumo_collection_verifiable_credential** out) {
  const std::string key = type_list_key(*credential_type);
  // Narrows the lookup above by type within the query itself, so rows of other types are not
  // fetched and parsed. `key` lives until lookup returns, as the view made from it requires.
  return lookup(account, out, [&](Connection& connection) {
    return query::credential_shared_with_by_type(connection, with_address->bytes, as_bytes(key));
  });
}

}  // extern "C"
