// Prints the settings scripts/run.sh acts on, resolved as the console resolves them at start-up
// (./.env and the process environment, through the same loader), so that the run looks for the
// console's stores, creates its storage and hands out its keys where the console will use them;
// and tells the run what start-up would stop on, so that the run stops first, before it has
// emptied a log or started the local network for a console that cannot start.
//
//   vumo_console_settings                 the fields below, each ended by a NUL byte (a path may
//                                         hold spaces, quotes, '#' or line breaks)
//   vumo_console_settings --operator-key  the value of ZUB_VUMO_API_AUTH_KEY, as it is, into a
//                                         file or a pipe only (never onto a terminal)
//   vumo_console_settings --lock-files    nothing: only whether start-up would stop on the lock
//                                         files of the database and the network stores, as they
//                                         are now
//
// The run asks with --lock-files twice: once it holds the storage, before the long build, and
// again once the build is done, right before it makes or writes anything, as a console started
// by hand meanwhile holds the database by then. Not with the settings: a storage another run
// holds is told as that run's, and its console holds the database too.
//
// Fields: the database (ZUB_DB_PATH), the production network store (ZUB_VUMO_STORAGE_PATH; the
// sandbox's is beside it with "-sandbox"), the storage directory (ZUB_STORAGE_PATH, normalised
// as the default paths are joined from it), the listen port that the environment or .env gives
// (empty when neither does: the run chooses its own), the SHA-256 of ZUB_ENCRYPTION_KEY in hex,
// then "1" for each of ZUB_JWT_SECRET and ZUB_VUMO_API_AUTH_KEY; a secret not given is empty.
// The digest tells which key the console opens its stores with without showing the key, a
// base64 text of 32 random bytes.
//
// The statuses the run tells apart are its own, never 1: a sanitizer that finds a fault exits
// with 1 (or 66), and a fault in this program must not pass for a verdict on the settings.
//   3  the loader refuses .env: its error (naming the line) on standard error
//   4  a setting the console refuses: its line on standard error, naming the setting, what is
//      wrong and how to set it (a ZUB_ENCRYPTION_KEY it cannot use, never the key itself; a
//      database or network store path that names a folder or is a "file:" URI; a network store,
//      or the sandbox's beside it, that is the database's file, naming both settings); with
//      --lock-files also the console's own line for a lock file of the database or a store
//      that start-up would stop on: one no holder can use (a link, a directory, a file with a
//      second name), or one that another process holds (its pid named while that runs)
//   2  usage; 1 any other failure
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/config/dotenv.hpp"
#include "internal/database/ownership.hpp"
#include "internal/services/encryption/encryption_service.hpp"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kRefusedDotenv = 3;
constexpr int kRefusedSetting = 4;

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "vumo_console_settings: %s\n", message.c_str());
  return status;
}

std::optional<std::string> sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

// Whether the environment or ./.env gives `key` a value. The loader fills in its default where
// neither does, and for the listen port the run has a default of its own. Called once the
// loader has accepted .env, so the file parses.
std::expected<bool, std::string> given(const std::string& key) {
  if (const auto value = zub::config::ProcessEnvironment(key); value && !value->empty()) return true;
  std::error_code error;
  if (!std::filesystem::exists(".env", error)) return false;
  std::ifstream in(".env", std::ios::binary);
  std::ostringstream content;
  if (in.is_open()) content << in.rdbuf();
  if (!in.is_open() || in.bad()) return std::unexpected(std::string("read ./.env: cannot be read"));
  auto values = zub::config::ParseDotenv(content.str());
  if (!values) return std::unexpected(values.error());
  const auto it = values->find(key);
  return it != values->end() && !it->second.empty();
}

