/*
 * Declares the store for inbox addresses, which implements the interface of the same name on a
 * shared database handle and looks records up by ID or by one of three address columns.
 */
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/database/database.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/interfaces/inbox_address_repository.hpp"

namespace zub::repositories {

class InboxAddressRepository : public interfaces::InboxAddressRepository {
 public:
  explicit InboxAddressRepository(std::shared_ptr<database::Database> db) : db(std::move(db)) {}

  database::Result<void> Create(models::InboxAddress& record) override;
  database::Result<std::optional<models::InboxAddress>> GetByID(const models::Uuid& id) override;
  // Saves every column, so the record should come from a prior read; `UpdatedAt` changes in it
  // only on success.
  database::Result<void> Update(models::InboxAddress& record) override;
  database::Result<void> Delete(const models::Uuid& id) override;
  // Each lookup by an address answers the newest matching record: created last, then inserted last.
  database::Result<std::optional<models::InboxAddress>> GetByGroupAddress(std::string_view address) override;
  // Matches the document_address column alone; a sandbox address is found only through the lookup
  // below.
  virtual database::Result<std::optional<models::InboxAddress>> GetByDocumentAddress(std::string_view address);
  virtual database::Result<std::optional<models::InboxAddress>> GetBySandboxDocumentAddress(
      std::string_view address);

 protected:
  std::shared_ptr<database::Database> db;
};

}  // namespace zub::repositories
