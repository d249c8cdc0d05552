#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"

namespace zub::database {

struct ColumnSchema {
  std::string_view name;
  std::string_view type;  // declared SQL type: uuid, text, varchar(N), datetime, bytea
  bool not_null = false;
  bool primary_key = false;
};

struct IndexSchema {
  std::string_view name;
  std::string_view column;
  bool unique = false;
};

struct ForeignKeySchema {
  std::string_view name;
  std::string_view column;
  std::string_view referenced_table;
  std::string_view referenced_column;
};

struct TableSchema {
  std::string_view name;
  std::vector<ColumnSchema> columns;  // in declaration order
  std::vector<IndexSchema> indexes;
  std::optional<ForeignKeySchema> foreign_key;
  bool soft_delete = true;  // has deleted_at; every read and write then sees live rows only

  const ColumnSchema* column(std::string_view column_name) const;
};

// The seven console tables in migration order: organisations, apps, users, setups, sdks,
// inbox_addresses, app_configs.
const std::vector<TableSchema>& console_tables();
// One of the tables above by name; nullptr for any other name.
const TableSchema* console_table(std::string_view name);

// The CREATE TABLE statement of a table as this code writes it.
std::string create_table_sql(const TableSchema& table);

// Brings the file's schema up to date, each table in its own transaction: a missing table is
// created; a missing column is added (a NOT NULL one with an empty default, as SQLite requires
// for rows that already exist); missing indexes are created; a table that lacks its foreign
// key is rebuilt with it, keeping its rows. Nothing is dropped.
Result<void> migrate(Database& database);

}  // namespace zub::database
