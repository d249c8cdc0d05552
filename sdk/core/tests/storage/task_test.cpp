// Persisted tasks and user values on a real store.

#include <gtest/gtest.h>

#include "storage/connection.hpp"
#include "storage/statement.hpp"
#include "storage/task.hpp"
#include "store_test_support.hpp"
#include "time/ntp.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::storage;
using namespace storage_test;

// Writes tasks and user values into a store file made fresh for the test and checks what comes
// back. A Task is filled in memory, query::task_create inserts it with its parent links and puts
// the new row's id into it, and read_task turns the row back into a Task through
// query::task_from_row. Where the row itself matters, raw SQL reads it or puts in values that
// reading must refuse.
class TaskStore : public OpenStore {
 protected:
  Result<Task> read_task(std::int64_t id) {
    auto prepared = statement::prepare(connection(),
                                       "SELECT id, type, status, visibility, flags, reference, state, result, retries, "
                                       "created, modified, scheduled, expires FROM tasks WHERE id = ?1;");
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function has
    // to return a Result.
    EXPECT_TRUE(prepared);
    EXPECT_TRUE(statement::bind_integer(*prepared, 1, id));
    EXPECT_EQ(statement::step_row(*prepared), Result<bool>(true));
    return query::task_from_row(*prepared);
  }
};

TEST(Task, NewTaskHasDefaultsAndTheNetworkTime) {
  // Readings on both sides of the call bound the three times, so the test still holds when the
  // second turns over in between.
  const std::int64_t before = time::ntp::network_now_unix_seconds();
  Task task = Task::create(3);
  const std::int64_t after = time::ntp::network_now_unix_seconds();
  EXPECT_EQ(task.type, 3);
  EXPECT_FALSE(task.id);
  EXPECT_EQ(task.status, 0);
  EXPECT_EQ(task.visibility, 0);
  EXPECT_EQ(task.flags, 0);
  EXPECT_FALSE(task.reference || task.state || task.result || task.retries || task.expires);
  for (std::int64_t time : {task.created, task.modified, task.scheduled}) {
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
  }
  // Absent ids are skipped and the rest keep their order: nullopt, 4, nullopt, 9 leaves 4, 9.
  task.add_parent(std::nullopt).add_parent(4).add_parent(std::nullopt).add_parent(9);
  EXPECT_EQ(task.parents, (std::vector<std::int64_t>{4, 9}));
}

TEST_F(TaskStore, StoresTasksWithTheirParentsAndReadsThemBack) {
  Task first = Task::create(1);
  Task second = Task::create(3);
  ASSERT_TRUE(query::task_create(connection(), first));
  ASSERT_TRUE(query::task_create(connection(), second));
  ASSERT_TRUE(first.id && second.id);

  Task child = Task::create(4);
  child.status = 2;
  child.visibility = 1;
  // Sets the sign bit together with bits 0 and 2, so the flags have to survive as a full signed
  // 64-bit value.
  child.flags = INT64_MIN | 5;
  child.reference = Bytes{0x01};
  child.state = Bytes{};
  child.retries = 65535;
  child.expires = -1;
  child.add_parent(first.id).add_parent(second.id);
  ASSERT_TRUE(query::task_create(connection(), child));
  ASSERT_TRUE(child.id);
  EXPECT_EQ(query_integer(connection(), "SELECT max(id) FROM tasks;"), *child.id);
  // The subquery orders the links by id, so parents must come out in the order they were added:
  // ids 1, 2 and 3 would read "3<1 3<2".
  EXPECT_EQ(query_text(connection(),
                       "SELECT group_concat(child || '<' || parent, ' ') FROM "
                       "(SELECT * FROM task_dependencies ORDER BY id);"),
            std::to_string(*child.id) + "<" + std::to_string(*first.id) + " " + std::to_string(*child.id) + "<" +
                std::to_string(*second.id));

  auto read = read_task(*child.id);
  ASSERT_TRUE(read) << read.error();
  Task expected = child;
  expected.parents.clear();  // parents are read separately
  EXPECT_EQ(read->id, expected.id);
  EXPECT_EQ(read->type, 4);
  EXPECT_EQ(read->status, 2);
  EXPECT_EQ(read->visibility, 1);
  EXPECT_EQ(read->flags, expected.flags);
  EXPECT_EQ(read->reference, expected.reference);
  EXPECT_EQ(read->state, Bytes{});  // empty, not absent
  EXPECT_FALSE(read->result);
  EXPECT_EQ(read->retries, 65535);
  EXPECT_EQ(read->created, expected.created);
  EXPECT_EQ(read->modified, expected.modified);
  EXPECT_EQ(read->scheduled, expected.scheduled);
  EXPECT_EQ(read->expires, -1);
  EXPECT_TRUE(read->parents.empty());
}

