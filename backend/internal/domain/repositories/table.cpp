/*
 * Builds the SQL for one table from that table's schema and turns result rows into records that
 * are read by column name. Column names given by callers must pass the schema lookup in `checked`
 * before they enter a statement, while values travel separately as bound parameters in the order
 * of their placeholders. `first` and `has_any_row` are narrow forms of `select`, and `soft_delete`
 * is an `update` that stamps `deleted_at`. Database failures come back as unexpected results,
 * whereas finding no row is an ordinary empty result.
 */
#include "internal/domain/repositories/table.hpp"

#include <sqlite3.h>

#include "internal/domain/models/time_text.hpp"

namespace zub::repositories::detail {

namespace {

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

// The text starts with AND, so it can only follow a condition already in the WHERE clause. Tables
// without soft deletion get an empty string, which leaves the statement unfiltered.
std::string live_condition(const database::TableSchema& table) {
  return table.soft_delete ? " AND `deleted_at` IS NULL" : "";
}

Value read_value(const database::Row& row, int column) {
  switch (row.type(column)) {
    case database::Row::Type::null: return std::monostate{};
    case database::Row::Type::integer: return row.integer(column);
    case database::Row::Type::blob: return row.bytes(column);
    default: return row.text(column);
  }
}

// The schema's order matters here: `Record::value` pairs the column at position i with the value
// at position i, so a different order in the SELECT would return values under the wrong names.
std::string column_list(const database::TableSchema& table) {
  std::string list;
  for (const auto& column : table.columns) {
    if (!list.empty()) list += ",";
    list += quoted(column.name);
  }
  return list;
}

}  // namespace

Value text_value(std::string_view text) { return std::string(text); }
Value uuid_value(const models::Uuid& id) { return id.to_string(); }
Value time_value(models::Time time) {
  if (!models::is_set(time)) return std::monostate{};
  return models::format_database_time(time);
}
// Only an empty optional becomes NULL; a time that is present is formatted without the `is_set`
// test that `time_value` makes.
Value optional_time_value(const std::optional<models::Time>& time) {
  if (!time) return std::monostate{};
  return models::format_database_time(*time);
}

void add_times(Fields& fields, models::Time created_at, models::Time updated_at) {
  fields.emplace_back("created_at", time_value(created_at));
  fields.emplace_back("updated_at", time_value(updated_at));
}

// Searches the schema by name and returns the value at the same position. An unknown column, or
// one beyond the values read, yields a shared static null, so a misspelt name looks like NULL
// instead of raising an error. A reference to a found value points into this record and lives no
// longer than it does.
const Value& Record::value(std::string_view column) const {
  static const Value null_value;
  for (std::size_t i = 0; i < table_->columns.size() && i < values_.size(); ++i) {
    if (table_->columns[i].name == column) return values_[i];
  }
  return null_value;
}

bool Record::is_null(std::string_view column) const {
  return std::holds_alternative<std::monostate>(value(column));
}

// Converts whatever type SQLite handed back: a blob is copied byte for byte, the integer 42
// becomes "42", and NULL becomes an empty string. Use `is_null` first where NULL and empty text
// must be told apart.
std::string Record::text(std::string_view column) const {
  const Value& v = value(column);
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&v)) return std::string(bytes->begin(), bytes->end());
  if (const auto* number = std::get_if<std::int64_t>(&v)) return std::to_string(*number);
  return {};
}

// Unlike `text`, this does not convert integers: they give an empty vector, just as NULL does.
std::vector<std::uint8_t> Record::bytes(std::string_view column) const {
  const Value& v = value(column);
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&v)) return *bytes;
  if (const auto* text = std::get_if<std::string>(&v)) return std::vector<std::uint8_t>(text->begin(), text->end());
  return {};
}

models::Uuid Record::uuid(std::string_view column) const {
  return models::Uuid::parse(text(column)).value_or(models::Uuid{});
}

models::Time Record::time(std::string_view column) const {
  return optional_time(column).value_or(models::Time{});
}

std::optional<models::Time> Record::optional_time(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return models::parse_database_time(text(column));
}

// An unknown table name leaves the schema pointer null instead of failing here; the error appears
// when a statement is attempted. The database is held by plain pointer and must outlive this
// object.
Table::Table(database::Database& database, std::string_view table_name)
    : database_(&database), schema_(database::console_table(table_name)) {}

// Identifiers cannot be bound as SQL parameters, so a name must match a schema column before it is
// quoted into the statement. A null schema is also caught here and reported as an unknown column.
Result<std::string> Table::checked(std::string_view column) const {
  if (schema_ == nullptr || schema_->column(column) == nullptr) {
    return std::unexpected(database::Error{"unknown column " + std::string(column), SQLITE_ERROR});
  }
  return quoted(column);
}

