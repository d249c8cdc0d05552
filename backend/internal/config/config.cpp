#include "internal/config/config.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/config/dotenv.hpp"
#include "lock_file.hpp"

namespace zub::config {

namespace {

// Joins like a path cleaner: "./storage" + "app.db" gives "storage/app.db". A folder's name
// beginning with "file:" keeps "./" before it ("./file:data/app.db"): the engine would read the
// name as a URI, and a default is always a file's name.
std::string join_clean(const std::string& directory, const char* file) {
  std::string joined = (std::filesystem::path(directory) / file).lexically_normal().string();
  if (joined.empty()) return file;
  return joined.starts_with("file:") ? "./" + joined : joined;
}

// What a "file:" URI setting most likely meant: the path without the scheme, an empty
// authority ("file:///x", "file://localhost/x") or the query and fragment; `fallback` when
// nothing is left.
std::string file_of_uri(const std::string& uri, const char* fallback) {
  std::string path = uri.substr(5);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.starts_with("//")) {
    const auto slash = path.find('/', 2);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  return path.empty() ? std::string(fallback) : path;
}

// Whether two paths, relative ones from the working directory, name one file: the same file
// reached through their symbolic links (see LockPathOf), a link to a file not made yet too, once
// made absolute and cleaned; or two names of one existing file. ":memory:" is no file.
bool same_file(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a == ":memory:" || b == ":memory:") return false;
  const auto resolved = [](const std::string& path) {
    const std::string reached = vumo::core::lockfile::reached_file(path);
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(reached, error);
    return (error ? std::filesystem::path(reached) : absolute).lexically_normal();
  };
  if (resolved(a) == resolved(b)) return true;
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<Config, std::string> LoadConfig(const std::filesystem::path& directory, const EnvironmentLookup& lookup) {
  const std::map<std::string, std::string> defaults = {
      {"ZUB_STORAGE_PATH", "./storage"}, {"ZUB_SERVER_PORT", "8080"}, {"ZUB_VUMO_ENVIRONMENT", "production"},
      {"ZUB_VUMO_API_HOST", "admin.vumo.network"},
      // Placeholder host (".invalid" never resolves): each deployment sets its download site.
      {"ZUB_UPDATE_HOST", "https://downloads.invalid"}};

  std::map<std::string, std::string> file_values;
  const std::filesystem::path file = directory / ".env";
  std::error_code status_error;
  const auto status = std::filesystem::status(file, status_error);
  if (std::filesystem::exists(status)) {
    if (std::filesystem::is_directory(status)) return std::unexpected("read " + file.string() + ": is a directory");
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("open " + file.string() + ": " + (errno ? std::strerror(errno) : "cannot be opened"));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::unexpected("read " + file.string() + ": cannot be read");
    auto parsed = ParseDotenv(content.str());
    if (!parsed) return std::unexpected(parsed.error());
    file_values = std::move(*parsed);
  } else if (status_error && status_error != std::errc::no_such_file_or_directory) {
    return std::unexpected("stat " + file.string() + ": " + status_error.message());
  }

  // A key "has a value" when the environment, the file (even an empty value) or a default gives one.
  std::string origin;  // of the last key resolved
  auto resolve = [&](const std::string& key, bool& has_value) -> std::string {
    has_value = true;
    origin = "the environment";
    if (auto value = lookup(key); value && !value->empty()) return *value;
    origin = file.string();
    if (auto it = file_values.find(key); it != file_values.end()) return it->second;
    origin.clear();
    if (auto it = defaults.find(key); it != defaults.end()) return it->second;
    has_value = false;
    return {};
  };

  // An empty path setting would hand SQLite an empty file name, which it takes as a private
  // temporary database that vanishes at exit with every record: empty means "not set".
  auto resolve_path = [&](const std::string& key, bool& has_value) -> std::string {
    std::string value = resolve(key, has_value);
    if (!value.empty()) return value;
    has_value = false;
    const auto it = defaults.find(key);
    return it == defaults.end() ? std::string() : it->second;
  };

  Config config;
  bool has = false;
  bool has_db_path = false;
  bool has_vumo_storage_path = false;
  config.StoragePath = resolve_path("ZUB_STORAGE_PATH", has);
  config.JWTSecret = resolve("ZUB_JWT_SECRET", has);
  config.EncryptionKey = resolve("ZUB_ENCRYPTION_KEY", has);
  config.DBPath = resolve_path("ZUB_DB_PATH", has_db_path);
  config.DBPathOrigin = has_db_path ? origin : std::string();
  config.ServerPort = resolve("ZUB_SERVER_PORT", has);
  config.VumoStoragePath = resolve_path("ZUB_VUMO_STORAGE_PATH", has_vumo_storage_path);
  config.VumoStoragePathOrigin = has_vumo_storage_path ? origin : std::string();
  config.VumoEnvironment = resolve("ZUB_VUMO_ENVIRONMENT", has);
  config.VumoAPIAuthKey = resolve("ZUB_VUMO_API_AUTH_KEY", has);
  config.VumoRPCURL = resolve("ZUB_VUMO_RPC_URL", has);
  config.VumoObjectStoreURL = resolve("ZUB_VUMO_OBJECT_STORE_URL", has);
  config.VumoRelayURL = resolve("ZUB_VUMO_RELAY_URL", has);
  config.VumoProductionRPCURL = resolve("ZUB_VUMO_PRODUCTION_RPC_URL", has);
  config.VumoProductionObjectStoreURL = resolve("ZUB_VUMO_PRODUCTION_OBJECT_STORE_URL", has);
  config.VumoProductionRelayURL = resolve("ZUB_VUMO_PRODUCTION_RELAY_URL", has);
  config.VumoSandboxRPCURL = resolve("ZUB_VUMO_SANDBOX_RPC_URL", has);
  config.VumoSandboxObjectStoreURL = resolve("ZUB_VUMO_SANDBOX_OBJECT_STORE_URL", has);
  config.VumoSandboxRelayURL = resolve("ZUB_VUMO_SANDBOX_RELAY_URL", has);
  config.VumoAPIHost = resolve("ZUB_VUMO_API_HOST", has);
  config.VumoAPICAFile = resolve("ZUB_VUMO_API_CA_FILE", has);
  config.UpdateHost = resolve("ZUB_UPDATE_HOST", has);
  config.ServerThreads = resolve("ZUB_SERVER_THREADS", has);
  config.MaxConnections = resolve("ZUB_MAX_CONNECTIONS", has);
  config.MaxPendingLogins = resolve("ZUB_MAX_PENDING_LOGINS", has);
  config.LoginTimeout = resolve("ZUB_LOGIN_TIMEOUT", has);
  config.VumoDevelopmentIssuer = resolve("ZUB_VUMO_DEVELOPMENT_ISSUER", has);
  if (!has_db_path) config.DBPath = join_clean(config.StoragePath, "app.db");
  if (!has_vumo_storage_path) config.VumoStoragePath = join_clean(config.StoragePath, "vumo.db");
  for (const std::string_view key : kEnvironmentOnlySettings) {
    if (file_values.contains(std::string(key))) config.IgnoredDotenvSettings.emplace_back(key);
  }
  for (const std::string_view key : kUnreadSettings) {
    if (file_values.contains(std::string(key))) config.UnreadDotenvSettings.emplace_back(key);
  }
  return config;
}

std::optional<std::string> PathSettingRefusal(const Config& config) {
  const auto given = [](const std::string& origin) {
    return origin.empty() ? std::string("by default, in ZUB_STORAGE_PATH") : "in " + origin;
  };
  // A name that ends in "/", "." or ".." is a folder's however the file system stands.
  const auto names_folder = [](const std::string& path) {
    const std::filesystem::path name = std::filesystem::path(path).filename();
    std::error_code error;
    return name.empty() || name == "." || name == ".." || std::filesystem::is_directory(path, error);
  };
  // The same folder with the default file name in it, as the fix to suggest.
  const auto file_in = [](std::string folder, const char* file) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + (folder.back() == '/' ? "" : "/") + file;
  };
  const struct {
    const char* setting;
    const std::string& path;
    const std::string& origin;
    const char* what;
    const char* file;
  } paths[] = {{"ZUB_DB_PATH", config.DBPath, config.DBPathOrigin, "the database file", "app.db"},
               {"ZUB_VUMO_STORAGE_PATH", config.VumoStoragePath, config.VumoStoragePathOrigin,
                "the network store's file", "vumo.db"}};
  for (const auto& path : paths) {
    // The engine reads a name beginning with "file:" as a URI: its query could open the file
    // read-only or in memory, and the lock file beside the name would guard nothing. Only a
    // setting given so is one: a default keeps "./" before such a folder (see join_clean).
    if (path.path.starts_with("file:")) {
      return std::string(path.setting) + " (" + given(path.origin) + ") is a URI, " + path.path + ": it must name " +
             path.what + ", such as " + file_of_uri(path.path, path.file);
    }
    if (path.path.empty() || !names_folder(path.path)) continue;
    std::string line = std::string(path.setting) + " (" + given(path.origin) + ") names a folder, " + path.path +
                       ": it must name " + path.what;
    // A default that meets a folder is fixed by moving the folder, not by a file in it.
    if (path.origin.empty()) return line + "; move that folder aside, or set " + path.setting + " to one";
    return line + ", such as " + file_in(path.path, path.file);
  }
  // The sandbox network's store is opened beside the production one.
  const std::string sandbox = config.VumoStoragePath + "-sandbox";
  if (std::error_code error; std::filesystem::is_directory(sandbox, error)) {
    return "ZUB_VUMO_STORAGE_PATH (" + given(config.VumoStoragePathOrigin) + ") is " + config.VumoStoragePath +
           ", but the sandbox network's store beside it, " + sandbox +
           ", is a folder: move that folder aside, or set ZUB_VUMO_STORAGE_PATH to another file";
  }
  // One file as database and store would be written by two engines under two keys, and its lock
  // file taken by the console and then refused to the network account as held by another.
  if (same_file(config.VumoStoragePath, config.DBPath)) {
    return "ZUB_VUMO_STORAGE_PATH (" + given(config.VumoStoragePathOrigin) + ") names " + config.VumoStoragePath +
           ", the file of ZUB_DB_PATH (" + given(config.DBPathOrigin) + ")" +
           (config.VumoStoragePath == config.DBPath ? "" : ", " + config.DBPath) +
           ": the network store and the database need a file each";
  }
  if (same_file(sandbox, config.DBPath)) {
    return "ZUB_VUMO_STORAGE_PATH (" + given(config.VumoStoragePathOrigin) + ") is " + config.VumoStoragePath +
           ", but the sandbox network's store beside it, " + sandbox + ", is the file of ZUB_DB_PATH (" +
           given(config.DBPathOrigin) + ")" + (sandbox == config.DBPath ? "" : ", " + config.DBPath) +
           ": the network stores and the database need a file each";
  }
  return std::nullopt;
}

std::expected<std::optional<std::chrono::seconds>, std::string> LoginTimeoutSetting(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc{} || end != text.data() + text.size() || seconds < 1 || seconds > kMaxLoginTimeout.count()) {
    return std::unexpected("ZUB_LOGIN_TIMEOUT must be a whole number of seconds from 1 to " +
                           std::to_string(kMaxLoginTimeout.count()));
  }
  return std::chrono::seconds(seconds);
}

}  // namespace zub::config
