#pragma once

// How each console record maps to its row, and the record operations every repository shares.

#include <optional>
#include <vector>

#include "internal/domain/models/models.hpp"
#include "internal/domain/models/time_text.hpp"
#include "internal/domain/repositories/table.hpp"

namespace zub::repositories::detail {

// Every column of the record's row, the id first.
Fields fields_of(const models::Organisation& record);
Fields fields_of(const models::App& record);
Fields fields_of(const models::User& record);
Fields fields_of(const models::Setup& record);
Fields fields_of(const models::SDK& record);
Fields fields_of(const models::InboxAddress& record);
Fields fields_of(const models::AppConfig& record);

void read(const Record& row, models::Organisation& record);
void read(const Record& row, models::App& record);
void read(const Record& row, models::User& record);
void read(const Record& row, models::Setup& record);
void read(const Record& row, models::SDK& record);
void read(const Record& row, models::InboxAddress& record);
void read(const Record& row, models::AppConfig& record);

inline database::Error hook_failure(const std::string& message) { return database::Error{message, 0}; }

// Insert with the insert hook; both times default to now.
template <class Model>
Result<void> create_record(Table& table, Model& record) {
  if (auto hooked = models::BeforeCreate(record); !hooked) return std::unexpected(hook_failure(hooked.error()));
  const models::Time now = models::now();
  if (!models::is_set(record.CreatedAt)) record.CreatedAt = now;
  if (!models::is_set(record.UpdatedAt)) record.UpdatedAt = now;
  return table.insert(fields_of(record));
}

// Writes every column of the live row with the record's ID. A record never inserted (nil ID,
// or an ID no row has) is inserted instead; a soft-deleted row is left deleted and untouched,
// so a late update cannot bring back what was removed.
template <class Model>
Result<void> save_record(Table& table, Model& record) {
  if (record.ID.is_nil()) return create_record(table, record);
  Model saved = record;
  saved.UpdatedAt = models::now();
  auto result = table.database().transaction([&]() -> Result<void> {
    Fields fields = fields_of(saved);
    Fields set;
    for (auto& field : fields) {
      if (field.first == "id" || field.first == "deleted_at") continue;
      // A record read without its creation time must not wipe the stored one.
      if (field.first == "created_at" && !models::is_set(saved.CreatedAt)) continue;
      set.push_back(std::move(field));
    }
    auto changed = table.update(set, "id", uuid_value(saved.ID));
    if (!changed) return std::unexpected(changed.error());
    if (*changed > 0) return {};
    auto exists = table.has_any_row(saved.ID);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return {};
    if (!models::is_set(saved.CreatedAt)) saved.CreatedAt = saved.UpdatedAt;
    return table.insert(fields_of(saved));
  });
  if (result) record = std::move(saved);
  return result;
}

template <class Model>
Model model_from(const Record& row) {
  Model record{};
  read(row, record);
  return record;
}

template <class Model>
Result<std::optional<Model>> first_record(Table& table, std::string_view column, const Value& value) {
  auto row = table.first(column, value);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Model>{};
  return std::optional<Model>(model_from<Model>(**row));
}

template <class Model>
Result<std::vector<Model>> list_records(Table& table, const Fields& conditions, Order order) {
  auto rows = table.select(conditions, order);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Model> records;
  records.reserve(rows->size());
  for (const auto& row : *rows) records.push_back(model_from<Model>(row));
  return records;
}

// Status and request-id style updates: the named columns plus updated_at, on the live row(s).
inline Result<void> update_columns(Table& table, const models::Uuid& id, Fields set) {
  set.emplace_back("updated_at", time_value(models::now()));
  auto changed = table.update(set, "id", uuid_value(id));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace zub::repositories::detail
