/*
 * Holds the console's table definitions as data and brings an SQLite file into line with them.
 * migrate walks the list in order and hands each table to migrate_table inside a transaction. That
 * function asks SQLite what the file already has, then creates the table, or adds columns and,
 * where the foreign key is lacking, rebuilds it; indexes come last. The SQL for these steps is
 * generated from the same definitions, so an edit in build_tables reaches new and existing files
 * alike. Each step looks at what exists first, so a file already up to date keeps its schema.
 */
#include "internal/database/schema.hpp"

#include <algorithm>
#include <set>

namespace zub::database {

namespace {

// The two flags are not_null and primary_key, in that order: id is declared without NOT NULL, and
// create_table_sql names it in a PRIMARY KEY clause after the columns.
constexpr ColumnSchema id_column{"id", "uuid", false, true};
constexpr ColumnSchema created_at{"created_at", "datetime"};
constexpr ColumnSchema updated_at{"updated_at", "datetime"};
constexpr ColumnSchema deleted_at{"deleted_at", "datetime"};

// Names here are this file's own constants, never outside input.
std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

// The order here is the order of migration, so organisations stands before apps, whose foreign key
// refers to it. The names are views of string literals, which last as long as the program; a name
// built at run time would need an owner that outlives the table.
std::vector<TableSchema> build_tables() {
  std::vector<TableSchema> tables;
  tables.push_back(TableSchema{
      "organisations",
      {id_column, {"name", "text", true}, {"environment", "varchar(20)"}, {"status", "varchar(20)"},
       {"request_id", "varchar(255)"}, {"developer_address", "varchar(255)"}, {"document_address", "varchar(255)"},
       {"image", "text"}, created_at, updated_at, deleted_at},
      {{"idx_organisations_deleted_at", "deleted_at"}},
      std::nullopt});
  tables.push_back(TableSchema{
      "apps",
      {id_column, {"name", "text", true}, {"organisation_id", "uuid", true}, {"status", "varchar(20)"},
       {"request_id", "varchar(255)"}, {"developer_address", "varchar(255)"}, {"document_address", "varchar(255)"},
       {"logo", "text"}, {"environment", "varchar(20)"}, created_at, updated_at, deleted_at},
      {{"idx_apps_deleted_at", "deleted_at"}},
      ForeignKeySchema{"fk_organisations_apps", "organisation_id", "organisations", "id"}});
  tables.push_back(TableSchema{
      "users",
      {id_column, {"encrypted_email", "bytea", true}, {"email_hash", "text", true}, {"name", "text", true},
       {"image", "text"}, created_at, updated_at, deleted_at},
      {{"idx_users_email_hash", "email_hash", true}, {"idx_users_deleted_at", "deleted_at"}},
      std::nullopt});
  // Unlike the other tables this one has no deleted_at, hence the closing false for soft_delete.
  // Its created_at and updated_at are spelled out because they are NOT NULL, which the shared
  // constants are not.
  tables.push_back(TableSchema{
      "setups",
      {id_column, {"org_id", "uuid"}, {"app_id", "uuid"}, {"author_email", "varchar(255)"},
       {"author_address", "varchar(255)"}, {"status", "varchar(50)"}, {"error_message", "text"},
       {"created_at", "datetime", true}, {"updated_at", "datetime", true}, {"request_id", "varchar(255)"},
       {"operation", "text"}, {"environment", "varchar(255)"}, {"document_address", "varchar(255)"}},
      {},
      std::nullopt,
      false});
  tables.push_back(TableSchema{
      "sdks",
      {id_column, {"name", "text", true}, {"code", "text", true}, {"app_id", "uuid", true},
       {"address", "varchar(255)"}, {"request_id", "varchar(255)"}, {"signing_request_id", "varchar(255)"},
       {"pairing_request_address", "varchar(255)"}, {"status", "varchar(255)"}, {"environment", "varchar(255)"},
       created_at, updated_at, deleted_at},
      {{"idx_sdks_deleted_at", "deleted_at"}},
      std::nullopt});
  tables.push_back(TableSchema{
      "inbox_addresses",
      {id_column, {"name", "text", true}, {"image", "text"}, {"developer_address", "varchar(255)"},
       {"document_address", "varchar(255)"}, {"group_address", "varchar(255)"},
       {"sandbox_document_address", "varchar(255)"}, {"sandbox_group_address", "varchar(255)"}, created_at,
       updated_at, deleted_at},
      {{"idx_inbox_addresses_deleted_at", "deleted_at"}},
      std::nullopt});
  tables.push_back(TableSchema{
      "app_configs",
      {id_column, {"app_id", "uuid", true}, {"android_integrity_time", "datetime"}, {"ios_integrity_time", "datetime"},
       {"android_push_time", "datetime"}, {"ios_push_time", "datetime"}, created_at, updated_at, deleted_at},
      {{"idx_app_configs_app_id", "app_id", true}, {"idx_app_configs_deleted_at", "deleted_at"}},
      std::nullopt});
  return tables;
}

// Serves both CREATE TABLE and ALTER TABLE ADD COLUMN, giving for example `name` text NOT NULL. It
// leaves the primary key out, since SQLite refuses to add a PRIMARY KEY column to an existing
// table.
std::string column_sql(const ColumnSchema& column) {
  return quoted(column.name) + " " + std::string(column.type) + (column.not_null ? " NOT NULL" : "");
}

// Gives for example CREATE UNIQUE INDEX IF NOT EXISTS `idx_users_email_hash` ON
// `users`(`email_hash`). IF NOT EXISTS goes by the index's name alone, so a changed definition
// under an old name leaves the old index in place.
std::string index_sql(const TableSchema& table, const IndexSchema& index) {
  return std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + quoted(index.name) +
         " ON " + quoted(table.name) + "(" + quoted(index.column) + ")";
}

// The row callback runs only when a row matches, so a query that succeeds without rows means
// false, while a failed query is an error and not "missing".
Result<bool> table_exists(Database& database, std::string_view name) {
  bool found = false;
  auto result = database.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                 {std::string(name)}, [&](const Row&) { found = true; });
  if (!result) return std::unexpected(result.error());
  return found;
}

// PRAGMA arguments cannot be bound; the table-valued functions can.
Result<std::set<std::string>> existing_columns(Database& database, std::string_view table) {
  std::set<std::string> columns;
  auto result = database.execute("SELECT name FROM pragma_table_info(?)", {std::string(table)},
                                 [&](const Row& row) { columns.insert(row.text(0)); });
  if (!result) return std::unexpected(result.error());
  return columns;
}

// Needs table.foreign_key to be set, which migrate_table checks before the call. It compares the
// two tables and columns but not the constraint's name, so the same key under another name counts
// as present.
Result<bool> has_foreign_key(Database& database, const TableSchema& table) {
  bool found = false;
  auto result = database.execute(
      "SELECT 1 FROM pragma_foreign_key_list(?) WHERE \"table\" = ? AND \"from\" = ? AND \"to\" = ?",
      {std::string(table.name), std::string(table.foreign_key->referenced_table), std::string(table.foreign_key->column),
       std::string(table.foreign_key->referenced_column)},
      [&](const Row&) { found = true; });
  if (!result) return std::unexpected(result.error());
  return found;
}

// Stops at the first failure and undoes nothing itself: the statements before it are left to the
// transaction that migrate opens around the table.
Result<void> execute_all(Database& database, const std::vector<std::string>& statements) {
  for (const auto& statement : statements) {
    if (auto done = database.execute(statement); !done) return std::unexpected(done.error());
  }
  return {};
}

// SQLite accepts a NOT NULL column in ADD COLUMN only with a default that is not NULL. A bytea
// column gets an empty blob and any other type an empty text, datetime and uuid included.
std::string empty_default(const ColumnSchema& column) { return column.type == "bytea" ? "x''" : "''"; }

// SQLite cannot add a constraint to a table in place: copy the rows into a new table that has
// it, then put the new table in the old one's place.
Result<void> rebuild_with_foreign_key(Database& database, const TableSchema& table,
                                      const std::set<std::string>& columns) {
  const std::string staging = std::string(table.name) + "__migrating";
  // The same list goes into the INSERT and its SELECT, so values pair up by name. The order of
  // columns in the old table can differ from the declared one, because ADD COLUMN puts a column at
  // the end.
  std::string column_list;
  for (const auto& column : table.columns) {
    if (!columns.contains(std::string(column.name))) continue;
    if (!column_list.empty()) column_list += ",";
    column_list += quoted(column.name);
  }
  // The copy's name is a view into staging, so staging must live until create_table_sql has run.
  TableSchema renamed = table;
  renamed.name = staging;
  // The order matters. A leftover staging table is dropped first because CREATE TABLE fails on a
  // taken name; the rows are copied before the old table goes; and the old table must be gone
  // before its name is free for the rename.
  return execute_all(database, {
                                   "DROP TABLE IF EXISTS " + quoted(staging),
                                   create_table_sql(renamed),
                                   "INSERT INTO " + quoted(staging) + " (" + column_list + ") SELECT " + column_list + " FROM " +
                                       quoted(table.name),
                                   "DROP TABLE " + quoted(table.name),
                                   "ALTER TABLE " + quoted(staging) + " RENAME TO " + quoted(table.name),
                               });
}

// Must run inside a transaction, since a failure halfway returns at once with the earlier
// statements already executed.
Result<void> migrate_table(Database& database, const TableSchema& table) {
  auto exists = table_exists(database, table.name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    // The statement includes the foreign key, so a new table needs no rebuild.
    if (auto created = database.execute(create_table_sql(table)); !created) return std::unexpected(created.error());
  } else {
    auto columns = existing_columns(database, table.name);
    if (!columns) return std::unexpected(columns.error());
    for (const auto& column : table.columns) {
      // Columns are matched by name only: a column that exists with another type or without NOT
      // NULL is passed over here.
      if (columns->contains(std::string(column.name))) continue;
      std::string statement = "ALTER TABLE " + quoted(table.name) + " ADD COLUMN " + column_sql(column);
      // For the name of sdks the whole statement is ALTER TABLE `sdks` ADD COLUMN `name` text NOT
      // NULL DEFAULT ''. A nullable column gets no default and reads NULL in the rows already
      // there.
      if (column.not_null) statement += " DEFAULT " + empty_default(column);
      if (auto added = database.execute(statement); !added) return std::unexpected(added.error());
    }
    if (table.foreign_key) {
      auto has_key = has_foreign_key(database, table);
      if (!has_key) return std::unexpected(has_key.error());
      if (!*has_key) {
        if (auto rebuilt = rebuild_with_foreign_key(database, table, *columns); !rebuilt) return rebuilt;
      }
    }
  }
  // Comes after the rebuild because dropping the old table drops its indexes too, and after the
  // columns because an index may cover one just added.
  for (const auto& index : table.indexes) {
    if (auto created = database.execute(index_sql(table, index)); !created) return std::unexpected(created.error());
  }
  return {};
}

}  // namespace

