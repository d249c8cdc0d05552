// The expiry writer of inbox subscriptions and the pending pairing task reader, on a real store.

#include <gtest/gtest.h>

#include <string>

#include "../storage/store_test_support.hpp"
#include "encoding/hex.hpp"
#include "storage/identity_queries.hpp"
#include "storage/inbox_open_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/statement.hpp"
#include "storage/task.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::storage;
using namespace storage_test;

// Interns two 33-byte addresses before each test, because subscription rows refer to addresses by
// id and need them stored first. Each test then writes through the query functions and checks the
// result with the typed reader or with plain SQL.
class InboxOpenQueries : public OpenStore {
 protected:
  void SetUp() override {
    OpenStore::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // inserts below would run on a store that did not open.
    if (HasFatalFailure()) return;
    for (const Bytes* address : {&inbox_, &other_}) ASSERT_TRUE(query::address_create(connection(), *address));
  }

  // Reports a failed insert with EXPECT because ASSERT cannot be used in a function that returns a
  // value. Callers compare the returned task's id with what the reader finds.
  Task stored_task(std::int64_t type, std::int64_t visibility, std::int64_t flags, std::optional<std::int64_t> parent = {}) {
    Task task = Task::create(type);
    task.visibility = static_cast<std::uint8_t>(visibility);
    task.flags = flags;
    task.state = Bytes{0x01, 0x02};
    task.add_parent(parent);
    EXPECT_TRUE(query::task_create(connection(), task));
    return task;
  }

  Bytes inbox_ = Bytes(33, 0x01);
  Bytes other_ = Bytes(33, 0x02);
};

TEST_F(InboxOpenQueries, SubscriptionExpiryNamesTheSubscriptionOnceAndNeedsIt) {
  // Stored in the reverse order of the addresses, so a writer that took the first subscription
  // instead of the one matching the pair would name the wrong entity.
  ASSERT_TRUE(query::subscription_create(connection(), other_, other_, 5));
  ASSERT_TRUE(query::subscription_create(connection(), inbox_, inbox_, 5));
  ASSERT_TRUE(query::ttl_create_for_subscription(connection(), inbox_, inbox_, 1000, 2000));
  const auto subscription_id = query_integer(
      connection(),
      "SELECT subscriptions.id FROM subscriptions JOIN addresses ON addresses.id = subscriptions.to_address "
      "WHERE addresses.address = x'" + encoding::hex_encode(inbox_) + "';");
  // Joining with || also covers unset columns: one NULL would make the whole text NULL.
  EXPECT_EQ(query_text(connection(), "SELECT entity_id || ',' || entity_type || ',' || created || ',' || expires FROM ttls;"),
            std::to_string(subscription_id) + ",5,1000,2000");

  // One expiry per subscription; none for a subscription that is not stored.
  EXPECT_EQ(quietly([&] { return query::ttl_create_for_subscription(connection(), inbox_, inbox_, 1001, 3000); }),
            Result<void>(fail(SdkErrorKind::StorageConstraint)));
  // Both addresses are interned and each has a subscription of its own; only the pair inbox_ and
  // other_ has none, so the lookup must match both.
  EXPECT_EQ(quietly([&] { return query::ttl_create_for_subscription(connection(), inbox_, other_, 1001, 3000); }),
            Result<void>(fail(SdkErrorKind::StorageConstraint)));
  EXPECT_EQ(query_integer(connection(), "SELECT COUNT(*) FROM ttls;"), 1);
}

TEST_F(InboxOpenQueries, PendingPairingTasksMatchTypeVisibilityAndEveryFlagBitWithTheirParents) {
  const Task first = stored_task(1, 0, 1);
  // Asked for flags 1, the reader accepts 3 because 3 & 1 is 1, while 2 & 1 is 0.
  const Task more_flags = stored_task(1, 0, 3);
  stored_task(1, 1, 1);  // hidden
  stored_task(1, 0, 2);  // without the asked bit
  // Differs from a match in its type alone; flags, visibility and parent would all pass.
  stored_task(3, 0, 1, first.id);
  const Task child = stored_task(1, 0, 1, first.id);

  auto found = query::task_by_type_visibility_flags(connection(), 1, 0, 1);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 3u);
  // Results are expected in the order the tasks were stored.
  EXPECT_EQ((*found)[0].id, first.id);
  EXPECT_EQ((*found)[0].state, first.state);
  EXPECT_TRUE((*found)[0].parents.empty());
  EXPECT_EQ((*found)[1].id, more_flags.id);
  EXPECT_EQ((*found)[2].id, child.id);
  EXPECT_EQ((*found)[2].parents, std::vector<std::int64_t>{*first.id});
  EXPECT_EQ(query::task_parents(connection(), *child.id), Result<std::vector<std::int64_t>>(std::vector{*first.id}));
}

TEST_F(InboxOpenQueries, AMatchingRowThatDoesNotDecodeFailsTheRead) {
  struct Case {
    std::string change;
    SdkErrorKind error;
  };
  const Case cases[] = {
      {"UPDATE tasks SET status = 4;", SdkErrorKind::TaskStatusInvalid},
      {"UPDATE tasks SET created = 'yesterday';", SdkErrorKind::StorageColumnTypeMismatch},
      {"UPDATE tasks SET state = 'text';", SdkErrorKind::StorageColumnTypeMismatch},
  };
  for (const auto& [change, error] : cases) {
    // Starts each case from an empty table, so the previous case's damaged rows cannot cause this
    // one's error.
    ASSERT_TRUE(statement::execute(connection(), "DELETE FROM tasks;"));
    stored_task(1, 0, 1);
    stored_task(1, 0, 1);
    // The UPDATE has no WHERE, so both rows are damaged. Text that is not a number stays text even
    // in an integer column, which is why the type mismatch shows up on reading.
    ASSERT_TRUE(statement::execute(connection(), change)) << change;
    auto found = query::task_by_type_visibility_flags(connection(), 1, 0, 1);
    ASSERT_FALSE(found) << change;
    EXPECT_EQ(found.error(), error) << change;
  }
}

}  // namespace
