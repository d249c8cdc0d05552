// Expiry rows of a negotiation's key package and push exchange key pair, on a real store.

#include <gtest/gtest.h>

#include "keypair/keypair.hpp"
#include "storage/connection_queries.hpp"
#include "storage/identity_queries.hpp"
#include "storage/statement.hpp"
#include "store_test_support.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::storage;
using namespace storage_test;

class ConnectionQueries : public OpenStore {};

TEST_F(ConnectionQueries, ExpiryRowsNameTheirEntityAndAreWrittenOncePerEntity) {
  // A second key pair first, so that the ids of the two tables differ from the entities'.
  ASSERT_TRUE(query::keypair_exchange_create(connection(), keypair::ExchangeKeyPair::generate(), 1024, 1));
  // Created second, so in a fresh table this pair gets id 2.
  const auto push_key = keypair::ExchangeKeyPair::generate();
  ASSERT_TRUE(query::keypair_exchange_create(connection(), push_key, 1024, 1));
  const Bytes reference{0x20, 0xAA, 0xBB};
  // The row matching `reference` is the second one, so its id is 2 as well; the first row is there
  // only to take id 1.
  ASSERT_TRUE(statement::execute(connection(),
                                 "INSERT INTO mls_key_packages (version, hash_ref, key_package) VALUES "
                                 "(1, x'20cccc', x'00'), (1, x'20aabb', x'00');"));

  ASSERT_TRUE(query::ttl_create_for_key_package(connection(), reference, 100, 200));
  ASSERT_TRUE(query::ttl_create_for_keypair(connection(), push_key.public_key, 101, 201));
  // Each group reads entity id, entity type, created, expires: "2:2:100:200" is key package 2,
  // valid from 100 to 200. Both entities have id 2, so only the type tells the rows apart, and a
  // query that stored the first table id would show 1.
  EXPECT_EQ(query_text(connection(),
                       "SELECT group_concat(entity_id || ':' || entity_type || ':' || created || ':' || expires, ' ') "
                       "FROM (SELECT * FROM ttls ORDER BY id);"),
            "2:2:100:200 2:1:101:201");

  struct Case {
    const char* name;
    Result<void> outcome;
  };
  // The four calls run while this array is built, before the first comparison. A repeated entity
  // and an unknown one must give the same error.
  const Case refused[] = {
      {"key package twice", quietly([&] { return query::ttl_create_for_key_package(connection(), reference, 1, 2); })},
      {"key pair twice", quietly([&] { return query::ttl_create_for_keypair(connection(), push_key.public_key, 1, 2); })},
      {"unknown key package", quietly([&] { return query::ttl_create_for_key_package(connection(), Bytes{0x20, 1}, 1, 2); })},
      {"unknown key pair", quietly([&] { return query::ttl_create_for_keypair(connection(), Bytes(33, 0x01), 1, 2); })},
  };
  for (const auto& [name, outcome] : refused) {
    EXPECT_EQ(outcome, Result<void>(fail(SdkErrorKind::StorageConstraint))) << name;
  }
  // Still the two rows from above: no refused call added one.
  EXPECT_EQ(query_integer(connection(), "SELECT count(*) FROM ttls;"), 2);
}

}  // namespace
