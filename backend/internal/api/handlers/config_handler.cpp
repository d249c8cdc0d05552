/*
 * Serves the mobile app settings: one request reads which of them are configured, four set a
 * single section, and one sets several at once. The setters share a path: check the app ID and the
 * input, find the app, send the values through vumoAPIService, record the change through
 * appConfigService, then announce it to websocket listeners and answer. Each step runs only if the
 * one before it succeeded, so a refused input reaches no store and a failed store is neither
 * recorded nor announced.
 */
#include "internal/api/handlers/config_handler.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/handlers/binder.hpp"
#include "internal/api/handlers/multipart_form.hpp"
#include "internal/domain/models/time_text.hpp"
#include "internal/logging/logging.hpp"
#include "internal/services/appconfig/app_config_service.hpp"
#include "internal/services/errors.hpp"

namespace zub::handlers {

namespace {

using nlohmann::json;

// Answers carry whole seconds.
std::string time_text(models::Time time) {
  // Floor drops the fraction towards the past, so 10:00:00.9 is written as 10:00:00.
  return models::format_rfc3339(std::chrono::floor<std::chrono::seconds>(time));
}
// An unset time becomes the empty string, so its key stays in the answer.
std::string time_text(const std::optional<models::Time>& time) { return time ? time_text(*time) : std::string(); }

// There is no stored yes or no: a section counts as configured exactly when its time is set.
json configured_flags(const models::AppConfig& config) {
  return json{{"android_integrity_configured", config.AndroidIntegrityTime.has_value()},
              {"ios_integrity_configured", config.IOSIntegrityTime.has_value()},
              {"android_push_configured", config.AndroidPushTime.has_value()},
              {"ios_push_configured", config.IOSPushTime.has_value()}};
}

std::expected<models::Uuid, server::HTTPError> app_id(const server::Request& request) {
  if (auto id = ParamUUID(request, "appid")) return *id;
  return std::unexpected(server::HTTPError{400, "invalid app UUID"});
}

// The form, or the answer that ends the request: a form over the limits is 413.
std::expected<MultipartForm, server::HTTPError> read_form(const server::Request& request) {
  auto form = ParseMultipartForm(request);
  if (form) return std::move(*form);
  return std::unexpected(
      server::HTTPError{form.error().tooLarge ? 413 : 400, "failed to parse multipart form: " + form.error().text});
}

std::string json_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The decoder's own words without its library-specific prefix.
std::string parse_reason(const json::parse_error& error) {
  std::string text = error.what();
  const std::size_t colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

// The text of any other decoder exception without its "[json.exception...] " tag.
std::string library_reason(const json::exception& error) {
  std::string text = error.what();
  const std::size_t tag_end = text.find("] ");
  return tag_end == std::string::npos ? text : text.substr(tag_end + 2);
}

// Whether `bytes` are one JSON object. Why not is left out of the answer: the decoder's words
// about a binary file (nesting depth, the bytes it last read) tell the user nothing.
bool is_json_object(const std::string& bytes) {
  // Runs before the parser so that a file of brackets is refused without a tree being built from
  // it.
  if (ExcessiveNesting(bytes)) return false;
  // The decoder takes a NUL for the end of its input, so "{}" followed by a NUL and anything at
  // all would pass, and the whole file is what is sent on. JSON text never holds a raw NUL.
  if (bytes.find('\0') != std::string::npos) return false;
  // With exceptions turned off, a failed parse gives a discarded value. That is not an object, so
  // broken text, an empty file and a top-level array all end in the same false.
  const json value = json::parse(bytes, nullptr, false);
  return value.is_object();
}

constexpr const char* kNotAJSONObject = "the file does not hold a JSON object";

// Returns the 413 answer to send, or nullopt when the sizes fit. Callers pass all the sizes of one
// request together, since the limit is judged on the set and not on each value.
std::optional<server::HTTPError> over_operator_limit(std::initializer_list<std::size_t> sizes) {
  if (services::FitsOperatorLimit(sizes)) return std::nullopt;
  return server::HTTPError{413, services::kOperatorConfigTooLarge};
}

// Go-compatible boolean words, which the front end and scripts send.
std::optional<bool> parse_bool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

// Makes user text printable inside an error message: quotes and backslashes get a backslash, and
// control bytes become hex, so a tab turns into \x09.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast matters where char is signed: bytes of 0x80 and up, as in UTF-8 text, would be
      // negative there and be taken for control bytes.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[(c >> 4) & 0xf];
      out += digits[c & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An empty string stands for a value that was not sent, so a missing key, null and "" look the
// same to UpdateAppConfig. Production is off unless the request turns it on.
struct AppConfigRequest {
  std::string androidPackageName;
  std::string iosPackageName;
  std::string androidProjectID;
  std::string iosBundleID;
  std::string iosP12Password;
  bool iosProduction = false;
};

// The "config" field of the combined update. Every section is optional; null counts as absent.
std::expected<AppConfigRequest, std::string> decode_app_config_request(const std::string& text) {
  if (ExcessiveNesting(text)) return std::unexpected(ExcessiveNestingReason());
  json body;
  try {
    body = json::parse(text);
  } catch (const json::parse_error& error) {
    return std::unexpected(parse_reason(error));
  } catch (const json::exception& error) {
    return std::unexpected(library_reason(error));
  }
  if (!body.is_object()) return std::unexpected("cannot unmarshal " + json_kind(body) + " into an object");

  AppConfigRequest decoded;
  // Holds the first error found. Both helpers below return at once when it is set, so later
  // sections cannot overwrite it and the answer names the earliest problem in reading order.
  std::optional<std::string> failure;
  // Runs `read` on the named section if it is there. A section of another type is an error:
  // {"iosPush": 5} gives "cannot unmarshal number into field iosPush of type object".
  auto section = [&](const char* name, auto&& read) {
    if (failure) return;
    const auto found = body.find(name);
    if (found == body.end() || found->is_null()) return;
    if (!found->is_object()) {
      failure = "cannot unmarshal " + json_kind(*found) + " into field " + name + " of type object";
      return;
    }
    read(*found, std::string(name));
  };
  // Copies one optional string. The path is there for the message alone: a number under bundleId
  // is reported as field iosPush.bundleId of type string.
  auto text_field = [&](const json& object, const std::string& path, const char* key, std::string& target) {
    if (failure) return;
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return;
    if (!found->is_string()) {
      failure = "cannot unmarshal " + json_kind(*found) + " into field " + path + "." + key + " of type string";
      return;
    }
    target = found->get<std::string>();
  };
  section("androidIntegrity", [&](const json& object, const std::string& path) {
    text_field(object, path, "packageName", decoded.androidPackageName);
  });
  section("iosIntegrity", [&](const json& object, const std::string& path) {
    text_field(object, path, "packageName", decoded.iosPackageName);
  });
  section("androidPush", [&](const json& object, const std::string& path) {
    text_field(object, path, "projectId", decoded.androidProjectID);
  });
  section("iosPush", [&](const json& object, const std::string& path) {
    text_field(object, path, "bundleId", decoded.iosBundleID);
    text_field(object, path, "p12Password", decoded.iosP12Password);
    // The two reads above may have failed, and a wrong "production" would then replace their
    // message with its own.
    if (failure) return;
    const auto found = object.find("production");
    if (found == object.end() || found->is_null()) return;
    if (!found->is_boolean()) {
      failure = "cannot unmarshal " + json_kind(*found) + " into field " + path + ".production of type bool";
      return;
    }
    decoded.iosProduction = found->get<bool>();
  });
  // A failure discards the partly filled record, so the caller gets either a full decode or an
  // error.
  if (failure) return std::unexpected(*failure);
  return decoded;
}

void write_success(server::ResponseWriter& writer, const char* message) {
  WriteJSONValue(writer, 200, json{{"status", "success"}, {"message", message}});
}

}  // namespace

// Looks the app up within the single organisation, not by its ID alone. A missing organisation or
// app is a 404 that says which one, and any other failure is a 500 with the service's text. The
// error is ready to be returned from a handler as it stands.
std::expected<models::App, server::HTTPError> ConfigHandler::findApp(const server::Request& request,
                                                                     const models::Uuid& appID) {
  auto organisation = orgService->GetSingleOrganisation(request.context);
  if (!organisation) {
    if (organisation.error().Is(services::ErrNotFound())) {
      return std::unexpected(server::HTTPError{404, "organisation not found"});
    }
    return std::unexpected(server::HTTPError{500, organisation.error().text()});
  }
  auto app = appService->GetApp(request.context, organisation->ID, appID);
  if (!app) {
    if (app.error().Is(services::ErrNotFound())) return std::unexpected(server::HTTPError{404, "app not found"});
    return std::unexpected(server::HTTPError{500, app.error().text()});
  }
  return std::move(*app);
}

// Works without a websocket handler, in which case nobody is told. The setters call it after both
// the store and the status record have succeeded, so listeners do not hear of a change that
// failed.
void ConfigHandler::announce(const models::App& app, const char* configType) {
  if (wsHandler) wsHandler->SendConfigUpdate(app.ID.to_string(), configType);
}

// Reports which sections are configured and since when. Secrets and file contents play no part in
// the answer, which is built from times and IDs.
server::Result ConfigHandler::GetAppConfig(server::Request& request, server::ResponseWriter& writer) {
  const auto id = app_id(request);
  if (!id) return id.error();
  logging::Print("GetAppConfig called for app ID: " + id->to_string());
  const auto app = findApp(request, *id);
  if (!app) return app.error();

  const auto config = appConfigService->GetAppConfig(request.context, app->ID);
  if (!config) return server::Fail(500, "failed to get app configuration status: " + config.error().text());
  json body;
  // Two layers are checked in turn: the outer result says whether the lookup worked, the inner
  // optional whether this app has a record. No record is a normal state and not an error.
  if (!config->has_value()) {
    // This shorter answer has the flags and app_id but no times, config_id or creation dates, so a
    // client has to cope with those keys being absent.
    body = configured_flags(models::AppConfig{});
    body["app_id"] = app->ID.to_string();
  } else {
    const models::AppConfig& record = **config;
    body = configured_flags(record);
    body["android_integrity_time"] = time_text(record.AndroidIntegrityTime);
    body["ios_integrity_time"] = time_text(record.IOSIntegrityTime);
    body["android_push_time"] = time_text(record.AndroidPushTime);
    body["ios_push_time"] = time_text(record.IOSPushTime);
    body["app_id"] = record.AppID.to_string();
    body["config_id"] = record.ID.to_string();
    body["created_at"] = time_text(record.CreatedAt);
    body["updated_at"] = time_text(record.UpdatedAt);
  }
  WriteJSONValue(writer, 200, json{{"status", "success"}, {"config", std::move(body)}});
  return std::nullopt;
}

// Sets the Android package name, and is the one setter that tries to return the fresh flags with
// its answer.
server::Result ConfigHandler::AddAndroidIntegrityConfig(server::Request& request, server::ResponseWriter& writer) {
  const auto id = app_id(request);
  if (!id) return id.error();
  std::string packageName;
  // An empty body passes BindJSON with packageName still empty, and it is the required rule below
  // that has to catch it.
  if (BindJSON(request, {{"packageName", &packageName}})) return server::Fail(400, "invalid request body");
  if (auto invalid = request.Validate("AndroidIntegrityConfigRequest", {{"PackageName", packageName, "required"}})) {
    return server::Fail(400, *invalid);
  }
  const auto app = findApp(request, *id);
  if (!app) return app.error();

  // The one store call serves every section, with empty strings and nullopt in the places this
  // request does not fill. Several neighbouring parameters are plain strings, so swapping the two
  // package names would compile and send the Android name as the iOS one.
  if (auto stored = vumoAPIService->StoreAppIntegrityConfig(request.context, *app, packageName, "", std::nullopt, "",
                                                            "", std::nullopt, "", false);
      !stored) {
    return server::Fail(500, "failed to store Android Integrity Config: " + stored.error().text());
  }
  // Recorded only after the store has accepted the values, so a failed store does not mark the
  // section as configured.
  if (auto updated = appConfigService->UpdateAndroidIntegrityConfig(request.context, app->ID); !updated) {
    return server::Fail(500, "failed to update configuration status: " + updated.error().text());
  }
  announce(*app, "android_integrity");

  const auto config = appConfigService->GetAppConfig(request.context, app->ID);
  // By now the change is stored and announced, so trouble with reading it back must not turn the
  // answer into an error. It is logged, and the client gets the plain success without "config".
  if (!config || !config->has_value()) {
    logging::Print("Warning: Failed to get updated config for response: " +
                   (config ? std::string("no configuration record") : config.error().text()));
    write_success(writer, "Android Integrity Config added successfully");
    return std::nullopt;
  }
  WriteJSONValue(writer, 200,
                 json{{"status", "success"},
                      {"message", "Android Integrity Config added successfully"},
                      {"config", configured_flags(**config)}});
  return std::nullopt;
}

// Follows the Android setter step by step, but the name goes in the second package slot and the
// answer carries no flags.
server::Result ConfigHandler::AddIOSIntegrityConfig(server::Request& request, server::ResponseWriter& writer) {
  const auto id = app_id(request);
  if (!id) return id.error();
  std::string packageName;
  if (BindJSON(request, {{"packageName", &packageName}})) return server::Fail(400, "invalid request body");
  if (auto invalid = request.Validate("IOSIntegrityConfigRequest", {{"PackageName", packageName, "required"}})) {
    return server::Fail(400, *invalid);
  }
  const auto app = findApp(request, *id);
  if (!app) return app.error();

  if (auto stored = vumoAPIService->StoreAppIntegrityConfig(request.context, *app, "", packageName, std::nullopt, "",
                                                            "", std::nullopt, "", false);
      !stored) {
    return server::Fail(500, "failed to store iOS Integrity Config: " + stored.error().text());
  }
  if (auto updated = appConfigService->UpdateIOSIntegrityConfig(request.context, app->ID); !updated) {
    return server::Fail(500, "failed to update configuration status: " + updated.error().text());
  }
  announce(*app, "ios_integrity");
  write_success(writer, "iOS Integrity Config added successfully");
  return std::nullopt;
}

// Takes a form with projectId and credentialFile, both required. All checks of the form come
// before findApp, so a bad upload costs no organisation or app lookup.
server::Result ConfigHandler::AddAndroidPushConfig(server::Request& request, server::ResponseWriter& writer) {
  const auto id = app_id(request);
  if (!id) return id.error();
  const auto form = read_form(request);
  if (!form) return form.error();
  const std::string projectID = form->Value("projectId");
  if (projectID.empty()) return server::Fail(400, "projectId is required");
  const MultipartFile* credential = form->File("credentialFile");
  if (credential == nullptr) return server::Fail(400, "failed to get credential file: " + std::string(kMissingFile));
  // The size is judged before the JSON check, which spares parsing a file that would be refused
  // anyway.
  if (auto tooLarge = over_operator_limit({projectID.size(), credential->content.size()})) return *tooLarge;
  if (!is_json_object(credential->content)) {
    return server::Fail(400, std::string("credential must be valid JSON: ") + kNotAJSONObject);
  }
  const auto app = findApp(request, *id);
  if (!app) return app.error();

  // The file's bytes are sent on as uploaded; parsing them above served only to check them.
  if (auto stored = vumoAPIService->StoreAppIntegrityConfig(request.context, *app, "", "", credential->content,
                                                            projectID, "", std::nullopt, "", false);
      !stored) {
    return server::Fail(500, "failed to store Android Push Config: " + stored.error().text());
  }
  if (auto updated = appConfigService->UpdateAndroidPushConfig(request.context, app->ID); !updated) {
    return server::Fail(500, "failed to update configuration status: " + updated.error().text());
  }
  announce(*app, "android_push");
  write_success(writer, "Android Push Config added successfully");
  return std::nullopt;
}

// Takes bundleId, p12Password and p12File, all required, and an optional production flag. As in
// the Android push setter, the whole form is checked before the app is looked up.
server::Result ConfigHandler::AddIOSPushConfig(server::Request& request, server::ResponseWriter& writer) {
  const auto id = app_id(request);
  if (!id) return id.error();
  const auto form = read_form(request);
  if (!form) return form.error();
  const std::string bundleID = form->Value("bundleId");
  if (bundleID.empty()) return server::Fail(400, "bundleId is required");
  const std::string password = form->Value("p12Password");
  if (password.empty()) return server::Fail(400, "p12Password is required");
  bool production = false;
  // A missing or empty flag means false, while an unknown word is refused instead of being read as
  // false. Sending yes gives: parsing "yes": invalid syntax.
  if (const std::string text = form->Value("production"); !text.empty()) {
    const auto parsed = parse_bool(text);
    if (!parsed) return server::Fail(400, "invalid production value: parsing " + quote(text) + ": invalid syntax");
    production = *parsed;
  }
  const MultipartFile* certificate = form->File("p12File");
  if (certificate == nullptr) {
    return server::Fail(400, "failed to get P12 certificate file: " + std::string(kMissingFile));
  }
  if (auto tooLarge = over_operator_limit({bundleID.size(), password.size(), certificate->content.size()})) {
    return *tooLarge;
  }
  const auto app = findApp(request, *id);
  if (!app) return app.error();

  if (auto stored = vumoAPIService->StoreAppIntegrityConfig(request.context, *app, "", "", std::nullopt, "", bundleID,
                                                            certificate->content, password, production);
      !stored) {
    return server::Fail(500, "failed to store iOS Push Config: " + stored.error().text());
  }
  if (auto updated = appConfigService->UpdateIOSPushConfig(request.context, app->ID); !updated) {
    return server::Fail(500, "failed to update configuration status: " + updated.error().text());
  }
  announce(*app, "ios_push");
  write_success(writer, "iOS Push Config added successfully");
  return std::nullopt;
}

// Sets any mix of the four sections in one request. Both files are optional but the "config" field
// is required, even if it is just {}. Everything goes out in a single store call and a single
// status update, so there is one point of failure for each instead of one per section.
server::Result ConfigHandler::UpdateAppConfig(server::Request& request, server::ResponseWriter& writer) {
  const auto id = app_id(request);
  if (!id) return id.error();
  const auto form = read_form(request);
  if (!form) return form.error();

  // File gives null for a file that was not sent, which is allowed here, so each pointer is tested
  // before use.
  const MultipartFile* credentialFile = form->File("androidCredentialFile");
  const MultipartFile* p12File = form->File("iosP12File");
  const std::string configText = form->Value("config");
  // The config field carries the other values sent on, so its size stands for theirs.
  if (auto tooLarge = over_operator_limit({credentialFile ? credentialFile->content.size() : 0,
                                           p12File ? p12File->content.size() : 0, configText.size()})) {
    return *tooLarge;
  }
  // Stays nullopt without a file, which lets the store call and the flags below tell "not sent"
  // from a file's contents.
  std::optional<std::string> androidCredential;
  if (credentialFile != nullptr) {
    if (!is_json_object(credentialFile->content)) {
      return server::Fail(400, std::string("Android credential must be valid JSON: ") + kNotAJSONObject);
    }
    androidCredential = credentialFile->content;
  }
  std::optional<std::string> iosP12;
  if (p12File != nullptr) iosP12 = p12File->content;

  if (configText.empty()) return server::Fail(400, "config data is required");
  const auto config = decode_app_config_request(configText);
  // The decoder's reason is passed to the client, unlike in the integrity setters, where a bad
  // body gets a fixed message.
  if (!config) return server::Fail(400, "invalid config data: " + config.error());

  const auto app = findApp(request, *id);
  if (!app) return app.error();

  if (auto stored = vumoAPIService->StoreAppIntegrityConfig(
          request.context, *app, config->androidPackageName, config->iosPackageName, androidCredential,
          config->androidProjectID, config->iosBundleID, iosP12, config->iosP12Password, config->iosProduction);
      !stored) {
    return server::Fail(500, "failed to update app configuration: " + stored.error().text());
  }
  // A section is marked only when all the parts it needs came with this request. A bundleId and
  // p12Password without the P12 file leave iosPush false, and a credential file without projectId
  // leaves androidPush false. The production flag has no say, since false is a valid choice.
  const bool androidIntegrity = !config->androidPackageName.empty();
  const bool iosIntegrity = !config->iosPackageName.empty();
  const bool androidPush = androidCredential.has_value() && !config->androidProjectID.empty();
  const bool iosPush = iosP12.has_value() && !config->iosBundleID.empty() && !config->iosP12Password.empty();
  if (auto updated = appConfigService->UpdateAppConfig(request.context, app->ID, androidIntegrity, iosIntegrity,
                                                       androidPush, iosPush);
      !updated) {
    return server::Fail(500, "failed to update configuration status: " + updated.error().text());
  }
  // One announcement covers the whole update, whichever sections it held, so the type does not
  // tell listeners what changed.
  announce(*app, "app_config");
  write_success(writer, "App configuration updated successfully");
  return std::nullopt;
}

}  // namespace zub::handlers
