// The local object copies on a real store: a plaintext is kept once per hash, and every
// object id that names it leads back to it.

#include "storage/object_queries.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "storage/connection.hpp"
#include "storage/statement.hpp"
#include "../storage/store_test_support.hpp"

namespace vumo::core::storage {
namespace {

using query::Bytes;

class ObjectQueries : public storage_test::OpenStore {
 protected:
  std::int64_t count(const std::string& table) {
    auto prepared = statement::prepare(connection(), "SELECT COUNT(*) FROM " + table + ";");
    EXPECT_TRUE(prepared);
    auto row = statement::step_row(*prepared);
    EXPECT_TRUE(row && *row);
    auto value = statement::column_integer_optional(*prepared, 0);
    return value && *value ? **value : -1;
  }

};

const Bytes plain_hash(32, 0x01);
const Bytes first_id(32, 0xA1);
const Bytes second_id(32, 0xA2);
const Bytes key_one(44, 0x11);
const Bytes key_two(44, 0x22);

TEST_F(ObjectQueries, KeepsOnePlaintextPerHashAndLeadsEveryIdToIt) {
  ASSERT_TRUE(query::object_create(connection(), plain_hash, Bytes{1, 2, 3}, "image/png"));
  // The same plaintext again, as a second upload would store it: the first row stays.
  ASSERT_TRUE(query::object_create(connection(), plain_hash, Bytes{9}, "text/plain"));
  ASSERT_TRUE(query::object_key_create(connection(), plain_hash, first_id, key_one));
  ASSERT_TRUE(query::object_key_create(connection(), plain_hash, second_id, key_two));
  // An id already tied keeps its first key.
  ASSERT_TRUE(query::object_key_create(connection(), plain_hash, first_id, key_two));
  EXPECT_EQ(count("objects"), 1);
  EXPECT_EQ(count("object_keys"), 2);

  auto stored = query::object_lookup(connection(), plain_hash);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->mime, "image/png");
  EXPECT_EQ((*stored)->data, (Bytes{1, 2, 3}));

  for (const auto& [id, key] : {std::pair{first_id, key_one}, std::pair{second_id, key_two}}) {
    auto keyed = query::object_key_lookup(connection(), id);
    ASSERT_TRUE(keyed && *keyed);
    EXPECT_EQ((*keyed)->plaintext_hash, plain_hash);
    EXPECT_EQ((*keyed)->key, key);
  }
}

TEST_F(ObjectQueries, AbsentRowsAreNoError) {
  auto none = query::object_lookup(connection(), plain_hash);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto no_key = query::object_key_lookup(connection(), first_id);
  ASSERT_TRUE(no_key);
  EXPECT_FALSE(*no_key);
  // A key row for a plaintext that is not stored is not written at all.
  ASSERT_TRUE(query::object_key_create(connection(), plain_hash, first_id, key_one));
  EXPECT_EQ(count("object_keys"), 0);
}

TEST_F(ObjectQueries, KeepsAnEmptyPlaintext) {
  ASSERT_TRUE(query::object_create(connection(), plain_hash, Bytes{}, "application/octet-stream"));
  auto stored = query::object_lookup(connection(), plain_hash);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->data.empty());
}

TEST_F(ObjectQueries, RefusesAColumnOfAnotherType) {
  ASSERT_TRUE(statement::execute(connection(), "INSERT INTO objects (hash, data, mime) VALUES (x'01', 'text', 'm');"));
  auto read = query::object_lookup(connection(), Bytes{0x01});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), SdkErrorKind::StorageColumnTypeMismatch);
}

}  // namespace
}  // namespace vumo::core::storage
