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
  // Writes what a pairing step changes (the status, the addresses and request ids) only while
  // the stored status is still `from`, in one conditional statement: a step that read the
  // record before the deadline failed it, or before another step moved it, must not put its
  // stale status back. Answers whether the record was written; the name and code are left as
  // stored, since a rename may land meanwhile.
  virtual database::Result<bool> UpdateFromStatus(models::SDK& record, std::string_view from);
  // The name alone, so that a rename never writes back a status it read before a move.
  virtual database::Result<void> Rename(const models::Uuid& id, std::string_view name);
  // Sets the status "failed" on the record unless it is already "paired" or "failed" when it is
  // written, so that a pairing finishing at that moment is not overwritten. Answers the record
  // as it was read just before, when it was changed.
  virtual database::Result<std::optional<models::SDK>> FailUnfinished(const models::Uuid& id);
  virtual database::Result<void> Delete(const models::Uuid& id);
  // By the SDK's own address on the network.
  virtual database::Result<std::optional<models::SDK>> GetByAddress(std::string_view address);
  // The record an account pairing request from the SDK at `address` is for: of its live records
  // that have not failed, the one created last (then inserted last). Linking an SDK again after a
  // failed pairing adds a record for the same address, and a failed pairing is final.
  virtual database::Result<std::optional<models::SDK>> GetPairingByAddress(std::string_view address);
  virtual database::Result<std::optional<models::SDK>> GetBySigningRequestID(std::string_view request_id);

 protected:
  std::shared_ptr<database::Database> db;
};

}  // namespace zub::repositories