TEST_F(TaskStore, ReferencesAreUniqueButMayBeAbsentAnyNumberOfTimes) {
  // SQLite counts NULLs as distinct from one another in a unique index, so tasks without a
  // reference do not clash.
  for (int i = 0; i < 3; ++i) {
    Task unreferenced = Task::create(1);
    ASSERT_TRUE(query::task_create(connection(), unreferenced));
  }
  Task referenced = Task::create(1);
  referenced.reference = Bytes{7};
  ASSERT_TRUE(query::task_create(connection(), referenced));
  Task again = Task::create(3);
  again.reference = Bytes{7};
  EXPECT_EQ(quietly([&] { return query::task_create(connection(), again); }),
            Result<void>(fail(SdkErrorKind::StorageConstraint)));
  EXPECT_FALSE(again.id);

  Task twice = Task::create(1);
  twice.add_parent(1).add_parent(1);
  EXPECT_EQ(quietly([&] { return query::task_create(connection(), twice); }),
            Result<void>(fail(SdkErrorKind::StorageConstraint)));
}

TEST_F(TaskStore, RowsWithInvalidValuesAreNotTasks) {
  struct Case {
    const char* values;  // type, status, visibility
    SdkErrorKind error;
  };
  // Types 0, 1 and 3 get past the type check here, while 2 and 5 do not. The integer columns leave
  // 1.5 as a real and 'x' as text, because neither converts to an integer without loss, and the
  // reader refuses both.
  const std::vector<Case> cases = {
      {"2, 0, 0", SdkErrorKind::TaskTypeInvalid},
      {"5, 0, 0", SdkErrorKind::TaskTypeInvalid},
      {"-1, 0, 0", SdkErrorKind::TaskTypeInvalid},
      {"2, 4, 2", SdkErrorKind::TaskTypeInvalid},  // the type is checked first
      {"0, 4, 0", SdkErrorKind::TaskStatusInvalid},
      {"1, -1, 2", SdkErrorKind::TaskStatusInvalid},
      {"3, 3, 2", SdkErrorKind::TaskVisibilityInvalid},
      {"1.5, 0, 0", SdkErrorKind::StorageColumnTypeMismatch},
      {"1, 0, 'x'", SdkErrorKind::StorageColumnTypeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    // The table itself accepts these rows, so refusing them is left to task_from_row.
    ASSERT_TRUE(statement::execute(connection(),
                                   std::string("INSERT INTO tasks (type, status, visibility, flags, created, modified, "
                                               "scheduled) VALUES (") +
                                       c.values + ", 0, 0, 0, 0);"));
    auto id = query::last_insert_rowid(connection());
    ASSERT_TRUE(id);
    auto read = read_task(*id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST_F(TaskStore, UserValueKeysIgnoreTheCaseOfAsciiLettersOnly) {
  ASSERT_TRUE(query::user_value_store(connection(), "Token", Bytes{1}, 10));
  const std::int64_t first_id = query_integer(connection(), "SELECT id FROM user_values;");
  ASSERT_TRUE(query::user_value_store(connection(), "tOKEN", Bytes{2}, 20));
  EXPECT_EQ(query_text(connection(), "SELECT group_concat(key || ':' || hex(value) || ':' || modified) FROM user_values;"),
            "tOKEN:02:20");
  // A new id shows that the old row was removed and another inserted, not updated in place.
  EXPECT_NE(query_integer(connection(), "SELECT id FROM user_values;"), first_id);

  // Letters outside ASCII are compared as they are.
  ASSERT_TRUE(query::user_value_store(connection(), "\xC3\xA9t\xC3\xA9", Bytes{3}, 30));
  // Differs from the key above in the case of its first letter alone, and stays a row of its own:
  // with "tOKEN" and the empty key that makes 4.
  ASSERT_TRUE(query::user_value_store(connection(), "\xC3\x89t\xC3\xA9", Bytes{4}, 40));
  ASSERT_TRUE(query::user_value_store(connection(), "", Bytes{}, 50));
  EXPECT_EQ(query_integer(connection(), "SELECT count(*) FROM user_values;"), 4);
  // An empty value has to stay a blob; stored as NULL it would give "textnull".
  EXPECT_EQ(query_text(connection(), "SELECT typeof(key) || typeof(value) FROM user_values WHERE modified = 50;"),
            "textblob");
}

}  // namespace