// Names, placeholders and values grow together in one loop, which keeps the nth `?` matched to the
// nth value. Fields `id` and `status` give "(`id`,`status`) VALUES (?,?)". At least one field is
// needed, as SQLite does not accept empty lists here.
Result<void> Table::insert(const Fields& fields) {
  if (schema_ == nullptr) return std::unexpected(database::Error{"unknown table", SQLITE_ERROR});
  std::string names;
  std::string placeholders;
  std::vector<Value> values;
  for (const auto& [column, value] : fields) {
    auto name = checked(column);
    if (!name) return std::unexpected(name.error());
    if (!names.empty()) {
      names += ",";
      placeholders += ",";
    }
    names += *name;
    placeholders += "?";
    values.push_back(value);
  }
  auto done = database_->execute("INSERT INTO " + quoted(schema_->name) + " (" + names + ") VALUES (" + placeholders + ")",
                                 values);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::int64_t> Table::update(const Fields& set, std::string_view key_column, const Value& key,
                                   bool include_deleted) {
  std::string assignments;
  std::vector<Value> values;
  for (const auto& [column, value] : set) {
    auto name = checked(column);
    if (!name) return std::unexpected(name.error());
    if (!assignments.empty()) assignments += ",";
    assignments += *name + " = ?";
    values.push_back(value);
  }
  auto key_name = checked(key_column);
  if (!key_name) return std::unexpected(key_name.error());
  // The key is bound last because its placeholder comes after those of the SET list. Checking the
  // key column beforehand also guarantees a non-null schema for the statement below, even when
  // `set` is empty.
  values.push_back(key);
  return database_->execute("UPDATE " + quoted(schema_->name) + " SET " + assignments + " WHERE " + *key_name + " = ?" +
                                (include_deleted ? std::string() : live_condition(*schema_)),
                            values);
}

Result<std::vector<Record>> Table::select(const Fields& conditions, Order order, std::optional<int> limit,
                                          bool include_deleted) {
  if (schema_ == nullptr) return std::unexpected(database::Error{"unknown table", SQLITE_ERROR});
  // The always-true start lets conditions be appended uniformly with AND and keeps the WHERE
  // clause valid when there are none. A null value in a condition matches no row, since `= NULL`
  // is never true in SQL.
  std::string where = "1 = 1";
  std::vector<Value> values;
  for (const auto& [column, value] : conditions) {
    auto name = checked(column);
    if (!name) return std::unexpected(name.error());
    where += " AND " + *name + " = ?";
    values.push_back(value);
  }
  if (!include_deleted) where += live_condition(*schema_);
  std::string sql = "SELECT " + column_list(*schema_) + " FROM " + quoted(schema_->name) + " WHERE " + where;
  switch (order) {
    case Order::by_id: sql += " ORDER BY `id`"; break;
    case Order::newest_first: sql += " ORDER BY `created_at` DESC"; break;
    case Order::database_order: sql += " ORDER BY rowid"; break;
  }
  // The limit's placeholder ends the statement, so its value must be pushed after those of the
  // conditions. SQLite treats a negative limit as no limit.
  if (limit) {
    sql += " LIMIT ?";
    values.push_back(static_cast<std::int64_t>(*limit));
  }
  std::vector<Record> records;
  // Values are copied out while the callback has the row. The records keep a pointer to the
  // schema, not a copy, so the schema must outlive them.
  auto done = database_->execute(sql, values, [&](const database::Row& row) {
    std::vector<Value> row_values;
    row_values.reserve(static_cast<std::size_t>(row.column_count()));
    for (int i = 0; i < row.column_count(); ++i) row_values.push_back(read_value(row, i));
    records.emplace_back(*schema_, std::move(row_values));
  });
  if (!done) return std::unexpected(done.error());
  return records;
}

// An error means the query failed; a successful but empty optional means no row matched. Ordering
// by id makes the choice repeatable when several rows share the value.
Result<std::optional<Record>> Table::first(std::string_view column, const Value& value) {
  auto records = select({{column, value}}, Order::by_id, 1);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return std::optional<Record>{};
  return std::optional<Record>(std::move(records->front()));
}

// Since `update` touches live rows only by default, deleting the same id twice keeps the first
// deletion time.
Result<void> Table::soft_delete(const models::Uuid& id) {
  auto done = update({{"deleted_at", time_value(models::now())}}, "id", uuid_value(id));
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<bool> Table::has_any_row(const models::Uuid& id) {
  auto records = select({{"id", uuid_value(id)}}, Order::by_id, 1, true);
  if (!records) return std::unexpected(records.error());
  return !records->empty();
}

}  // namespace zub::repositories::detail
