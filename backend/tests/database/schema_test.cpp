/*
 * Checks the database layer from the outside: each test lets `open_and_migrate` create, upgrade or
 * refuse a file in its own temporary directory, then has the separate `sqlite3` program report
 * what is on disk. Because a second program does the reading, a wrong declaration cannot be hidden
 * by the code that wrote it. The two expectation tables hold the wanted layout, and one shared
 * check compares a whole file with them. The upgrade test compares less strictly, since columns of
 * an upgraded file may stand in another order. Repositories come in where rows must survive a
 * migration or a round trip.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/database/schema.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "temp_dir.hpp"

namespace {

using zub::test_support::run;
using zub::test_support::TempDir;

// What the sqlite3 command-line tool reads from a file this code wrote: each table's columns
// as "name type notnull pk", in order.
const std::map<std::string, std::vector<std::string>> expected_columns = {
    {"organisations",
     {"id uuid 0 1", "name text 1 0", "environment varchar(20) 0 0", "status varchar(20) 0 0",
      "request_id varchar(255) 0 0", "developer_address varchar(255) 0 0", "document_address varchar(255) 0 0",
      "image text 0 0", "created_at datetime 0 0", "updated_at datetime 0 0", "deleted_at datetime 0 0"}},
    {"apps",
     {"id uuid 0 1", "name text 1 0", "organisation_id uuid 1 0", "status varchar(20) 0 0",
      "request_id varchar(255) 0 0", "developer_address varchar(255) 0 0", "document_address varchar(255) 0 0",
      "logo text 0 0", "environment varchar(20) 0 0", "created_at datetime 0 0", "updated_at datetime 0 0",
      "deleted_at datetime 0 0"}},
    {"users",
     {"id uuid 0 1", "encrypted_email bytea 1 0", "email_hash text 1 0", "name text 1 0", "image text 0 0",
      "created_at datetime 0 0", "updated_at datetime 0 0", "deleted_at datetime 0 0"}},
    {"setups",
     {"id uuid 0 1", "org_id uuid 0 0", "app_id uuid 0 0", "author_email varchar(255) 0 0",
      "author_address varchar(255) 0 0", "status varchar(50) 0 0", "error_message text 0 0",
      "created_at datetime 1 0", "updated_at datetime 1 0", "request_id varchar(255) 0 0", "operation text 0 0",
      "environment varchar(255) 0 0", "document_address varchar(255) 0 0"}},
    {"sdks",
     {"id uuid 0 1", "name text 1 0", "code text 1 0", "app_id uuid 1 0", "address varchar(255) 0 0",
      "request_id varchar(255) 0 0", "signing_request_id varchar(255) 0 0",
      "pairing_request_address varchar(255) 0 0", "status varchar(255) 0 0", "environment varchar(255) 0 0",
      "created_at datetime 0 0", "updated_at datetime 0 0", "deleted_at datetime 0 0"}},
    {"inbox_addresses",
     {"id uuid 0 1", "name text 1 0", "image text 0 0", "developer_address varchar(255) 0 0",
      "document_address varchar(255) 0 0", "group_address varchar(255) 0 0",
      "sandbox_document_address varchar(255) 0 0", "sandbox_group_address varchar(255) 0 0",
      "created_at datetime 0 0", "updated_at datetime 0 0", "deleted_at datetime 0 0"}},
    {"app_configs",
     {"id uuid 0 1", "app_id uuid 1 0", "android_integrity_time datetime 0 0", "ios_integrity_time datetime 0 0",
      "android_push_time datetime 0 0", "ios_push_time datetime 0 0", "created_at datetime 0 0",
      "updated_at datetime 0 0", "deleted_at datetime 0 0"}},
};

// Every index as "table index unique column".
const std::vector<std::string> expected_indexes = {
    "app_configs idx_app_configs_app_id 1 app_id",
    "app_configs idx_app_configs_deleted_at 0 deleted_at",
    "apps idx_apps_deleted_at 0 deleted_at",
    "inbox_addresses idx_inbox_addresses_deleted_at 0 deleted_at",
    "organisations idx_organisations_deleted_at 0 deleted_at",
    "sdks idx_sdks_deleted_at 0 deleted_at",
    "users idx_users_deleted_at 0 deleted_at",
    "users idx_users_email_hash 1 email_hash",
};

// Splits tool output into its non-empty lines. A final line without a newline is kept and blank
// lines are dropped: "a\n\nb" gives {"a", "b"}, and empty output gives an empty vector, so a query
// without rows compares equal to {}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    // Steps over the newline. After an unterminated last line this is one past the size, which
    // ends the loop.
    start = end + 1;
  }
  return out;
}

// Returns the raw output, one row per line with columns joined by a space and the final newline
// kept. The SQL travels inside double quotes of a shell command, so callers must write an
// identifier's double quote as \\\" in C++ for it to reach SQLite, while single quotes pass
// through unchanged. The path is in single quotes and so must not contain one.
std::string cli(const std::string& database, const std::string& sql) {
  return run("sqlite3 -noheader -list -separator ' ' '" + database + "' \"" + sql + "\"");
}

// Uses EXPECT throughout, so one run reports every difference instead of stopping at the first. It
// needs a file whose columns are in the order of a new one.
void expect_console_schema(const std::string& database) {
  // Ordering by rowid follows the order of the schema entries, so the order of the tables is
  // checked as well as their names.
  EXPECT_EQ(lines(cli(database, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")),
            (std::vector<std::string>{"organisations", "apps", "users", "setups", "sdks", "inbox_addresses",
                                      "app_configs"}));
  for (const auto& [table, columns] : expected_columns) {
    // `lower(type)` makes the case of a declared type irrelevant. `notnull` is an SQLite keyword
    // and has to be quoted to be read as a column. A row such as "name text 1 0" means declared
    // NOT NULL and not part of the primary key.
    EXPECT_EQ(lines(cli(database, "SELECT name, lower(type), \\\"notnull\\\", pk FROM pragma_table_info('" + table + "')")),
              columns)
        << table;
  }
  // Origin 'c' keeps only indexes made by CREATE INDEX and leaves out the automatic ones behind
  // primary keys. The join gives a line per indexed column, so an index that gained a second
  // column would add a line and fail the comparison.
  EXPECT_EQ(lines(cli(database,
                      "SELECT m.name, i.name, i.\\\"unique\\\", c.name FROM sqlite_master m, pragma_index_list(m.name) i, "
                      "pragma_index_info(i.name) c WHERE m.type = 'table' AND i.origin = 'c' ORDER BY 1, 2")),
            expected_indexes);
  EXPECT_EQ(lines(cli(database, "SELECT \\\"table\\\", \\\"from\\\", \\\"to\\\" FROM pragma_foreign_key_list('apps')")),
            (std::vector<std::string>{"organisations organisation_id id"}));
  const std::string schema = run("sqlite3 '" + database + "' .schema");
  EXPECT_NE(schema.find("CONSTRAINT `fk_organisations_apps` FOREIGN KEY (`organisation_id`) REFERENCES "
                        "`organisations`(`id`)"),
            std::string::npos)
      << schema;
}

TEST(ConsoleSchema, NewFileHasTheSevenTablesIndexesAndForeignKey) {
  TempDir dir;
  const auto path = dir.file("app.db");
  ASSERT_TRUE(zub::database::open_and_migrate(path).has_value());
  expect_console_schema(path);
  // Created for the owner alone, whatever the process umask allows.
  const auto permissions = std::filesystem::status(path).permissions();
  // Masking with `perms::all` leaves the nine read, write and execute bits, and equality then
  // demands exactly 0600: a missing owner bit fails as much as an extra group bit.
  EXPECT_EQ(permissions & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ConsoleSchema, MigratingAgainKeepsRowsAndChangesNothing) {
  TempDir dir;
  const auto path = dir.file("app.db");
  {
    // The inner scope destroys the repository and this handle before the file is opened again, so
    // the row checked later has to come from the file.
    auto db = zub::database::open_and_migrate(path);
    ASSERT_TRUE(db.has_value());
    zub::repositories::OrganisationRepository organisations(*db);
    zub::models::Organisation organisation;
    organisation.Name = "Acme";
    ASSERT_TRUE(organisations.Create(organisation).has_value());
  }
  const std::string before = run("sqlite3 '" + path + "' .schema");
  auto db = zub::database::open_and_migrate(path);
  ASSERT_TRUE(db.has_value());
  // Compares the full schema text, so a table rebuilt with different wording or order would show
  // even if its columns were equivalent.
  EXPECT_EQ(run("sqlite3 '" + path + "' .schema"), before);
  // The test set only the name; the status and environment are the values filled in when the row
  // was stored. The output is compared raw, hence the newline.
  EXPECT_EQ(cli(path, "SELECT name, status, environment FROM organisations"), "Acme pending sandbox\n");
}

TEST(ConsoleSchema, OlderFileGainsMissingColumnsIndexesAndForeignKeyWithItsRows) {
  TempDir dir;
  const auto path = dir.file("app.db");
  // An earlier layout: organisations without `image`, apps without `logo` and without the
  // foreign key, users without `image`, no indexes at all, no app_configs table.
  run("sqlite3 '" + path + "' \""
      "CREATE TABLE organisations (id uuid, name text NOT NULL, environment varchar(20), status varchar(20), "
      "request_id varchar(255), developer_address varchar(255), document_address varchar(255), created_at datetime, "
      "updated_at datetime, deleted_at datetime, PRIMARY KEY (id));"
      "CREATE TABLE apps (id uuid, name text NOT NULL, organisation_id uuid NOT NULL, status varchar(20), "
      "request_id varchar(255), developer_address varchar(255), document_address varchar(255), "
      "environment varchar(20), created_at datetime, updated_at datetime, deleted_at datetime, PRIMARY KEY (id));"
      "CREATE TABLE users (id uuid, encrypted_email bytea NOT NULL, email_hash text NOT NULL, created_at datetime, "
      "updated_at datetime, deleted_at datetime, PRIMARY KEY (id));"
      "INSERT INTO organisations (id, name, status, created_at, updated_at) VALUES "
      "('11111111-1111-4111-8111-111111111111', 'Acme', 'active', '2024-01-02 03:04:05+00:00', "
      "'2024-01-02 03:04:05+00:00');"
      "INSERT INTO apps (id, name, organisation_id, status, environment) VALUES "
      "('22222222-2222-4222-8222-222222222222', 'Wallet', '11111111-1111-4111-8111-111111111111', 'created', "
      "'production');"
      "INSERT INTO users (id, encrypted_email, email_hash) VALUES ('33333333-3333-4333-8333-333333333333', x'00', 'h');"
      "\"");
  auto db = zub::database::open_and_migrate(path);
  ASSERT_TRUE(db.has_value()) << db.error().message;

  // Only names are compared here, and both sides are sorted, because SQLite's ADD COLUMN appends:
  // a column added to an old table stands last, not where a new file has it.
  for (const char* table : {"organisations", "apps", "users"}) {
    auto columns = lines(cli(path, std::string("SELECT name FROM pragma_table_info('") + table + "')"));
    std::vector<std::string> expected_names;
    // Cuts the expectation at its first space, so "name text 1 0" becomes "name".
    for (const auto& column : expected_columns.at(table)) expected_names.push_back(column.substr(0, column.find(' ')));
    std::sort(columns.begin(), columns.end());
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(columns, expected_names) << table;
  }
  // SQLite cannot add a foreign key to an existing table with ALTER TABLE, so `apps` has to be
  // rebuilt to gain it. The row read back below shows that the contents were carried over.
  EXPECT_EQ(lines(cli(path, "SELECT \\\"table\\\", \\\"from\\\", \\\"to\\\" FROM pragma_foreign_key_list('apps')")),
            (std::vector<std::string>{"organisations organisation_id id"}));
  EXPECT_EQ(lines(cli(path,
                      "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name")),
            (std::vector<std::string>{"idx_app_configs_app_id", "idx_app_configs_deleted_at", "idx_apps_deleted_at",
                                      "idx_inbox_addresses_deleted_at", "idx_organisations_deleted_at",
                                      "idx_sdks_deleted_at", "idx_users_deleted_at", "idx_users_email_hash"}));

  // The old rows are still read through the repositories.
  zub::repositories::OrganisationRepository organisations(*db);
  auto organisation = organisations.GetWithApps(*zub::models::Uuid::parse("11111111-1111-4111-8111-111111111111"));
  // Two layers: the outer one tells whether the query succeeded, the inner one whether the row was
  // found. Both are asserted before the row is dereferenced.
  ASSERT_TRUE(organisation.has_value());
  ASSERT_TRUE(organisation->has_value());
  EXPECT_EQ((*organisation)->Name, "Acme");
  EXPECT_EQ((*organisation)->Status, "active");
  EXPECT_EQ((*organisation)->Image, "");
  ASSERT_EQ((*organisation)->Apps.size(), 1u);
  EXPECT_EQ((*organisation)->Apps[0].Name, "Wallet");
  EXPECT_EQ((*organisation)->Apps[0].Environment, "production");
  // The old `users` table had no `name` either, a column the current schema declares NOT NULL, so
  // its row must survive gaining a mandatory column for which it held no value.
  EXPECT_EQ(cli(path, "SELECT count(*) FROM users"), "1\n");
}

// SQLite creates a missing file but not a missing parent directory, so opening must fail and hand
// back an error.
TEST(ConsoleSchema, MissingDirectoryFailsToOpen) {
  TempDir dir;
  auto db = zub::database::open_and_migrate(dir.file("missing/app.db"));
  ASSERT_FALSE(db.has_value());
  // The file is named: the operator has to know which path to mend.
  EXPECT_EQ(db.error().message, "open database " + dir.file("missing/app.db") + ": unable to open database file");
}

TEST(ConsoleSchema, ValuesAreBoundNeverSpliced) {
  TempDir dir;
  const auto path = dir.file("app.db");
  auto db = zub::database::open_and_migrate(path);
  ASSERT_TRUE(db.has_value());
  zub::repositories::AppRepository apps(*db);
  // Holds a quote and parenthesis that would close a value list, a second statement, a comment
  // marker, and the other quoting characters SQLite accepts around identifiers. Spliced into SQL,
  // it would break the statement or drop the table.
  const std::string hostile = "x'); DROP TABLE apps; --\"`";
  zub::models::App app;
  app.Name = hostile;  // and no organisation: foreign-key enforcement stays off
  ASSERT_TRUE(apps.Create(app).has_value());
  auto found = apps.GetByID(app.ID);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Name, hostile);
  // The app was stored with its organisation left at the default, so a default-constructed id is
  // the key that lists it.
  auto listed = apps.ListByOrganisation(zub::models::Uuid{});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Name, hostile);
  // The name coming back intact is not enough: this also shows that no table, index or constraint
  // was altered on the way.
  expect_console_schema(path);
}

}  // namespace
