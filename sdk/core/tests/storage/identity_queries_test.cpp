// Address interning, key pairs, identities and tokens on a real store.

#include <gtest/gtest.h>

#include <algorithm>

#include "encoding/hex.hpp"
#include "keypair/keypair.hpp"
#include "storage/connection.hpp"
#include "storage/identity_queries.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "store_test_support.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::storage;
using namespace storage_test;
using keypair::ExchangeKeyPair;
using keypair::SigningKeyPair;

// These tests read whole tables, for example `SELECT count(*) FROM addresses` with 2 expected, so
// they depend on OpenStore giving each test a store without earlier rows. A test that adds rows
// through the shared connection() must count them in its own expectations.
class IdentityQueries : public OpenStore {
 protected:
  // Builds a 33-byte address: a zero byte, then 32 copies of the tag, so identity(1) is 00 01 01
  // ... 01. Different tags give different addresses, and a test can rebuild the same address from
  // its tag alone.
  Bytes identity(std::uint8_t tag) {
    Bytes address(33, tag);
    address[0] = 0;
    return address;
  }
};

TEST_F(IdentityQueries, InterningKeepsOneRowPerAddress) {
  const Bytes a = identity(1);
  const Bytes b = identity(2);
  ASSERT_TRUE(query::address_create(connection(), a));
  // No WHERE clause is needed because `a` is the only row so far. The id is kept to show later
  // that interning `a` again neither replaces nor renumbers the row.
  const std::int64_t id_of_a = query_integer(connection(), "SELECT id FROM addresses;");
  auto interned = Transaction::run(connection(), [&](Connection& inside) -> Result<void> {
    // `a` comes twice here and is already stored from before, so a repeat has to succeed. An error
    // would leave the lambda at once and show up in `interned`.
    for (const Bytes* address : {&a, &b, &a}) {
      if (auto created = query::address_create(inside, *address); !created) return created;
    }
    return {};
  });
  ASSERT_TRUE(interned) << interned.error();
  // Four create calls, one outside the transaction and three inside, leave two rows because there
  // are two distinct addresses.
  EXPECT_EQ(query_integer(connection(), "SELECT count(*) FROM addresses;"), 2);
  // Rows that already refer to the address keep pointing at it.
  EXPECT_EQ(query_integer(connection(), "SELECT id FROM addresses WHERE address = x'" + encoding::hex_encode(a) + "';"),
            id_of_a);
}

TEST_F(IdentityQueries, KeyPairsAreStoredInTheirStoredFormAndFoundByAddress) {
  SigningKeyPair signing = SigningKeyPair::generate();
  ExchangeKeyPair exchange = ExchangeKeyPair::generate();
  ASSERT_TRUE(query::keypair_signing_create(connection(), signing, 2048, 100));
  ASSERT_TRUE(query::keypair_exchange_create(connection(), exchange, 1024, 101));

  // Ordering by id puts the signing pair at index 0 and the exchange pair at index 1, the order in
  // which they were created above. The layout checks below depend on that.
  auto stored = statement::prepare(connection(),
                                   "SELECT keypair FROM keypairs ORDER BY id;");
  ASSERT_TRUE(stored);
  std::vector<Bytes> blobs;
  while (*statement::step_row(*stored)) blobs.push_back(**statement::column_blob_optional(*stored, 0));
  // A fatal check, since the next lines index blobs[0] and blobs[1].
  ASSERT_EQ(blobs.size(), 2u);
  // The size adds up as 1 + 33 + 1 + 64 = 99: 0x21 is 33 and precedes 33 bytes, and 0x40 is 64 at
  // offset 34, just before the last 64 bytes. The exchange pair follows the same pattern with
  // 0x20, so 1 + 33 + 1 + 32 = 67.
  EXPECT_EQ(blobs[0].size(), 99u);
  EXPECT_EQ(Bytes(blobs[0].begin(), blobs[0].begin() + 2), (Bytes{0x21, 0x00}));
  EXPECT_EQ(blobs[0][34], 0x40);
  EXPECT_EQ(blobs[1].size(), 67u);
  EXPECT_EQ(Bytes(blobs[1].begin(), blobs[1].begin() + 2), (Bytes{0x21, 0x01}));
  EXPECT_EQ(blobs[1][34], 0x20);

  EXPECT_EQ(query::keypair_signing_by_address(connection(), signing.public_key),
            Result<std::optional<SigningKeyPair>>(signing));
  EXPECT_EQ(query::keypair_exchange_by_address(connection(), exchange.public_key),
            Result<std::optional<ExchangeKeyPair>>(exchange));
  // An address with no key pair is a successful result holding nullopt, so callers must tell it
  // apart from a storage error.
  EXPECT_EQ(query::keypair_signing_by_address(connection(), identity(9)),
            Result<std::optional<SigningKeyPair>>(std::nullopt));
  EXPECT_EQ(query_integer(connection(), "SELECT count(*) FROM keypairs WHERE revoked_at IS NULL;"), 2);

  // Roles and time differ from the first insert, so the refusal comes from the key pair itself
  // being stored already.
  auto duplicate = quietly([&] { return query::keypair_signing_create(connection(), signing, 1, 1); });
  EXPECT_EQ(duplicate, Result<void>(fail(SdkErrorKind::StorageConstraint)));
}