// Why the console would refuse `key` at start-up, decided by the decoding it uses itself; none
// when it would take it. Without this the run would write the other secrets, make the storage
// and start the local network for a console that then stops on its first step. The key itself
// is never part of the text.
std::optional<std::string> key_refusal(const std::string& key) {
  const auto service = zub::encryption::EncryptionService::FromBase64Key(key);
  if (service) return std::nullopt;
  const auto from_environment = zub::config::ProcessEnvironment("ZUB_ENCRYPTION_KEY");
  const bool in_environment = from_environment && !from_environment->empty();
  std::string text = "ZUB_ENCRYPTION_KEY (in " + std::string(in_environment ? "the environment" : "./.env") +
                     ") cannot be used: the console refuses it with \"" + service.error() +
                     "\". It must be 32 random bytes in standard base64 with padding (44 characters, \"+\" and "
                     "\"/\", ending in \"=\"); make one with `openssl rand -base64 32`";
  // "KEY= # later" in .env gives the value "# later": only " #" after a value starts a comment.
  if (!in_environment && key.starts_with('#')) text += " (a '#' that begins a value is part of it, not a comment)";
  return text;
}

// The line start-up would stop with over the lock files of the database and both network stores;
// the sandbox's store is beside the production one, as the console opens it.
std::optional<std::string> lock_file_refusal(const zub::config::Config& config) {
  return zub::database::OwnershipRefusal(config.DBPath, {config.VumoStoragePath, config.VumoStoragePath + "-sandbox"});
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool operator_key = arguments.size() == 1 && arguments[0] == "--operator-key";
  const bool lock_files = arguments.size() == 1 && arguments[0] == "--lock-files";
  if (!arguments.empty() && !operator_key && !lock_files) {
    return fail(kUsage, "usage: vumo_console_settings [--operator-key | --lock-files]");
  }

  const auto loaded = zub::config::LoadConfig();
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return kRefusedDotenv;
  }
  const zub::config::Config& config = *loaded;

  std::string out;
  if (operator_key) {
    // For a file or a pipe: a key shown on a terminal is a key given away.
    if (::isatty(STDOUT_FILENO)) return fail(kUsage, "--operator-key prints a secret: send it to a file or a pipe");
    if (config.VumoAPIAuthKey.empty()) return fail(kFailed, "ZUB_VUMO_API_AUTH_KEY is not set");
    out = config.VumoAPIAuthKey;
  } else if (lock_files) {
    // A path that names a folder would be looked at as "<folder>/.lock".
    const auto refused = zub::config::PathSettingRefusal(config);
    if (const auto line = refused ? refused : lock_file_refusal(config)) {
      std::fprintf(stderr, "%s\n", line->c_str());
      return kRefusedSetting;
    }
  } else {
    // "./data/" and "gone/../data" name the directory the defaults put "data/app.db" in; a
    // directory made by its literal name could differ ("gone" made on the way, or a link).
    std::filesystem::path storage = std::filesystem::path(config.StoragePath).lexically_normal();
    if (!storage.has_filename() && storage.has_relative_path()) storage = storage.parent_path();
    if (const auto refused = zub::config::PathSettingRefusal(config)) {
      std::fprintf(stderr, "%s\n", refused->c_str());
      return kRefusedSetting;
    }
    const auto port_given = given("ZUB_SERVER_PORT");
    if (!port_given) return fail(kRefusedDotenv, port_given.error());
    std::string key_digest;
    if (!config.EncryptionKey.empty()) {
      if (const auto refused = key_refusal(config.EncryptionKey)) {
        std::fprintf(stderr, "%s\n", refused->c_str());
        return kRefusedSetting;
      }
      const auto digest = sha256_hex(config.EncryptionKey);
      if (!digest) return fail(kFailed, "SHA-256 is not available");
      key_digest = *digest;
    }
    for (const std::string& field :
         {config.DBPath, config.VumoStoragePath, storage.string(), *port_given ? config.ServerPort : std::string(),
          key_digest, std::string(config.JWTSecret.empty() ? "" : "1"),
          std::string(config.VumoAPIAuthKey.empty() ? "" : "1")}) {
      out += field;
      out.push_back('\0');
    }
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return fail(kFailed, "cannot write the settings");
  }
  return 0;
}
