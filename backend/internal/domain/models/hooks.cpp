/*
 * Prepares records for their first insert by filling the ID and, for some types, the starting
 * status and environment. Each hook assigns the ID first and returns its failure before it touches
 * another field.
 */
#include "internal/domain/models/models.hpp"

namespace zub::models {

namespace {

// An ID the caller already chose is kept; on failure the record's ID stays nil.
std::expected<void, std::string> assign_id(Uuid& id) {
  if (!id.is_nil()) return {};
  auto fresh = Uuid::random();
  if (!fresh) return std::unexpected(fresh.error());
  id = *fresh;
  return {};
}

}  // namespace

std::expected<void, std::string> BeforeCreate(Organisation& record) {
  if (auto assigned = assign_id(record.ID); !assigned) return assigned;
  // Overwrites whatever status the caller set, unlike the environment below, which is only a
  // default.
  record.Status = status::pending;
  if (record.Environment.empty()) record.Environment = environment::sandbox;
  return {};
}

std::expected<void, std::string> BeforeCreate(App& record) {
  if (auto assigned = assign_id(record.ID); !assigned) return assigned;
  record.Status = status::pending;
  if (record.Environment.empty()) record.Environment = environment::sandbox;
  return {};
}

std::expected<void, std::string> BeforeCreate(Setup& record) {
  if (auto assigned = assign_id(record.ID); !assigned) return assigned;
  record.Status = status::pending;
  return {};
}

std::expected<void, std::string> BeforeCreate(SDK& record) {
  if (auto assigned = assign_id(record.ID); !assigned) return assigned;
  // An SDK starts as "created" where the other types with a status start as "pending".
  record.Status = status::created;
  return {};
}

std::expected<void, std::string> BeforeCreate(User& record) { return assign_id(record.ID); }
std::expected<void, std::string> BeforeCreate(InboxAddress& record) { return assign_id(record.ID); }
std::expected<void, std::string> BeforeCreate(AppConfig& record) { return assign_id(record.ID); }

}  // namespace zub::models
