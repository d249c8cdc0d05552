#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/database/database.hpp"
#include "internal/domain/models/models.hpp"

namespace zub::repositories {

// Setup runs are never deleted, so every row is visible.
class SetupRepository {
 public:
  explicit SetupRepository(std::shared_ptr<database::Database> db) : db(std::move(db)) {}
  virtual ~SetupRepository() = default;

  virtual database::Result<void> Create(models::Setup& record);
  virtual database::Result<std::optional<models::Setup>> GetByID(const models::Uuid& id);
  // Writes both columns always: an empty message clears the stored one.
  virtual database::Result<void> UpdateStatus(const models::Uuid& id, std::string_view status,
                                              std::string_view error_message);
  virtual database::Result<void> UpdateRequestID(const models::Uuid& id, std::string_view request_id);
  virtual database::Result<std::optional<models::Setup>> GetByRequestID(std::string_view request_id);
  // Writes only the record's non-empty fields (texts not empty, UUIDs not nil, times set).
  virtual database::Result<void> Update(models::Setup& record);

 protected:
  std::shared_ptr<database::Database> db;
};

}  // namespace zub::repositories
