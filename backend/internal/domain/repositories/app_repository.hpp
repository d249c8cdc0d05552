/*
 * Declares the store for apps, with virtual methods that a subclass can replace and a database
 * handle whose ownership is shared with the caller.
 */
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/domain/models/models.hpp"

namespace zub::repositories {

class AppRepository {
 public:
  explicit AppRepository(std::shared_ptr<database::Database> db) : db(std::move(db)) {}
  virtual ~AppRepository() = default;

  // Times left unset in `record` are filled in on the caller's object before the insert.
  virtual database::Result<void> Create(models::App& record);
  // An empty optional means that no row was found, which is not an error.
  virtual database::Result<std::optional<models::App>> GetByID(const models::Uuid& id);
  virtual database::Result<void> Update(models::App& record);
  virtual database::Result<void> Delete(const models::Uuid& id);
  // Newest first; empty when the organisation has none.
  virtual database::Result<std::vector<models::App>> ListByOrganisation(const models::Uuid& organisation_id);
  virtual database::Result<void> UpdateStatus(const models::Uuid& id, std::string_view status);

 protected:
  std::shared_ptr<database::Database> db;
};

}  // namespace zub::repositories