// A key matches when (roles & mask) == mask, so extra role bits do no harm but one missing bit
// excludes the key.
TEST_F(IdentityQueries, RoleMasksMatchWhenEveryBitIsHeld) {
  // INT64_MIN has just the sign bit set. It shows that a negative roles value survives storage and
  // matching; a test such as `(roles & mask) > 0` would lose it.
  const std::vector<std::pair<const char*, std::int64_t>> stored = {
      {"account", 2048},
      {"assertion+messaging", 2 | 64},
      {"all document roles", 1 | 2 | 4 | 8 | 16 | 64},
      {"top bit", INT64_MIN},
  };
  std::map<std::string, SigningKeyPair> keys;
  for (const auto& [name, roles] : stored) {
    keys[name] = SigningKeyPair::generate();
    ASSERT_TRUE(query::keypair_signing_create(connection(), keys[name], roles, 0));
  }
  // Turns the returned key pairs back into names by comparing them with the generated ones, then
  // sorts, so the expectations do not depend on row order. The check on `found` is EXPECT_TRUE
  // because gtest's ASSERT macros return void, which a lambda returning a vector cannot do.
  const auto names_for = [&](std::int64_t mask) {
    auto found = query::keypair_signing_by_roles(connection(), mask);
    EXPECT_TRUE(found);
    std::vector<std::string> names;
    for (const auto& key : *found) {
      for (const auto& [name, candidate] : keys) {
        if (candidate == key) names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names_for(2048), Names{"account"});
  // The mask is 2049, and 2048 & 2049 = 2048, which is not the full mask. No stored key holds both
  // bits.
  EXPECT_EQ(names_for(2048 | 1), Names{});
  // A zero mask asks for no bits, so every stored key matches.
  EXPECT_EQ(names_for(0), (Names{"account", "all document roles", "assertion+messaging", "top bit"}));
  EXPECT_EQ(names_for(2), (Names{"all document roles", "assertion+messaging"}));
  // The mask is 6. The document roles add up to 95, and 95 & 6 = 6 matches, while
  // assertion+messaging is 66, and 66 & 6 = 2 does not.
  EXPECT_EQ(names_for(2 | 4), Names{"all document roles"});
  EXPECT_EQ(names_for(INT64_MIN), Names{"top bit"});

  // The assertion-role lookup by address, before and after the roles change.
  const Bytes& account = keys["account"].public_key;
  // The key is stored, yet the lookup finds nothing, because its roles are 2048 without bit 2.
  EXPECT_EQ(query::keypair_by_address_roles(connection(), account), Result<std::optional<SigningKeyPair>>(std::nullopt));
  // The new value, 2050, carries the old bit along with the new one, so the lookup by address
  // starts to match while names_for(2048) still finds the key.
  ASSERT_TRUE(query::keypair_roles_update(connection(), account, 2048 | 2));
  EXPECT_EQ(query::keypair_by_address_roles(connection(), account),
            Result<std::optional<SigningKeyPair>>(keys["account"]));
  EXPECT_EQ(names_for(2048), Names{"account"});
  EXPECT_TRUE(query::keypair_roles_update(connection(), identity(7), 1));  // no such key: no error
}

TEST_F(IdentityQueries, UndecodableStoredKeyPairFailsTheWholeRead) {
  const SigningKeyPair good = SigningKeyPair::generate();
  ASSERT_TRUE(query::keypair_signing_create(connection(), good, 2, 0));
  // Raw SQL is needed because keypair_signing_create takes a SigningKeyPair and could not write
  // this blob. The two bytes start with 0x21 like a stored pair but end right after it. The row
  // has role 2, like the good key, so the mask query reads both.
  ASSERT_TRUE(statement::execute(connection(),
                                 "INSERT INTO addresses (address) VALUES (x'0001');"
                                 "INSERT INTO keypairs (address, roles, created_at, keypair) VALUES "
                                 "((SELECT id FROM addresses WHERE address = x'0001'), 2, 0, x'21ff');"));
  // The good key does not come back as a partial list: one row that cannot be decoded turns the
  // whole result into an error.
  auto listed = query::keypair_signing_by_roles(connection(), 2);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), SdkErrorKind::KeyPairDecodeInvalidData);
  auto single = query::keypair_signing_by_address(connection(), Bytes{0x00, 0x01});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error(), SdkErrorKind::KeyPairDecodeInvalidData);
}

