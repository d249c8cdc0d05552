// The upkeep queries on a real store: what counts as expired, which rows go with it, and the
// outbox walked by id.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "keypair/keypair.hpp"
#include "storage/connection.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/statement.hpp"
#include "../storage/store_test_support.hpp"
#include "storage/upkeep_queries.hpp"

namespace vumo::core::storage {
namespace {

class UpkeepQueries : public storage_test::OpenStore {
 protected:
  // ASSERT_TRUE returns only from this helper. After a failed statement the test is marked failed
  // but carries on.
  void execute(const std::string& sql) { ASSERT_TRUE(statement::execute(connection(), sql)) << sql; }
  // Reads the first column of the first row, so it serves for min(id) as well as for counts. A
  // missing value gives -1, which no expected result here equals.
  std::int64_t count(const std::string& sql) {
    auto prepared = statement::prepare(connection(), sql);
    EXPECT_TRUE(prepared);
    auto row = statement::step_row(*prepared);
    EXPECT_TRUE(row && *row);
    auto value = statement::column_integer_optional(*prepared, 0);
    return value && *value ? **value : -1;
  }
  // An expiry row names its entity by row id and type together, since ids repeat between tables.
  void expires(std::int64_t entity_id, ExpiringEntity type, std::int64_t at) {
    execute("INSERT INTO ttls (entity_id, entity_type, created, expires) VALUES (" + std::to_string(entity_id) + ", " +
            std::to_string(static_cast<std::int64_t>(type)) + ", 1, " + std::to_string(at) + ");");
  }

};

TEST_F(UpkeepQueries, ARowExpiresWhenItsTimeIsReachedAndOnlyRowsOfTheGivenTypeGo) {
  const Bytes inbox(33, 0x03);
  ASSERT_TRUE(query::address_create(connection(), inbox));
  // Each pass adds one row to each of the four tables, giving ids 1 and 2 everywhere.
  for (int row = 0; row < 2; ++row) {
    const auto subscriber = keypair::SigningKeyPair::generate();
    ASSERT_TRUE(query::keypair_signing_create(connection(), subscriber, 128, 1));
    execute("INSERT INTO mls_key_packages (version, hash_ref, key_package) VALUES (1, x'0" + std::to_string(row) +
            "', x'02');");
    ASSERT_TRUE(query::subscription_create(connection(), inbox, subscriber.public_key, 0));
    execute("INSERT INTO user_values (key, value, modified) VALUES ('key" + std::to_string(row) + "', x'00', 1);");
  }
  struct Case {
    ExpiringEntity type;
    std::string table;
  };
  const Case cases[] = {{ExpiringEntity::KeyPair, "keypairs"},
                        {ExpiringEntity::KeyPackage, "mls_key_packages"},
                        {ExpiringEntity::Subscription, "subscriptions"},
                        {ExpiringEntity::UserValue, "user_values"}};
  // Row 1 of every table expires at 100, row 2 a second later.
  for (const auto& [type, table] : cases) {
    // All four types use the same two entity ids, so a delete that ignored the type would also
    // remove expiry rows belonging to the other tables.
    expires(1, type, 100);
    expires(2, type, 101);
  }
  for (const auto& [type, table] : cases) {
    // The limit is inclusive: at time 100 the row expiring at 100 goes and the one expiring at 101
    // stays.
    ASSERT_TRUE(query::expired_entities_delete(connection(), type, 100)) << table;
    EXPECT_EQ(count("SELECT count(*) FROM " + table + ";"), 1) << table;
    // The count alone would also hold if the wrong row had gone. A smallest id of 2 shows that it
    // was row 1.
    EXPECT_EQ(count("SELECT min(id) FROM " + table + ";"), 2) << table;
    EXPECT_EQ(count("SELECT count(*) FROM ttls WHERE entity_type = " + std::to_string(static_cast<int>(type)) + ";"), 1)
        << table;
  }
  // Eight expiry rows went in and one of each type was removed with its entity, which leaves four.
  EXPECT_EQ(count("SELECT count(*) FROM ttls;"), 4);
}

TEST_F(UpkeepQueries, ExpiredInboxesNameTheInboxAndItsSubscriber) {
  const Bytes inbox(33, 0x03), other(33, 0x04), later(33, 0x05);
  // Addresses get ids 1, 2 and 3 in this order, and the UPDATE further down relies on the second
  // one having id 2.
  for (const Bytes* address : {&inbox, &other, &later}) ASSERT_TRUE(query::address_create(connection(), *address));
  ASSERT_TRUE(query::subscription_create(connection(), inbox, inbox, 0));  // id 1
  ASSERT_TRUE(query::subscription_create(connection(), inbox, other, 0));  // id 2
  ASSERT_TRUE(query::subscription_create(connection(), later, later, 0));  // id 3
  // At time 100 the first two have expired and the third has not. Its key pair entry below expired
  // long ago, and would wrongly bring in subscription 3 if types were mixed up.
  expires(1, ExpiringEntity::Subscription, 100);
  expires(2, ExpiringEntity::Subscription, 99);
  expires(3, ExpiringEntity::Subscription, 101);
  expires(3, ExpiringEntity::KeyPair, 1);  // another type with the same entity id

  auto expired = query::expired_inboxes(connection(), 100);
  ASSERT_TRUE(expired) << expired.error();
  ASSERT_EQ(expired->size(), 2u);
  // Both entries share an inbox and differ in subscriber, so there is one result per subscription.
  // They are searched for because their order is not part of the check.
  EXPECT_NE(std::find(expired->begin(), expired->end(), ExpiredInbox{inbox, inbox}), expired->end());
  EXPECT_NE(std::find(expired->begin(), expired->end(), ExpiredInbox{inbox, other}), expired->end());

  // An address that is not a blob is a damaged row, not an empty address.
  execute("UPDATE addresses SET address = 'text' WHERE id = 2;");
  // Address 2 is the subscriber of expired subscription 2. One damaged row fails the whole query,
  // even though the other expired subscription is still readable.
  auto damaged = query::expired_inboxes(connection(), 100);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), SdkErrorKind::StorageColumnTypeMismatch);
}

