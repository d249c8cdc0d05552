#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/interfaces/encryption_service.hpp"
#include "internal/interfaces/user_repository.hpp"

namespace zub::repositories {

// The only place where administrators' e-mail addresses are encrypted, decrypted and hashed:
// rows hold the encrypted address and its hash, records carry the plain `Email`.
class UserRepository : public interfaces::UserRepository {
 public:
  UserRepository(std::shared_ptr<database::Database> db,
                 std::shared_ptr<const interfaces::EncryptionService> encryptor)
      : db(std::move(db)), encryptor(std::move(encryptor)) {}

  // Re-adding an address whose user was deleted revives that row (same ID) rather than
  // failing on the unique hash.
  database::Result<void> Create(models::User& user) override;
  database::Result<std::optional<models::User>> GetByID(const models::Uuid& id) override;
  database::Result<void> Update(models::User& user) override;
  database::Result<void> Delete(const models::Uuid& id) override;
  // Exact bytes: no trimming, no case folding.
  database::Result<std::optional<models::User>> GetByEmail(std::string_view email) override;
  // A row that cannot be decrypted is left out (with a warning naming its ID only).
  database::Result<std::vector<models::User>> List() override;
  database::Result<std::int64_t> CountLive() override;

 protected:
  std::shared_ptr<database::Database> db;
  std::shared_ptr<const interfaces::EncryptionService> encryptor;
};

}  // namespace zub::repositories
