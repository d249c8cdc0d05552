// Start-up reads the users' stored e-mails to check its key before anything migrates or writes
// the database: the reading must leave every file as it was and read what a killed console left
// in the write-ahead log.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/database/database.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zub::database::StoredEmail;
using zub::test_support::TempDir;

using Bytes = std::vector<std::uint8_t>;

// Every file of the directory with its bytes, but the shared-memory index any reader may rebuild.
std::map<std::string, std::string> files_of(const fs::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-shm")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[name] = bytes.str();
  }
  return files;
}

// Runs SQL on a plain connection that is closed at once (the log folded into the file).
void run_sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

std::vector<std::pair<std::string, Bytes>> pairs(const std::vector<StoredEmail>& stored) {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& email : stored) out.emplace_back(email.user_id, email.encrypted);
  return out;
}

// What a database of each kind gives, and that reading it changes no file.
TEST(StoredEmails, ReadsEveryRowsEmailAndWritesNothing) {
  struct Case {
    const char* name;
    // Makes the database at the path; leaves open what must stay open while it is read.
    std::function<std::shared_ptr<zub::database::Database>(const std::string&)> make;
    std::vector<std::pair<std::string, Bytes>> expected;
    bool in_log = false;  // the rows are still in the write-ahead log
    const char* file = "app.db";
    bool journal = false;  // a rollback journal lies beside the file
  };
  const auto migrated_with_users = [](const std::string& path) {
    auto db = zub::database::open_and_migrate(path);
    EXPECT_TRUE(db.has_value());
    const char* insert =
        "INSERT INTO users (id, encrypted_email, email_hash, name, deleted_at) VALUES (?, ?, ?, 'n', ?)";
    using V = zub::database::Value;
    EXPECT_TRUE((*db)->execute(insert, {std::string("b-2"), Bytes{1, 2, 3}, std::string("h1"), V{}}).has_value());
    EXPECT_TRUE((*db)->execute(insert, {std::string("a-1"), Bytes{}, std::string("h2"), V{}}).has_value());
    EXPECT_TRUE((*db)->execute(insert, {std::string("c-3"), Bytes{9}, std::string("h3"),
                                        std::string("2026-01-01 00:00:00+00:00")})
                    .has_value());
    return *db;
  };
  const Case cases[] = {
      {"no file", [](const std::string&) { return nullptr; }, {}},
      {"a database without a users table",
       [](const std::string& path) {
         run_sql(path, "CREATE TABLE notes (text TEXT)");
         return nullptr;
       },
       {}},
      {"a users table of a version without e-mails",
       [](const std::string& path) {
         run_sql(path, "CREATE TABLE users (id uuid, name text); INSERT INTO users VALUES ('u', 'n')");
         return nullptr;
       },
       {}},
      // Rows of a console killed after writing them: in the log beside the file, which the
      // open database keeps (no checkpoint yet). Empty e-mails (a migrated column's default)
      // hold nothing to tell by; soft-deleted rows still hold their e-mails.
      {"rows in the write-ahead log, in the order written", migrated_with_users,
       {{"b-2", {1, 2, 3}}, {"c-3", {9}}},
       true},
      // Read as the file stands, without the empty log a reader would make; a name that a URI
      // would take apart is still the file's.
      {"the same rows folded into the file",
       [&](const std::string& path) {
         migrated_with_users(path);  // closed: the last connection folds the log in
         return nullptr;
       },
       {{"b-2", {1, 2, 3}}, {"c-3", {9}}},
       false,
       "app ?immutable=0#%41.db"},
      // A database of rollback journals whose writer was killed mid-transaction: the hot
      // journal beside it (here one that undoes no page) is read past, neither played back nor
      // a reason to refuse the file.
      {"a database of rollback journals with a hot journal beside it",
       [](const std::string& path) {
         run_sql(path, "PRAGMA journal_mode=DELETE; CREATE TABLE users (id uuid, encrypted_email bytea); "
                       "INSERT INTO users VALUES ('u', x'0102')");
         std::string header(512, '\0');
         const unsigned char fields[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7,  // magic
                                         0, 0, 0, 0,                                      // records
                                         0, 0, 0x5e, 0xed,                                // nonce
                                         0, 0, 0, static_cast<unsigned char>(fs::file_size(path) / 4096),
                                         0, 0, 2, 0,                                      // sector size
                                         0, 0, 0x10, 0};                                  // page size
         std::copy(std::begin(fields), std::end(fields), header.begin());
         std::ofstream(path + "-journal", std::ios::binary) << header;
         return nullptr;
       },
       {{"u", {1, 2}}},
       false,
       "app.db",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(c.file);
    const auto held = c.make(path);
    const auto before = files_of(fs::path(path).parent_path());
    if (c.in_log) {
      ASSERT_TRUE(before.contains("app.db-wal") && !before.at("app.db-wal").empty());
    }
    if (fs::exists(path)) {
      EXPECT_EQ(before.size(), 1u + c.in_log + c.journal);  // the file, and its log or journal
    }
    const auto read = zub::database::read_stored_emails(path);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(pairs(*read), c.expected);
    EXPECT_TRUE(files_of(fs::path(path).parent_path()) == before) << "the files changed";
  }
}

// A file that is no database is an error that names the file.
TEST(StoredEmails, AFileThatIsNoDatabaseIsAnErrorNamingIt) {
  TempDir dir;
  const std::string path = dir.file("app.db");
  std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
  const auto read = zub::database::read_stored_emails(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find(path), std::string::npos) << read.error().message;
}

// Start-up asks whether the database holds anything made with the network account before it
// lets a missing store be made afresh: rows still in the log count, soft-deleted ones too, also
// read through a symbolic link (the log lies beside the file it leads to), and the reading
// changes no file.
TEST(StoredRecords, CountsUsersAndOrganisationsAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<zub::database::Database>(const std::string&)> make;
    std::int64_t users;
    std::int64_t organisations;
    bool through_link = false;  // read as "linked.db", a link beside it
  };
  using V = zub::database::Value;
  const auto in_the_log = [](const std::string& path) {
    auto db = zub::database::open_and_migrate(path);
    EXPECT_TRUE(db.has_value());
    const char* user = "INSERT INTO users (id, encrypted_email, email_hash, name, deleted_at) VALUES (?, ?, ?, 'n', ?)";
    EXPECT_TRUE((*db)->execute(user, {std::string("u-1"), Bytes{1}, std::string("h1"), V{}}).has_value());
    EXPECT_TRUE((*db)->execute(user, {std::string("u-2"), Bytes{2}, std::string("h2"),
                                      std::string("2026-01-01 00:00:00+00:00")})
                    .has_value());
    EXPECT_TRUE((*db)->execute("INSERT INTO organisations (id, name) VALUES ('o-1', 'Acme')").has_value());
    return *db;
  };
  const Case cases[] = {
      {"no file", [](const std::string&) { return nullptr; }, 0, 0},
      {"a first run's empty tables",
       [](const std::string& path) {
         auto db = zub::database::open_and_migrate(path);
         EXPECT_TRUE(db.has_value());
         return db ? *db : nullptr;
       },
       0, 0},
      {"users and an organisation in the write-ahead log", in_the_log, 2, 1},
      {"the same through a link", in_the_log, 2, 1, true},
      {"a version without an organisations table",
       [](const std::string& path) {
         run_sql(path, "CREATE TABLE users (id uuid, name text); INSERT INTO users VALUES ('u', 'n')");
         return nullptr;
       },
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("app.db");
    const auto held = c.make(path);
    if (c.through_link) fs::create_symlink("app.db", dir.file("linked.db"));
    const auto before = files_of(fs::path(path).parent_path());
    const auto read = zub::database::read_stored_records(c.through_link ? dir.file("linked.db") : path);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->users, c.users);
    EXPECT_EQ(read->organisations, c.organisations);
    EXPECT_TRUE(files_of(fs::path(path).parent_path()) == before) << "the files changed";
  }
  TempDir dir;
  const std::string path = dir.file("app.db");
  std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
  const auto read = zub::database::read_stored_records(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find(path), std::string::npos) << read.error().message;
}

}  // namespace
