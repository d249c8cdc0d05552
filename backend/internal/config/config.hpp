#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::config {

// Settings read from the process environment alone, each where it is used: the log level and
// the deployment mode that narrows the admitted origins. A line for one of them in .env has no
// effect, so the loader reports it: an operator who wrote one would otherwise believe it in
// force.
inline constexpr std::string_view kEnvironmentOnlySettings[] = {"LOG_LEVEL", "ZUB_DEPLOYMENT_MODE"};

// Settings of the SDK's other programs that the console never reads, from .env or from the
// environment: it never starts the network clock, whose server VUMO_NTP names. Reported like
// the ones above, but not as read from the environment.
inline constexpr std::string_view kUnreadSettings[] = {"VUMO_NTP"};

// The console's settings, loaded once at start-up and never changed afterwards.
struct Config {
  std::string StoragePath;
  std::string JWTSecret;
  std::string EncryptionKey;
  std::string DBPath;
  std::string ServerPort;
  std::string VumoStoragePath;
  std::string VumoEnvironment;
  std::string VumoAPIAuthKey;
  // Where the loopback environments ("test", "develop", "development") reach the local
  // network: rpc service, object store and message relay URLs. Empty means the fixed local
  // ports (http://127.0.0.1:8080/, http://127.0.0.1:8090/, ws://127.0.0.1:9000/); other
  // environments ignore them.
  std::string VumoRPCURL;
  std::string VumoObjectStoreURL;
  std::string VumoRelayURL;
  // Where this deployment's "production" environment reaches the network: the rpc service,
  // object store and message relay URLs of the production account's network and of the
  // sandbox account's network. Empty means the value the console was built with; other
  // environments ignore them.
  std::string VumoProductionRPCURL;
  std::string VumoProductionObjectStoreURL;
  std::string VumoProductionRelayURL;
  std::string VumoSandboxRPCURL;
  std::string VumoSandboxObjectStoreURL;
  std::string VumoSandboxRelayURL;
  // Host (optionally ":port", else 443) of the operator admin service for production
  // applications on the production network; the other endpoints derive from it.
  std::string VumoAPIHost;
  // PEM file of the roots that verify the operator admin service's certificate; empty means
  // the system's roots (a local stand-in brings its own authority).
  std::string VumoAPICAFile;
  // Base URL of the download site holding the changelog feed and release archives.
  std::string UpdateHost;
  // Threads serving connections (empty: one per hardware thread) and connections held at once
  // (empty: what the descriptor limit allows); whole numbers when set.
  std::string ServerThreads;
  std::string MaxConnections;
  // Logins waiting for their scan at once (empty: 1000), and how long each waits, in whole
  // seconds (empty: 120); whole numbers from 1 when set.
  std::string MaxPendingLogins;
  std::string LoginTimeout;
  // The devnet's development credential issuer (66 hexadecimal characters, as `vumo_devnet`
  // prints it): the one issuer a login trusts in the development environments ("test",
  // "develop", "development"). Other environments keep the network's built-in issuers.
  std::string VumoDevelopmentIssuer;
  // The environment-only settings that .env names (in any letter case), upper-cased and in
  // the order of kEnvironmentOnlySettings; their lines are ignored, even where the environment
  // leaves the setting unset.
  std::vector<std::string> IgnoredDotenvSettings;
  // The same for the settings of kUnreadSettings.
  std::vector<std::string> UnreadDotenvSettings;
  // Where DBPath and VumoStoragePath come from, for the lines that refuse them: "the
  // environment", the .env file's path, or empty for the default joined from StoragePath.
  std::string DBPathOrigin;
  std::string VumoStoragePathOrigin;
};

// The longest login timeout: a login's limit is added to clock times, which a larger one
// would overflow.
inline constexpr std::chrono::seconds kMaxLoginTimeout{3600};

// `LoginTimeout` as a duration: none when empty (the login service's own limit); for anything
// but whole seconds from 1 to kMaxLoginTimeout, the text that refuses the setting.
std::expected<std::optional<std::chrono::seconds>, std::string> LoginTimeoutSetting(const std::string& text);

// Why the console cannot open its database or network stores where the settings put them: a
// path that names a folder (ends in "/", or is an existing directory; for the store, the
// sandbox's file beside it too), or a "file:" URI, which SQLite would read as a URI and not
// as a file's name; or a store (production or sandbox) that is the database's own file, also
// through symbolic links and before it is made. SQLite
// would otherwise end the start-up with an I/O error that names neither the setting nor the
// fix, or open a file the lock files beside the names do not guard. The line names the
// settings and where each is given; none when the paths name files of their own, whether or
// not their folders exist yet. Relative paths are taken from the working directory, as the
// console opens them; ":memory:" is taken as it is.
std::optional<std::string> PathSettingRefusal(const Config& config);

// Reads one environment variable; absent and empty are the same to the loader.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

// Reads `directory`/.env when present, then resolves every key: a non-empty environment
// variable, else the file's value, else the default. The error text is the reader's.
std::expected<Config, std::string> LoadConfig(const std::filesystem::path& directory = ".",
                                              const EnvironmentLookup& lookup = ProcessEnvironment);

}  // namespace zub::config