TEST_F(UpkeepQueries, TheOutboxIsWalkedByIdWithTheLow8BitsOfTheKind) {
  const Bytes from(33, 0x01), to(33, 0x02);
  ASSERT_TRUE(query::address_create(connection(), from));
  ASSERT_TRUE(query::address_create(connection(), to));
  // Inserted as 7, 3, 5 so that insertion order and id order differ. Event 258 is 0x102, whose low
  // 8 bits are 2.
  execute("INSERT INTO outbox (id, event, reference, from_address, to_address, message, timestamp, sequence) VALUES "
          "(7, 1, NULL, 1, 2, x'77', 70, 17), (3, 258, x'aa', 1, 2, x'33', 30, 13), (5, 6, NULL, 1, 2, x'55', 50, 15);");

  std::vector<std::int64_t> walked;
  // Starts below the smallest id. Each call returns the next row with a greater id, so the walk
  // goes 0, 3, 5, 7 and then finds nothing.
  std::int64_t after = 0;
  for (;;) {
    auto next = query::outbox_next(connection(), after);
    ASSERT_TRUE(next) << next.error();
    // A failed query is caught by the assertion above, while a successful but empty result means
    // the end of the outbox.
    if (!*next) break;
    walked.push_back((*next)->id);
    after = (*next)->id;
    if ((*next)->id == 3) {
      EXPECT_EQ((*next)->kind, InboxEventKind::EncryptedMessage);  // 258 & 0xFF
      EXPECT_EQ((*next)->reference, Bytes{0xaa});
      EXPECT_EQ((*next)->sender, from);
      EXPECT_EQ((*next)->recipient, to);
      EXPECT_EQ((*next)->message, Bytes{0x33});
      EXPECT_EQ((*next)->timestamp, 30);
      EXPECT_EQ((*next)->sequence, 13);
    }
    if ((*next)->id == 5) {
      // Event 6 is read as an invalid kind, not reported as an error, so one such row does not
      // stop the walk.
      EXPECT_EQ((*next)->kind, InboxEventKind::Invalid);
    }
    if ((*next)->id == 7) {
      EXPECT_EQ((*next)->kind, InboxEventKind::KeyPackage);
      EXPECT_EQ((*next)->reference, std::nullopt);
    }
  }
  // Besides the order, this shows that each of the id checks in the loop really ran.
  EXPECT_EQ(walked, (std::vector<std::int64_t>{3, 5, 7}));

  execute("UPDATE outbox SET message = 'text' WHERE id = 5;");
  // Starting after 3 makes the damaged row 5 the next one. Unlike an unknown kind, a message that
  // is not a blob fails the call.
  auto damaged = query::outbox_next(connection(), 3);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), SdkErrorKind::StorageColumnTypeMismatch);
}

}  // namespace
}  // namespace vumo::core::storage
