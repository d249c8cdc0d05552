/*
 * Adds the signatures the local keychain can provide to an identity operation and records in
 * storage which granted keys it holds. The operation's signing buffer supplies the identity's
 * address, and its actions supply the grants, reduced to role and key pairs. At sequence 0 the
 * identity row and the document key's signature come first, then the requested signers, then the
 * grants. A key the keychain lacks is passed over, while a storage or signing error ends the work
 * at once and goes back to the caller, whose transaction covers the rows written so far.
 */
#include "account/identity_sign.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "encoding/hex.hpp"
#include "log/log.hpp"
#include "storage/identity_queries.hpp"

namespace vumo::core::account {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kLogTarget = "vumo_sdk::account::operation";
// Marks a stored key pair as the document key of an identity it signed first; none of the
// document roles, which a grant of that key sets afterwards.
constexpr std::int64_t kDocumentKeyRoles = 256;
// The roles of an exchange key's grant.
constexpr std::uint64_t kExchangeGrantRoles = 32;

void debug(const std::string& text) {
  // The level check spares only the write; callers have already built the text, hex included.
  if (log::enabled(log::Level::Debug)) log::write(log::Level::Debug, kLogTarget, text);
}

std::string hex(std::span<const std::uint8_t> bytes) { return encoding::hex_encode(bytes); }

bool has_signed(const hashgraph::Operation& operation, const Bytes& key) {
  return std::any_of(operation.signatures.begin(), operation.signatures.end(),
                     [&](const auto& entry) { return entry.signer == key; });
}

// Whether the keychain holds the granted key: an exchange grant must find an exchange key pair,
// and every grant a key pair under the key's address.
Result<bool> keychain_holds(storage::Connection& connection, std::uint64_t roles, const Bytes& key) {
  // Compares the whole value, not a bit: roles 32 need an exchange key pair, while 33 would go
  // straight to the signing lookup.
  if (roles == kExchangeGrantRoles) {
    auto exchange = storage::query::keypair_exchange_by_address(connection, key);
    if (!exchange) return fail(exchange.error());
    if (!*exchange) return false;
  }
  // Exchange grants reach this lookup too, so a key found only among the exchange pairs counts as
  // not held.
  auto signing = storage::query::keypair_signing_by_address(connection, key);
  if (!signing) return fail(signing.error());
  return signing->has_value();
}

// The keys the operation grants with an embedded description, with their roles, in order.
std::vector<std::pair<std::uint64_t, Bytes>> embedded_grants(const hashgraph::Operation& operation) {
  std::vector<std::pair<std::uint64_t, Bytes>> grants;
  for (const auto& action : operation.actions) {
    if (action.kind != hashgraph::ActionKind::Grant) continue;
    // Grants with another kind of description are left out, so they change no roles and create no
    // association.
    if (const auto* embedded = std::get_if<hashgraph::EmbeddedDescription>(&action.description)) {
      grants.emplace_back(action.roles, embedded->key);
    }
  }
  return grants;
}

}  // namespace

Result<void> identity_sign(storage::Connection& connection, hashgraph::Operation& operation) {
  // The signing buffer starts with the 33-byte identity address, so it must hold at least 33 bytes
  // on entry.
  const Bytes document(operation.signing_buffer.begin(), operation.signing_buffer.begin() + 33);
  const std::string document_hex = hex(document);
  const auto grants = embedded_grants(operation);

  if (operation.sequence == 0) {
    if (auto made = storage::query::identity_create(connection, document, 0); !made) return made;
    auto key = storage::query::keypair_signing_by_address(connection, document);
    if (!key) return fail(key.error());
    if (*key) {
      if (auto updated = storage::query::keypair_roles_update(connection, (*key)->public_key, kDocumentKeyRoles);
          !updated) {
        return updated;
      }
      debug("signing with " + document_hex);
      if (auto signed_now = operation.sign(**key); !signed_now) return signed_now;
    }
  }

  for (const auto& signer : operation.signers) {
    // The document key is passed over at later sequences as well, so an operation at sequence 3
    // that lists it gets no signature from it here.
    if (signer == document || has_signed(operation, signer)) continue;
    auto key = storage::query::keypair_signing_by_address(connection, signer);
    if (!key) return fail(key.error());
    // Success therefore doesn't mean that every requested signer has signed.
    if (!*key) continue;
    debug("signing with " + hex((*key)->public_key));
    if (auto signed_now = operation.sign(**key); !signed_now) return signed_now;
  }

  for (const auto& [roles, key] : grants) {
    auto held = keychain_holds(connection, roles, key);
    if (!held) return fail(held.error());
    if (!*held) {
      debug("skipping associating key " + hex(key) + " with " + document_hex);
      continue;
    }
    debug("associating key " + hex(key) + " with " + document_hex);
    if (auto updated = storage::query::keypair_roles_update(connection, key, static_cast<std::int64_t>(roles));
        !updated) {
      return updated;
    }
    // The association carries this operation's sequence, tying the key to the point where it was
    // granted.
    if (auto made = storage::query::keypair_association_create(connection, document, key, operation.sequence);
        !made) {
      return made;
    }
  }

  // Goes through the grants again in the same order, setting roles only and adding no
  // associations.
  for (const auto& [roles, key] : grants) {
    auto held = keychain_holds(connection, roles, key);
    if (!held) return fail(held.error());
    if (!*held) {
      debug("skipping assigning key " + hex(key) + " with " + document_hex);
      continue;
    }
    debug("assigning key " + hex(key) + " with " + document_hex);
    if (auto updated = storage::query::keypair_roles_update(connection, key, static_cast<std::int64_t>(roles));
        !updated) {
      return updated;
    }
  }
  return {};
}

}  // namespace vumo::core::account
