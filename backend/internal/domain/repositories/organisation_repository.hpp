#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/domain/models/models.hpp"

namespace zub::repositories {

// Lookups answer std::nullopt (not an error) when no live row matches; soft-deleted rows are
// invisible to every method.
class OrganisationRepository {
 public:
  explicit OrganisationRepository(std::shared_ptr<database::Database> db) : db(std::move(db)) {}
  virtual ~OrganisationRepository() = default;

  virtual database::Result<void> Create(models::Organisation& record);
  virtual database::Result<std::optional<models::Organisation>> GetByID(const models::Uuid& id);
  // Saves every column. A failure is also printed with the call stack to standard output.
  virtual database::Result<void> Update(models::Organisation& record);
  virtual database::Result<void> Delete(const models::Uuid& id);
  // Newest first.
  virtual database::Result<std::vector<models::Organisation>> List();
  // The organisation with its live applications in `Apps`.
  virtual database::Result<std::optional<models::Organisation>> GetWithApps(const models::Uuid& id);
  virtual database::Result<void> UpdateStatus(const models::Uuid& id, std::string_view status);

 protected:
  std::shared_ptr<database::Database> db;
};

}  // namespace zub::repositories