// The pointer leads into this table's own vector: it is valid while the table lives and its
// columns are not changed. An unknown name gives nullptr.
const ColumnSchema* TableSchema::column(std::string_view column_name) const {
  auto found = std::find_if(columns.begin(), columns.end(),
                            [&](const ColumnSchema& column) { return column.name == column_name; });
  return found == columns.end() ? nullptr : &*found;
}

// Built on the first call, which C++ makes once even when threads race, and kept until the program
// ends. Pointers from console_table and references from here can therefore be stored.
const std::vector<TableSchema>& console_tables() {
  static const std::vector<TableSchema> tables = build_tables();
  return tables;
}

const TableSchema* console_table(std::string_view name) {
  const auto& tables = console_tables();
  auto found = std::find_if(tables.begin(), tables.end(), [&](const TableSchema& table) { return table.name == name; });
  return found == tables.end() ? nullptr : &*found;
}

// Each column leaves a comma behind it, which the PRIMARY KEY clause then follows, so nothing has
// to be trimmed. The key is a single column: if several were flagged, the last would win. For apps
// the text ends in PRIMARY KEY (`id`),CONSTRAINT `fk_organisations_apps` FOREIGN KEY
// (`organisation_id`) REFERENCES `organisations`(`id`)). There is no IF NOT EXISTS, so the caller
// must know that the name is free.
std::string create_table_sql(const TableSchema& table) {
  std::string sql = "CREATE TABLE " + quoted(table.name) + " (";
  for (const auto& column : table.columns) sql += column_sql(column) + ",";
  std::string primary_key;
  for (const auto& column : table.columns) {
    if (column.primary_key) primary_key = std::string(column.name);
  }
  sql += "PRIMARY KEY (" + quoted(primary_key) + ")";
  if (table.foreign_key) {
    sql += ",CONSTRAINT " + quoted(table.foreign_key->name) + " FOREIGN KEY (" + quoted(table.foreign_key->column) +
           ") REFERENCES " + quoted(table.foreign_key->referenced_table) + "(" +
           quoted(table.foreign_key->referenced_column) + ")";
  }
  sql += ")";
  return sql;
}

// The first failure ends the run, and tables later in the list are not touched. The error keeps
// its code and gains the table's name in front, as in "migrate table apps: ...".
Result<void> migrate(Database& database) {
  for (const auto& table : console_tables()) {
    auto migrated = database.transaction([&] { return migrate_table(database, table); });
    if (!migrated) {
      return std::unexpected(
          Error{"migrate table " + std::string(table.name) + ": " + migrated.error().message, migrated.error().code});
    }
  }
  return {};
}

}  // namespace zub::database
