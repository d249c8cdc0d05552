#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/models/uuid.hpp"
#include "internal/server/http.hpp"

namespace zub::handlers {

// One JSON key of a request record and the field its value goes to.
struct BindField {
  std::string_view key;
  std::variant<std::string*, std::optional<models::Uuid>*> field;
};

// Request bodies nest arrays and objects at most this deep (as the credential reader does).
inline constexpr std::size_t kMaxJSONNesting = 127;

// The offset of the first bracket that opens a level deeper than kMaxJSONNesting, or nothing.
// One pass with constant memory, stopping there: a body of brackets is refused after 128 bytes
// instead of being built into a tree as deep as it is long.
std::optional<std::size_t> ExcessiveNesting(std::string_view json);
// The decoder's text for such a body.
std::string ExcessiveNestingReason();

// Reads a request's JSON body into a record. An empty body leaves every field as it is; keys
// the record does not name are ignored, and null leaves its field as it is. A UUID field
// takes the 36-character text (the empty text counts as absent). On failure the answer is
// the binder's error text, for a 400 answer.
std::optional<std::string> BindJSON(const server::Request& request, std::initializer_list<BindField> fields);

// A path parameter naming a record, or nothing when it is not UUID text.
std::optional<models::Uuid> ParamUUID(const server::Request& request, const std::string& name);

// Writes `body` as the JSON answer with `status` (a line feed after it, as every answer has).
void WriteJSONValue(server::ResponseWriter& writer, int status, const nlohmann::json& body);
// 204 without a body.
void WriteNoContent(server::ResponseWriter& writer);

}  // namespace zub::handlers
