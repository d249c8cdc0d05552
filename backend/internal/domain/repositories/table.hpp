#pragma once

// The small mapping layer the repositories share: statements are put together only from the
// schema's own table and column names, and every value is bound as a parameter.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/database/schema.hpp"
#include "internal/domain/models/models.hpp"

namespace zub::repositories::detail {

using database::Result;
using database::Value;
using Fields = std::vector<std::pair<std::string_view, Value>>;

Value text_value(std::string_view text);
Value uuid_value(const models::Uuid& id);
Value time_value(models::Time time);  // an unset time is NULL
Value optional_time_value(const std::optional<models::Time>& time);

// One row read with every column of its table, looked up by column name.
class Record {
 public:
  Record(const database::TableSchema& table, std::vector<Value> values) : table_(&table), values_(std::move(values)) {}
  bool is_null(std::string_view column) const;
  std::string text(std::string_view column) const;
  std::vector<std::uint8_t> bytes(std::string_view column) const;
  models::Uuid uuid(std::string_view column) const;  // NULL or unreadable text reads as nil
  models::Time time(std::string_view column) const;  // NULL or unreadable text reads as unset
  std::optional<models::Time> optional_time(std::string_view column) const;

 private:
  const Value& value(std::string_view column) const;
  const database::TableSchema* table_;
  std::vector<Value> values_;
};

enum class Order { by_id, newest_first, database_order };

class Table {
 public:
  Table(database::Database& database, std::string_view table_name);

  const database::TableSchema& schema() const { return *schema_; }
  database::Database& database() const { return *database_; }

  Result<void> insert(const Fields& fields);
  // UPDATE of the live rows (all rows with `include_deleted`) whose `key_column` equals `key`;
  // returns the rows changed.
  Result<std::int64_t> update(const Fields& set, std::string_view key_column, const Value& key,
                              bool include_deleted = false);
  // Live rows matching every condition ("column = ?").
  Result<std::vector<Record>> select(const Fields& conditions, Order order, std::optional<int> limit = std::nullopt,
                                     bool include_deleted = false);
  // The live row with the lowest id among those with `column` = `value`.
  Result<std::optional<Record>> first(std::string_view column, const Value& value);
  // Sets deleted_at of the live rows with this id; a missing row is no error.
  Result<void> soft_delete(const models::Uuid& id);
  // Whether any row, live or soft-deleted, has this id.
  Result<bool> has_any_row(const models::Uuid& id);

 private:
  Result<std::string> checked(std::string_view column) const;
  database::Database* database_;
  const database::TableSchema* schema_;
};

// The columns every record shares.
void add_times(Fields& fields, models::Time created_at, models::Time updated_at);

}  // namespace zub::repositories::detail
