#pragma once

// Identities published through real accounts: key pairs kept in an account's store, operations
// built with the operation builder and signed by the account's identity execute.

#include <optional>
#include <vector>

#include "account/account.hpp"
#include "crypto/primitives.hpp"
#include "encoding/hex.hpp"
#include "hashgraph/hashgraph.hpp"
#include "hashgraph/operation_builder.hpp"
#include "storage/identity_queries.hpp"
#include "storage/transaction.hpp"

namespace vumo::core::account::testing {

using keypair::SigningKeyPair;

inline Result<void> store_keys(Account& account, const std::vector<const SigningKeyPair*>& keys) {
  auto connection = account.storage()->require();
  if (!connection) return fail(connection.error());
  return storage::Transaction::run(**connection, [&](storage::Connection& held) -> Result<void> {
    for (const auto* key : keys) {
      if (auto made = storage::query::keypair_signing_create(held, *key, 0, 1); !made) return made;
    }
    return {};
  });
}

inline Result<void> execute(Account& account, hashgraph::Operation& operation) {
  auto [completion, receiver] = deliver_result<void>();
  Account::identity_execute(account.parts(), operation, std::move(completion));
  return receiver.wait();
}

inline Result<std::vector<Bytes>> resolve(Account& account, const Bytes& address) {
  auto [completion, receiver] = deliver_result<std::vector<Bytes>>();
  Account::identity_resolve(account.parts(), address, std::move(completion));
  return receiver.wait();
}

// An identity with its root (document) key, an assertion and an authentication key, and
// optionally a co-signing key that another identity controls.
struct NetIdentity {
  SigningKeyPair root = SigningKeyPair::generate();
  SigningKeyPair assertion = SigningKeyPair::generate();
  SigningKeyPair authentication = SigningKeyPair::generate();
  std::optional<SigningKeyPair> controlled;
  Bytes controller;

  const Bytes& address() const { return root.public_key; }

  std::vector<const SigningKeyPair*> keys() const {
    std::vector<const SigningKeyPair*> all = {&root, &assertion, &authentication};
    if (controlled) all.push_back(&*controlled);
    return all;
  }

  // The creating operation, unsigned: the account signs it with the stored keys.
  Result<hashgraph::Operation> genesis(std::int64_t timestamp) const {
    hashgraph::OperationBuilder builder;
    builder.document_address(root.public_key);
    builder.timestamp = timestamp;
    builder.sequence = 0;
    builder.embedded_grants = {{hashgraph::kRoleInvocation | hashgraph::kRoleVerification, root.public_key},
                               {hashgraph::kRoleAssertion, assertion.public_key},
                               {hashgraph::kRoleAuthentication, authentication.public_key}};
    builder.signers = {root.public_key, assertion.public_key, authentication.public_key};
    if (controlled) {
      builder.referenced_grants.push_back({controller, hashgraph::kRoleInvocation, hashgraph::kMethodIxom,
                                           controlled->public_key});
      builder.signers.push_back(controlled->public_key);
    }
    return builder.finish();
  }

  // The next operation after `operations`, signed by the root key, to be signed by the
  // co-signing key (when there is one) and what `change` adds.
  template <class Change>
  Result<hashgraph::Operation> next(const std::vector<Bytes>& operations, std::int64_t timestamp,
                                    Change change) const {
    auto document = hashgraph::Hashgraph::from_operations(operations);
    if (!document) return fail(document.error());
    auto builder = hashgraph::OperationBuilder::for_next_operation(*document, timestamp);
    builder.signers = {root.public_key};
    if (controlled) builder.signers.push_back(controlled->public_key);
    change(builder);
    auto operation = builder.finish();
    if (!operation) return operation;
    // The account never signs a later operation with the document key itself: whoever holds
    // it signs first, as the mobile app does.
    if (auto signed_by_root = operation->sign(root); !signed_by_root) return fail(signed_by_root.error());
    return operation;
  }
};

// Lower-case hexadecimal SHA3-256 of an encoded operation's inner bytes: what a liveness
// credential lists.
inline std::string operation_hash(const Bytes& address, const Bytes& signed_operation) {
  auto decoded = hashgraph::Operation::decode(address, signed_operation);
  if (!decoded) return {};
  return encoding::hex_encode(crypto::sha3_256(decoded->operation_bytes));
}

}  // namespace vumo::core::account::testing
