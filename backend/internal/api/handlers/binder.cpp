/*
 * Turns JSON request bodies into typed fields and JSON values into answers. BindJSON runs the
 * constant-memory nesting scan before the parser, so the tree it builds has a bounded depth, then
 * copies the listed keys one by one and stops at the first that does not fit. Errors travel as
 * text, which the caller may send or replace.
 */
#include "internal/api/handlers/binder.hpp"

#include <nlohmann/json.hpp>

namespace zub::handlers {

namespace {

std::string json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    // Signed, unsigned and floating-point values are separate types in the library but share one
    // word here.
    default: return "number";
  }
}

// The parser's description without its library-specific prefix.
std::string parse_reason(const nlohmann::json::parse_error& error) {
  std::string text = error.what();
  const std::size_t colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

// The text of any decoder exception without its "[json.exception...] " tag.
std::string library_reason(const nlohmann::json::exception& error) {
  std::string text = error.what();
  const std::size_t tag_end = text.find("] ");
  return tag_end == std::string::npos ? text : text.substr(tag_end + 2);
}

}  // namespace

std::optional<std::size_t> ExcessiveNesting(std::string_view json) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      // Brackets inside strings do not count, so the scan has to know where a string ends. In
      // "a\"[" the backslash marks the next quote as escaped, the string stays open and the
      // bracket is skipped.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With 128 opening brackets in a row the last one raises depth to 128, over the limit of
      // 127, and the answer is its index, 127.
      if (++depth > kMaxJSONNesting) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Without the depth test in the condition, a stray closing bracket would wrap the unsigned
      // counter. Such malformed text is left for the parser to refuse.
      --depth;
    }
  }
  return std::nullopt;
}

std::string ExcessiveNestingReason() { return "exceeded max depth of " + std::to_string(kMaxJSONNesting); }

std::optional<std::string> BindJSON(const server::Request& request, std::initializer_list<BindField> fields) {
  if (request.body.empty()) return std::nullopt;
  if (const auto offset = ExcessiveNesting(request.body)) {
    return "Syntax error: offset=" + std::to_string(*offset) + ", error=" + ExcessiveNestingReason();
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::parse_error& error) {
    return "Syntax error: offset=" + std::to_string(error.byte) + ", error=" + parse_reason(error);
  } catch (const nlohmann::json::exception& error) {
    // A number too large for a double ("1e999") is refused by the decoder as out of range, not
    // as a parse error; it is the sender's fault all the same, so a 400, never a 500.
    return "Syntax error: error=" + library_reason(error);
  }
  if (!body.is_object()) return "Unmarshal type error: expected=object, got=" + json_kind(body);

  // Fields are written as the loop goes, so after an error the ones listed earlier may already
  // hold new values.
  for (const BindField& field : fields) {
    const auto found = body.find(field.key);
    if (found == body.end() || found->is_null()) continue;
    if (!found->is_string()) {
      return "Unmarshal type error: expected=string, got=" + json_kind(*found) + ", field=" + std::string(field.key);
    }
    const auto& text = found->get_ref<const std::string&>();
    if (auto* target = std::get_if<std::string*>(&field.field)) {
      **target = text;
      continue;
    }
    // The variant has just two alternatives and the string one was ruled out above, so this get
    // cannot throw.
    auto* target = std::get<std::optional<models::Uuid>*>(field.field);
    if (text.empty()) continue;
    const auto parsed = models::Uuid::parse(text);
    if (!parsed) return "invalid UUID format: field=" + std::string(field.key);
    *target = *parsed;
  }
  return std::nullopt;
}

std::optional<models::Uuid> ParamUUID(const server::Request& request, const std::string& name) {
  return models::Uuid::parse(request.Param(name));
}

void WriteJSONValue(server::ResponseWriter& writer, int status, const nlohmann::json& body) {
  // Compact output with UTF-8 left unescaped. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default handler would throw.
  server::WriteJSON(writer, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void WriteNoContent(server::ResponseWriter& writer) { writer.WriteHeader(204); }

}  // namespace zub::handlers
