#pragma once

#include <optional>
#include <string_view>

#include "internal/database/database.hpp"
#include "internal/domain/models/models.hpp"

namespace zub::interfaces {

// What the login service needs of the administrator identities learnt from the network.
class InboxAddressRepository {
 public:
  virtual ~InboxAddressRepository() = default;
  virtual database::Result<void> Create(models::InboxAddress& record) = 0;
  virtual database::Result<void> Delete(const models::Uuid& id) = 0;
  virtual database::Result<std::optional<models::InboxAddress>> GetByGroupAddress(std::string_view address) = 0;
  virtual database::Result<std::optional<models::InboxAddress>> GetByID(const models::Uuid& id) = 0;
  virtual database::Result<void> Update(models::InboxAddress& record) = 0;
};

}  // namespace zub::interfaces
