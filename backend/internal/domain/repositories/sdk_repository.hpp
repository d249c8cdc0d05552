#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/domain/models/models.hpp"

namespace zub::repositories {

class SDKRepository {
 public:
  explicit SDKRepository(std::shared_ptr<database::Database> db) : db(std::move(db)) {}
  virtual ~SDKRepository() = default;

  virtual database::Result<void> Create(models::SDK& record);
  virtual database::Result<std::optional<models::SDK>> GetByID(const models::Uuid& id);
  // Newest first.
  virtual database::Result<std::vector<models::SDK>> ListByApp(const models::Uuid& app_id);
  // Of every application, in no set order.
  virtual database::Result<std::vector<models::SDK>> ListByStatus(std::string_view status);
  virtual database::Result<void> Update(models::SDK& record);
  // Sets the status "failed" on the record unless it is already "paired" or "failed" when it is
  // written, so that a pairing finishing at that moment is not overwritten. Answers the record
  // as it was read just before, when it was changed.
  virtual database::Result<std::optional<models::SDK>> FailUnfinished(const models::Uuid& id);
  virtual database::Result<void> Delete(const models::Uuid& id);
  // By the SDK's own address on the network.
  virtual database::Result<std::optional<models::SDK>> GetByAddress(std::string_view address);
  virtual database::Result<std::optional<models::SDK>> GetBySigningRequestID(std::string_view request_id);

 protected:
  std::shared_ptr<database::Database> db;
};

}  // namespace zub::repositories
