// The keychain exports: key pairs made before the store transaction, stored in it, and the
// association listings read in it.

#include <span>
#include <utility>
#include <vector>

#include "account/frames.hpp"
#include "account/handle.hpp"
#include "keypair/keypair.hpp"
#include "records/values.hpp"
#include "storage/identity_queries.hpp"

namespace {

using vumo::core::Result;
using vumo::core::storage::Connection;
using vumo::interface::local_store_frame;
using vumo::interface::local_store_frame_at_network_now;
using vumo::interface::status_of;
namespace keypair = vumo::core::keypair;
namespace query = vumo::core::storage::query;

// A key pair is stored with no roles: identity signing and execution grant them later.
template <class KeyPair, class Store>
Result<vumo_bytes> store_new(vumo_account& account, KeyPair pair, Store store) {
  // Copied out first, because the pair is moved into the store call below and can't be read
  // afterwards. This copy is what the caller gets, and only if storing succeeded.
  vumo_bytes public_key = pair.public_key;
  // The frame reads the network time before it begins the transaction, so a slow clock lookup does
  // not hold the store's lock.
  auto stored = local_store_frame_at_network_now(account, [&](Connection& connection, std::int64_t now) {
    return store(connection, std::move(pair), 0, now);
  });
  if (!stored) return std::unexpected(stored.error());
  return public_key;
}

// Takes the keys by value so that each can be moved into the collection without another copy. An
// empty vector gives an empty collection, never null.
vumo_collection_signing_public_key* collection_of(std::vector<vumo_bytes> keys) {
  auto* collection = new vumo_collection_signing_public_key{};
  for (auto& key : keys) collection->push(std::move(key));
  return collection;
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_status vumo_account_keychain_signing_create(vumo_account* account, vumo_signing_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // The pair is generated as an argument, before the frame looks for a store. Without a store it
  // is simply discarded and the caller gets the AccountNotConfigured status.
  auto key = store_new(*account, keypair::SigningKeyPair::generate(), query::keypair_signing_create);
  if (!key) return status_of(key);
  *out = new vumo_signing_public_key{std::move(*key)};
  return STATUS_OK;
}

// There is no length parameter: the seed must point to 32 readable bytes, since the span below is
// fixed at that size whatever the caller holds.
VUMO_EXPORT vumo_status vumo_account_keychain_signing_import(vumo_account* account, const uint8_t* seed,
                                                             vumo_signing_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto pair = keypair::SigningKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed, 32));
  auto key = store_new(*account, std::move(pair), query::keypair_signing_create);
  if (!key) return status_of(key);
  *out = new vumo_signing_public_key{std::move(*key)};
  return STATUS_OK;
}

// Takes the same path as signing creation with another pair type and store query, so a change to
// store_new affects both kinds of key.
VUMO_EXPORT vumo_status vumo_account_keychain_exchange_create(vumo_account* account, vumo_exchange_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto key = store_new(*account, keypair::ExchangeKeyPair::generate(), query::keypair_exchange_create);
  if (!key) return status_of(key);
  *out = new vumo_exchange_public_key{std::move(*key)};
  return STATUS_OK;
}

// Goes from an identity to the keys associated with it, narrowed by the roles, which reach the
// query as a plain 64-bit integer. The function below answers the opposite question, from a key to
// its identities.
VUMO_EXPORT vumo_status vumo_account_keychain_signing_associated_with(vumo_account* account,
                                                                      vumo_signing_public_key* identity,
                                                                      vumo_identity_key_role roles,
                                                                      vumo_collection_signing_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto keys = local_store_frame(*account, [&](Connection& connection) {
    return query::keypair_public_keys_associated_with(connection, identity->bytes, static_cast<std::int64_t>(roles));
  });
  if (!keys) return status_of(keys);
  *out = collection_of(std::move(*keys));
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_account_keychain_signing_associated_to(vumo_account* account, vumo_signing_public_key* key,
                                                                    vumo_collection_signing_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto identities = local_store_frame(*account, [&](Connection& connection) -> Result<std::vector<vumo_bytes>> {
    auto listed = query::keypair_association_identities(connection, key->bytes);
    if (!listed) return std::unexpected(listed.error());
    // Follows the same rule as the identity listing: a single address shorter than a public key
    // turns the whole result into an error, so no partial list is returned.
    for (const auto& address : *listed) {
      if (address.size() < keypair::kPublicKeySize) return vumo::core::fail(vumo::core::SdkErrorKind::KeyPairPublicKeyInvalidLength);
    }
    return listed;
  });
  // Returning here keeps *out unwritten on failure; the collection is made only from a list that
  // passed the length check.
  if (!identities) return status_of(identities);
  *out = collection_of(std::move(*identities));
  return STATUS_OK;
}

}  // extern "C"