TEST_F(IdentityQueries, AssociationsLinkStoredIdentitiesToTheirAssertionKeys) {
  const Bytes document = identity(1);
  const SigningKeyPair assertion = SigningKeyPair::generate();
  const SigningKeyPair other_role = SigningKeyPair::generate();
  // The first key has roles 66 and the second 64, so only the first holds bit 2. That difference
  // shows the role filter at work in the identity lookup below.
  ASSERT_TRUE(query::keypair_signing_create(connection(), assertion, 2 | 64, 0));
  ASSERT_TRUE(query::keypair_signing_create(connection(), other_role, 64, 0));

  // The identity's address is not interned yet.
  auto early = quietly([&] { return query::keypair_association_create(connection(), document, assertion.public_key, 1); });
  EXPECT_EQ(early, Result<void>(fail(SdkErrorKind::StorageConstraint)));

  // Interning the document address is the one step between the refused association and the
  // accepted one. The key addresses need no such call, since storing the key pairs has already
  // interned them.
  ASSERT_TRUE(query::address_create(connection(), document));
  ASSERT_TRUE(query::keypair_association_create(connection(), document, assertion.public_key, 1));
  ASSERT_TRUE(query::keypair_association_create(connection(), document, other_role.public_key, 2));
  // The time differs from the first call, so the pair of identity and key must be unique whatever
  // the time.
  auto twice = quietly([&] { return query::keypair_association_create(connection(), document, assertion.public_key, 3); });
  EXPECT_EQ(twice, Result<void>(fail(SdkErrorKind::StorageConstraint)));

  // Only identities with an `identities` row are joined.
  EXPECT_EQ(query::keypair_signing_by_identity_roles(connection(), document),
            Result<std::vector<SigningKeyPair>>(std::vector<SigningKeyPair>{}));
  ASSERT_TRUE(query::identity_create(connection(), document, 500));
  // The capture starts here, right before the query under test, so that lines logged by the
  // earlier calls are not counted.
  LogCapture log;
  EXPECT_EQ(query::keypair_signing_by_identity_roles(connection(), document),
            Result<std::vector<SigningKeyPair>>(std::vector<SigningKeyPair>{assertion}));
  // Checked before any further query runs, and fatal because lines()[0] is read next.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].target, "vumo_sdk::storage::query");
  // identity(1) is one zero byte and 32 bytes of 01, so the message must carry 66 lowercase hex
  // digits.
  std::string lowercase_hex = "address: 00";
  for (int i = 0; i < 32; ++i) lowercase_hex += "01";
  EXPECT_EQ(log.lines()[0].message, lowercase_hex);
  // The reverse lookup does not filter by role: this key has role 64 without bit 2, and its
  // identity is still returned.
  EXPECT_EQ(query::keypair_association_identities(connection(), other_role.public_key),
            Result<std::vector<Bytes>>(std::vector<Bytes>{document}));
  EXPECT_EQ(query::keypair_association_identities(connection(), identity(5)),
            Result<std::vector<Bytes>>(std::vector<Bytes>{}));
}

