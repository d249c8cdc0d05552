#pragma once

#include <optional>
#include <string>

#include "internal/domain/models/uuid.hpp"

namespace zub::dto {

// POST /v1/setup. `OrgID` absent means "create the organisation".
struct SetupRequest {
  std::optional<models::Uuid> OrgID;
  std::string OrgName;
  std::string AppName;
  std::string AuthorEmail;  // never logged
};

struct SetupResponse {
  std::string UUID;  // 36-character UUID text
  std::string Status;
};

}  // namespace zub::dto
