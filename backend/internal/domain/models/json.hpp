#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/domain/models/models.hpp"

namespace zub::models {

// The REST API's JSON of the console records. The encrypted address, its hash and the
// soft-delete marker never appear; times are RFC 3339; `apps` and the configuration times are
// left out when empty.
void to_json(nlohmann::json& out, const Uuid& id);
void to_json(nlohmann::json& out, const Organisation& record);
void to_json(nlohmann::json& out, const App& record);
void to_json(nlohmann::json& out, const User& record);
void to_json(nlohmann::json& out, const Setup& record);
void to_json(nlohmann::json& out, const SDK& record);
void to_json(nlohmann::json& out, const InboxAddress& record);
void to_json(nlohmann::json& out, const AppConfig& record);

// The same texts as the dumps of `nlohmann::json(users)` and of the organisation with invalid
// UTF-8 replaced, written without building the document first: the two answers the console
// reads most from its database.
std::string users_json(const std::vector<User>& users);
std::string organisation_json(const Organisation& record);

}  // namespace zub::models