TEST_F(IdentityQueries, IdentitiesKeepTheirFirstTimesAndOperationsComeInSequence) {
  const Bytes document = identity(3);
  EXPECT_EQ(query::identity_synced_at(connection(), document), Result<std::optional<std::int64_t>>(std::nullopt));
  // The address was not interned beforehand, so identity_create has to do that itself. The second
  // call succeeds too but changes nothing, which is why both times below stay at 100 and not 200.
  ASSERT_TRUE(query::identity_create(connection(), document, 100));
  ASSERT_TRUE(query::identity_create(connection(), document, 200));
  EXPECT_EQ(query_text(connection(), "SELECT status || ',' || discovered_at || ',' || synced_at FROM identities;"),
            "0,100,100");
  ASSERT_TRUE(query::identity_synced_at_update(connection(), document, 300));
  EXPECT_EQ(query::identity_synced_at(connection(), document), Result<std::optional<std::int64_t>>(300));
  // A sync update moves synced_at to 300 and must leave discovered_at at its first value.
  EXPECT_EQ(query_integer(connection(), "SELECT discovered_at FROM identities;"), 100);

  // Inserted out of order so that the sorting is visible. 4294967295 is the largest 32-bit
  // unsigned value; stored as a signed 32-bit number it would become -1 and sort first. Its
  // payload, the low byte 0xFF, must come last.
  for (std::uint32_t sequence : {2u, 0u, 4294967295u, 1u}) {
    ASSERT_TRUE(query::identity_operation_create(connection(), document, sequence,
                                                 Bytes{static_cast<std::uint8_t>(sequence & 0xFF)}));
  }
  EXPECT_EQ(query::identity_operations_by_address(connection(), document),
            Result<std::vector<Bytes>>(std::vector<Bytes>{{0x00}, {0x01}, {0x02}, {0xFF}}));
  // Sequence 1 is taken for this identity, so a different payload is refused and not written over
  // the old one.
  auto repeated = quietly([&] { return query::identity_operation_create(connection(), document, 1, Bytes{9}); });
  EXPECT_EQ(repeated, Result<void>(fail(SdkErrorKind::StorageConstraint)));
  EXPECT_EQ(query::identity_operations_by_address(connection(), identity(4)),
            Result<std::vector<Bytes>>(std::vector<Bytes>{}));
}

TEST_F(IdentityQueries, TokensAreFoundBySubjectAndKind) {
  const Bytes subject = identity(1);
  const Bytes bearer = identity(2);
  const Bytes issuer = identity(3);
  // token_create does not intern addresses, so all three must exist before any token is stored.
  for (const Bytes* address : {&subject, &bearer, &issuer}) ASSERT_TRUE(query::address_create(connection(), *address));
  EXPECT_EQ(query::token_by_address_and_kind(connection(), subject, token::TokenKind::Registration), Result<std::vector<Bytes>>(std::vector<Bytes>{}));
  // Fixes the issuer and bearer, so the calls below vary just the kind, the subject and the token
  // byte. A failed ASSERT leaves the lambda, not the test.
  const auto store = [&](token::TokenKind kind, const Bytes& for_address, std::uint8_t token) {
    ASSERT_TRUE(query::token_create(connection(), issuer, bearer, for_address, kind, Bytes{token}));
  };
  store(token::TokenKind::Registration, subject, 1);
  store(token::TokenKind::Registration, subject, 2);
  // This token differs from the first two in kind and the next one in subject, so the lookup has
  // to check both to return just tokens 1 and 2.
  store(token::TokenKind::Bearer, subject, 3);
  store(token::TokenKind::Registration, bearer, 4);
  // Each address lands in its own column.
  EXPECT_EQ(query_text(connection(),
                       "SELECT lower(hex(f.address)) || ' ' || lower(hex(t.address)) || ' ' || tokens.kind FROM tokens "
                       "JOIN addresses f ON f.id = tokens.from_address JOIN addresses t ON t.id = tokens.to_address "
                       "WHERE hex(tokens.token) = '03';"),
            encoding::hex_encode(issuer) + " " + encoding::hex_encode(bearer) + " 2");
  // An address that was never interned is refused, and nothing is written.
  EXPECT_EQ(quietly([&] {
              return query::token_create(connection(), identity(9), bearer, subject, token::TokenKind::Push, Bytes{5});
            }),
            Result<void>(fail(SdkErrorKind::StorageConstraint)));
  // Four tokens were stored above; the refused one must not add a fifth.
  EXPECT_EQ(query_integer(connection(), "SELECT count(*) FROM tokens;"), 4);
  auto found = query::token_by_address_and_kind(connection(), subject, token::TokenKind::Registration);
  ASSERT_TRUE(found);
  std::sort(found->begin(), found->end());
  EXPECT_EQ(*found, (std::vector<Bytes>{{1}, {2}}));
  EXPECT_EQ(query::token_by_address_and_kind(connection(), subject, token::TokenKind::Bearer), Result<std::vector<Bytes>>(std::vector<Bytes>{{3}}));
}

}  // namespace
