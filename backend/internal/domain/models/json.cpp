/*
 * Turns the console records into JSON by two routes. The to_json overloads build a document for
 * the library, which finds them by argument type, also for nested IDs and for the applications
 * inside an organisation. users_json and organisation_json append the text straight to a string
 * instead. Both routes must give the same bytes, so a member added to or renamed in the User or
 * Organisation overload needs the same change in its direct writer, at its sorted place.
 */
#include "internal/domain/models/json.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "internal/domain/models/time_text.hpp"

namespace zub::models {

// Lets the other overloads pass a Uuid as a plain member value, which then becomes a JSON string.
void to_json(nlohmann::json& out, const Uuid& id) { out = id.to_string(); }

void to_json(nlohmann::json& out, const App& record) {
  // The library reads a braced list as an object when every element is a pair starting with a
  // string, so each entry here must keep its text key first.
  out = nlohmann::json{{"id", record.ID},
                       {"name", record.Name},
                       {"organisation_id", record.OrganisationID},
                       {"status", record.Status},
                       {"request_id", record.RequestID},
                       {"developer_address", record.DeveloperAddress},
                       {"document_address", record.DocumentAddress},
                       {"logo", record.Logo},
                       {"environment", record.Environment},
                       {"created_at", format_rfc3339(record.CreatedAt)},
                       {"updated_at", format_rfc3339(record.UpdatedAt)}};
}

void to_json(nlohmann::json& out, const Organisation& record) {
  out = nlohmann::json{{"id", record.ID},
                       {"name", record.Name},
                       {"environment", record.Environment},
                       {"status", record.Status},
                       {"request_id", record.RequestID},
                       {"developer_address", record.DeveloperAddress},
                       {"document_address", record.DocumentAddress},
                       {"image", record.Image},
                       {"created_at", format_rfc3339(record.CreatedAt)},
                       {"updated_at", format_rfc3339(record.UpdatedAt)}};
  // Without applications the key is absent rather than an empty array; organisation_json relies on
  // this, as its direct route writes no "apps" member.
  if (!record.Apps.empty()) out["apps"] = record.Apps;
}

void to_json(nlohmann::json& out, const User& record) {
  out = nlohmann::json{{"id", record.ID},
                       {"email", record.Email},
                       {"name", record.Name},
                       {"image", record.Image},
                       {"created_at", format_rfc3339(record.CreatedAt)},
                       {"updated_at", format_rfc3339(record.UpdatedAt)}};
}

void to_json(nlohmann::json& out, const Setup& record) {
  out = nlohmann::json{{"id", record.ID},
                       {"org_id", record.OrgID},
                       {"app_id", record.AppID},
                       {"author_email", record.AuthorEmail},
                       {"author_address", record.AuthorAddress},
                       {"status", record.Status},
                       {"error_message", record.ErrorMessage},
                       {"created_at", format_rfc3339(record.CreatedAt)},
                       {"updated_at", format_rfc3339(record.UpdatedAt)},
                       {"request_id", record.RequestID},
                       {"operation", record.Operation},
                       {"environment", record.Environment},
                       {"document_address", record.DocumentAddress}};
}

void to_json(nlohmann::json& out, const SDK& record) {
  out = nlohmann::json{{"id", record.ID},
                       {"name", record.Name},
                       {"code", record.Code},
                       {"app_id", record.AppID},
                       {"address", record.Address},
                       {"request_id", record.RequestID},
                       {"signing_request_id", record.SigningRequestID},
                       {"pairing_request_address", record.PairingRequestAddress},
                       {"status", record.Status},
                       {"environment", record.Environment},
                       {"created_at", format_rfc3339(record.CreatedAt)},
                       {"updated_at", format_rfc3339(record.UpdatedAt)}};
}

void to_json(nlohmann::json& out, const InboxAddress& record) {
  out = nlohmann::json{{"id", record.ID},
                       {"name", record.Name},
                       {"image", record.Image},
                       {"developer_address", record.DeveloperAddress},
                       {"document_address", record.DocumentAddress},
                       {"group_address", record.GroupAddress},
                       {"sandbox_document_address", record.SandboxDocumentAddress},
                       {"sandbox_group_address", record.SandboxGroupAddress},
                       {"created_at", format_rfc3339(record.CreatedAt)},
                       {"updated_at", format_rfc3339(record.UpdatedAt)}};
}

void to_json(nlohmann::json& out, const AppConfig& record) {
  // The two IDs and the two row times are always present. Each of the four optional times is added
  // only when it holds a value, so a reader must treat a missing key as "not stamped" and not
  // expect null.
  out = nlohmann::json{{"id", record.ID}, {"app_id", record.AppID}};
  if (record.AndroidIntegrityTime) out["android_integrity_time"] = format_rfc3339(*record.AndroidIntegrityTime);
  if (record.IOSIntegrityTime) out["ios_integrity_time"] = format_rfc3339(*record.IOSIntegrityTime);
  if (record.AndroidPushTime) out["android_push_time"] = format_rfc3339(*record.AndroidPushTime);
  if (record.IOSPushTime) out["ios_push_time"] = format_rfc3339(*record.IOSPushTime);
  out["created_at"] = format_rfc3339(record.CreatedAt);
  out["updated_at"] = format_rfc3339(record.UpdatedAt);
}

namespace {

// Text that needs no escaping is copied as it is; anything else goes through the library's
// own escaping, so both forms give the same bytes.
void append_string(std::string& out, std::string_view text) {
  // Looks for the first byte that rules out a plain copy: a control character, a quote, a
  // backslash or any byte of a non-ASCII character. The cast to unsigned matters, because with a
  // signed char the bytes from 0x80 up would be negative and count as below 0x20.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
      // Nothing has been appended yet, so the library writes the whole string, quotes included. It
      // leaves valid non-ASCII text unescaped and puts U+FFFD in place of invalid UTF-8, where its
      // default handler would throw.
      out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

// An object of text members, their keys given in the library's (sorted) order.
void append_object(std::string& out, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    out += '"';
    // Keys are written without escaping, so they must stay plain ASCII names as both callers pass
    // them.
    out += key;
    out += "\":";
    append_string(out, value);
  }
  out += '}';
}

void append_user(std::string& out, const User& user) {
  // The pairs hold views, some into temporary strings such as the formatted times. Those
  // temporaries live until the end of this full expression, so append_object may read them but
  // must not keep them. The library's default object sorts its keys, hence the alphabetical order
  // here.
  append_object(out, {{"created_at", format_rfc3339(user.CreatedAt)},
                      {"email", user.Email},
                      {"id", user.ID.to_string()},
                      {"image", user.Image},
                      {"name", user.Name},
                      {"updated_at", format_rfc3339(user.UpdatedAt)}});
}

}  // namespace

std::string users_json(const std::vector<User>& users) {
  std::string out;
  // A size estimate that saves reallocations; longer records still fit because the string grows as
  // needed.
  out.reserve(64 + users.size() * 256);
  out += '[';
  for (const User& user : users) {
    // The opening bracket alone makes the size 1, so a larger size means a user has already been
    // written and a comma is due. An empty list gives "[]".
    if (out.size() > 1) out += ',';
    append_user(out, user);
  }
  out += ']';
  return out;
}

std::string organisation_json(const Organisation& record) {
  // Nested applications are left to the library, with the same dump settings as append_string
  // uses. Below this point every member is text, which is all that append_object can write.
  if (!record.Apps.empty()) {
    return nlohmann::json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(512);
  // These keys must match the Organisation overload of to_json one for one, in sorted order, or
  // the answer would change its shape depending on whether applications are loaded.
  append_object(out, {{"created_at", format_rfc3339(record.CreatedAt)},
                      {"developer_address", record.DeveloperAddress},
                      {"document_address", record.DocumentAddress},
                      {"environment", record.Environment},
                      {"id", record.ID.to_string()},
                      {"image", record.Image},
                      {"name", record.Name},
                      {"request_id", record.RequestID},
                      {"status", record.Status},
                      {"updated_at", format_rfc3339(record.UpdatedAt)}});
  return out;
}

}  // namespace zub::models
