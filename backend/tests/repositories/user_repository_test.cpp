/*
 * Checks how user records are stored, matched, deleted, revived and logged by running the
 * repository on the fixture's database. Tests write through `add` or Create, then read back
 * through the repository, through raw SQL or, for the stored bytes, from the file itself. A lookup
 * yields a result around an optional: the outer level tells whether the call worked, the inner one
 * whether a row was found. Log lines are shared state, read under log_mutex.
 */
#include <fstream>
#include <iterator>

#include "fixture.hpp"

namespace {

using namespace zub;

class Users : public test_support::RepositoryTest {
 protected:
  repositories::UserRepository users{db, encryptor};

  // Create writes the row's ID into the object it is given, so the returned copy can be passed to
  // Update or used for GetByID and Delete.
  models::User add(const std::string& email, const std::string& name = "") {
    models::User user;
    user.Email = email;
    user.Name = name;
    EXPECT_TRUE(users.Create(user).has_value());
    return user;
  }

  std::string file_bytes() {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void expect_no_address_logged(const std::vector<std::string>& addresses) {
    // The lock is held through both loops, so callers have to leave their own locked block before
    // calling this.
    std::lock_guard lock(log_mutex);
    for (const auto& line : log_lines) {
      for (const auto& address : addresses) EXPECT_EQ(line.find(address), std::string::npos) << line;
    }
  }
};

TEST_F(Users, OnlyTheEncryptedAddressAndItsHashAreStored) {
  auto user = add("ada@example.org", "Ada");
  // The address has 15 bytes and the blob 43, so encryption adds 28; the type blob shows that it
  // is not kept as text.
  EXPECT_EQ(sql("SELECT length(encrypted_email), typeof(encrypted_email), email_hash FROM users"),
            "43|blob|" + encryptor->HashEmail("ada@example.org") + "\n");
  EXPECT_EQ(file_bytes().find("ada@example.org"), std::string::npos);
  auto read = users.GetByID(user.ID);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->Email, "ada@example.org");
  EXPECT_EQ((*read)->Name, "Ada");
}

TEST_F(Users, AddressesMatchByExactBytes) {
  add("ada@example.org");
  for (const char* other : {"Ada@example.org", "ada@example.org ", " ada@example.org", "ada@example.or"}) {
    auto found = users.GetByEmail(other);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value()) << other;
  }
  auto found = users.GetByEmail("ada@example.org");
  ASSERT_TRUE(found && *found);
}

TEST_F(Users, ReAddingADeletedAdministratorRevivesTheRow) {
  auto first = add("ada@example.org", "Ada");
  // Deletion keeps the row but hides it from lookups and from CountLive, so the later Create can
  // bring the same ID back.
  ASSERT_TRUE(users.Delete(first.ID).has_value());
  EXPECT_FALSE(*users.GetByEmail("ada@example.org"));
  EXPECT_EQ(users.CountLive(), 0);

  models::User again;
  again.Email = "ada@example.org";
  again.Name = "Ada Again";
  ASSERT_TRUE(users.Create(again).has_value());
  EXPECT_EQ(again.ID, first.ID);
  auto found = users.GetByEmail("ada@example.org");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Name, "Ada Again");
  EXPECT_EQ(users.CountLive(), 1);
  EXPECT_EQ(sql("SELECT count(*) FROM users"), "1\n");

  // A live holder of the address still makes a second insert fail.
  models::User duplicate;
  duplicate.Email = "ada@example.org";
  auto refused = users.Create(duplicate);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_constraint());
}

TEST_F(Users, UpdateReEncryptsButNeverRevives) {
  auto user = add("ada@example.org");
  user.Email = "ada@example.net";
  ASSERT_TRUE(users.Update(user).has_value());
  EXPECT_FALSE(*users.GetByEmail("ada@example.org"));
  auto found = users.GetByEmail("ada@example.net");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, user.ID);

  ASSERT_TRUE(users.Delete(user.ID).has_value());
  user.Name = "changed";
  // Updating a deleted row succeeds yet changes nothing: the SQL below shows the name still empty
  // before the bar and deleted_at still set.
  ASSERT_TRUE(users.Update(user).has_value());
  EXPECT_FALSE(*users.GetByID(user.ID));
  EXPECT_EQ(sql("SELECT name, deleted_at IS NOT NULL FROM users"), "|1\n");
}

TEST_F(Users, ListSkipsARowItCannotDecrypt) {
  add("ada@example.org", "Ada");
  // A row written under another key, as after a key change.
  auto other = *encryption::EncryptionService::NewEncryptionService(test_support::key_of(9));
  // Both repositories share one database and differ in their key, so List meets a row it can read
  // but not decrypt.
  repositories::UserRepository foreign_writer(db, other);
  models::User stranger;
  stranger.Email = "grace@example.org";
  ASSERT_TRUE(foreign_writer.Create(stranger).has_value());
  add("linus@example.org", "Linus");

  auto listed = users.List();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Email, "ada@example.org");
  EXPECT_EQ((*listed)[1].Email, "linus@example.org");
  // Counting needs no decryption, so the skipped row still counts: three live rows against two
  // listed.
  EXPECT_EQ(users.CountLive(), 3);

  bool warned = false;
  {
    std::lock_guard lock(log_mutex);
    for (const auto& line : log_lines) warned |= line.find(stranger.ID.to_string()) != std::string::npos;
  }
  EXPECT_TRUE(warned);
  // A single read of that row reports the failure.
  EXPECT_FALSE(users.GetByID(stranger.ID).has_value());
  expect_no_address_logged({"ada@example.org", "grace@example.org", "linus@example.org"});
}

TEST_F(Users, FailedStatementsAreLoggedWithoutValues) {
  auto user = add("ada@example.org");
  models::User duplicate;
  duplicate.Email = "ada@example.org";
  ASSERT_FALSE(users.Create(duplicate).has_value());
  {
    std::lock_guard lock(log_mutex);
    // Without at least one logged line the search below would pass with nothing to examine.
    ASSERT_FALSE(log_lines.empty());
  }
  expect_no_address_logged({"ada@example.org", encryptor->HashEmail("ada@example.org")});
}

}  // namespace
