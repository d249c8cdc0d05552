/*
 * Checks how LoadConfig joins a .env file, an environment lookup and built-in defaults into one
 * Config, how PathSettingRefusal judges the paths in it, and how the dotenv and login timeout
 * parsers treat good and bad text. The ConfigTest cases write .env into a temporary directory and
 * pass the environment as a map. The file must be written before Load, which reads the directory
 * at the moment it is called. The other tests hand text straight to a parser and touch no files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/config/dotenv.hpp"

namespace {

using zub::config::Config;
using zub::config::LoadConfig;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest's seed is 0 unless the tests are shuffled, so the test's name keeps two tests
    // apart and the same path comes back on the next run. A run killed before TearDown leaves that
    // directory behind, and a stale .env in it would change what Load returns.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opening the stream truncates, so a second call replaces the whole file. The stream is a
  // temporary, flushed and closed at the end of the statement, so a Load that follows sees the
  // full text.
  void WriteDotenv(const std::string& text) { std::ofstream(dir_ / ".env") << text; }

  // A load that fails marks the test as failed and yields a default Config, so the caller runs on;
  // a test that expects an error has to call LoadConfig itself.
  Config Load(std::map<std::string, std::string> environment = {}) {
    auto loaded = LoadConfig(dir_, [environment](const std::string& name) -> std::optional<std::string> {
      const auto it = environment.find(name);
      // An absent name gives no value, while a name mapped to an empty string gives that string,
      // so tests can pose unset and empty as separate cases.
      if (it == environment.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded.value_or(Config{});
  }

  // `text` with "{dir}" standing for the test's directory.
  std::string InDir(std::string text) const {
    // 5 is the length of "{dir}". With the directory /tmp/t, "{dir}/db" becomes "/tmp/t/db". The
    // search restarts from the front after a replacement, so it ends only while the directory's
    // own path holds no "{dir}".
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir_.string());
    return text;
  }

  // What PathSettingRefusal says of .env `dotenv` and `environment` ("{dir}" in either and in
  // `refusal` standing for the test's directory): `refusal`, or nothing when it is none.
  void ExpectPathRefusal(const std::string& dotenv, const std::map<std::string, std::string>& environment,
                         const std::optional<std::string>& refusal) {
    // An empty `dotenv` writes nothing, so a .env left from an earlier case would still count;
    // callers that loop over cases recreate the directory first.
    if (!dotenv.empty()) WriteDotenv(InDir(dotenv));
    std::map<std::string, std::string> given;
    for (const auto& [key, value] : environment) given[key] = InDir(value);
    const auto refused = zub::config::PathSettingRefusal(Load(given));
    if (refusal) {
      EXPECT_EQ(refused, InDir(*refusal));
    } else {
      EXPECT_EQ(refused, std::nullopt);
    }
  }

  std::filesystem::path dir_;
};

// The storage path keeps its "./" but the two paths derived from it do not: "./storage" gives
// "storage/app.db" and "storage/vumo.db".
TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  const Config config = Load();
  EXPECT_EQ(config.ServerPort, "8080");
  EXPECT_EQ(config.VumoEnvironment, "production");
  EXPECT_EQ(config.StoragePath, "./storage");
  EXPECT_EQ(config.DBPath, "storage/app.db");
  EXPECT_EQ(config.VumoStoragePath, "storage/vumo.db");
  EXPECT_EQ(config.JWTSecret, "");
  EXPECT_EQ(config.EncryptionKey, "");
  EXPECT_EQ(config.VumoAPIAuthKey, "");
  EXPECT_EQ(config.VumoRPCURL, "");
  EXPECT_EQ(config.VumoObjectStoreURL, "");
  EXPECT_EQ(config.VumoRelayURL, "");
}

TEST_F(ConfigTest, LocalNetworkEndpointsComeFromFileOrEnvironment) {
  // The relay's key is in lower case here, and the environment below holds the same setting empty,
  // which must not hide the file's value.
  WriteDotenv("ZUB_VUMO_RPC_URL=http://127.0.0.1:1/\nzub_vumo_relay_url=ws://127.0.0.1:3/\n");
  const Config config = Load({{"ZUB_VUMO_OBJECT_STORE_URL", "http://127.0.0.1:2/"}, {"ZUB_VUMO_RELAY_URL", ""}});
  EXPECT_EQ(config.VumoRPCURL, "http://127.0.0.1:1/");
  EXPECT_EQ(config.VumoObjectStoreURL, "http://127.0.0.1:2/");
  EXPECT_EQ(config.VumoRelayURL, "ws://127.0.0.1:3/");
}

TEST_F(ConfigTest, DeploymentEndpointsComeFromFileOrEnvironment) {
  EXPECT_EQ(Load().VumoProductionRPCURL, "");
  WriteDotenv("ZUB_VUMO_PRODUCTION_RPC_URL=https://rpc.example.net/\n"
              "ZUB_VUMO_SANDBOX_RELAY_URL=wss://relay.sandbox.example.net/\n");
  const Config config = Load({{"ZUB_VUMO_PRODUCTION_RELAY_URL", "wss://relay.example.net/"},
                              {"ZUB_VUMO_SANDBOX_RPC_URL", "https://rpc.sandbox.example.net/"},
                              {"ZUB_VUMO_PRODUCTION_OBJECT_STORE_URL", "https://object.example.net/"},
                              {"ZUB_VUMO_SANDBOX_OBJECT_STORE_URL", "https://object.sandbox.example.net/"}});
  EXPECT_EQ(config.VumoProductionRPCURL, "https://rpc.example.net/");
  EXPECT_EQ(config.VumoProductionObjectStoreURL, "https://object.example.net/");
  EXPECT_EQ(config.VumoProductionRelayURL, "wss://relay.example.net/");
  EXPECT_EQ(config.VumoSandboxRPCURL, "https://rpc.sandbox.example.net/");
  EXPECT_EQ(config.VumoSandboxObjectStoreURL, "https://object.sandbox.example.net/");
  EXPECT_EQ(config.VumoSandboxRelayURL, "wss://relay.sandbox.example.net/");
}

TEST_F(ConfigTest, DerivedPathsFollowTheStoragePathUnlessGiven) {
  // A folder whose name begins with "file:" keeps "./" before it: the default is a file's name,
  // never a URI.
  const std::pair<const char*, const char*> joined[] = {
      {"/srv/console", "/srv/console/"}, {"/data/", "/data/"}, {"./file:data", "./file:data/"},
      {"file:data/", "./file:data/"},   {"data/file:x", "data/file:x/"},
  };
  for (const auto& [storage, folder] : joined) {
    // A separator is added only where the folder lacks one: "/srv/console" gives
    // "/srv/console/app.db" and "/data/" gives "/data/app.db". "file:data/" gains "./" in front,
    // whereas "data/file:x" does not, because "file:" is not at its start. Paths are compared as
    // text, so another spelling of the same file would fail.
    const Config config = Load({{"ZUB_STORAGE_PATH", storage}});
    EXPECT_EQ(config.DBPath, std::string(folder) + "app.db") << storage;
    EXPECT_EQ(config.VumoStoragePath, std::string(folder) + "vumo.db") << storage;
  }
  // The "/./" would vanish if the given path were normalised, so its survival shows that the path
  // is taken as written, even with a storage path set beside it.
  const Config explicit_path = Load({{"ZUB_STORAGE_PATH", "/srv/console"}, {"ZUB_DB_PATH", "/elsewhere/./x.db"}});
  EXPECT_EQ(explicit_path.DBPath, "/elsewhere/./x.db");  // used unchanged
}

TEST_F(ConfigTest, EnvironmentBeatsFileAndEmptyEnvironmentCountsAsUnset) {
  WriteDotenv("ZUB_SERVER_PORT=9000\nzub_jwt_secret=from-file\nZUB_DB_PATH=\nLOG_LEVEL=debug\nOTHER=1\n");
  const Config file_only = Load();
  EXPECT_EQ(file_only.ServerPort, "9000");
  EXPECT_EQ(file_only.JWTSecret, "from-file");  // file keys match in any letter case
  EXPECT_EQ(file_only.DBPath, "storage/app.db");  // an empty path setting is no setting
  // The file says 9000 in both of these loads: 9100 from the environment wins over it, and an
  // empty value gives way to it.
  EXPECT_EQ(Load({{"ZUB_SERVER_PORT", "9100"}}).ServerPort, "9100");
  EXPECT_EQ(Load({{"ZUB_SERVER_PORT", ""}}).ServerPort, "9000");
}

TEST_F(ConfigTest, DevelopmentIssuerIsReadAndHasNoDefault) {
  EXPECT_EQ(Load().VumoDevelopmentIssuer, "");
  const std::string issuer = "00" + std::string(64, 'a');
  EXPECT_EQ(Load({{"ZUB_VUMO_DEVELOPMENT_ISSUER", issuer}}).VumoDevelopmentIssuer, issuer);
}

TEST_F(ConfigTest, EmptyPathSettingsFallBackToTheirDefaults) {
  WriteDotenv("ZUB_STORAGE_PATH=\nZUB_DB_PATH=\nZUB_VUMO_STORAGE_PATH=\n");
  const Config config = Load();
  EXPECT_EQ(config.StoragePath, "./storage");
  EXPECT_EQ(config.DBPath, "storage/app.db");
  EXPECT_EQ(config.VumoStoragePath, "storage/vumo.db");
  // Replaces the file above. The database's fallback follows the storage path now in force, not
  // the fixed "storage" folder.
  WriteDotenv("ZUB_STORAGE_PATH=/srv/console\nZUB_DB_PATH=\n");
  EXPECT_EQ(Load().DBPath, "/srv/console/app.db");
}

// A database or store path that names a folder is refused with a line naming the setting and
// where it is given; paths of files are accepted, also where the file or its folder is not
// there yet (the console makes the file, the run the folder). "{dir}" is the test's directory,
// the folders listed are made there first.
TEST_F(ConfigTest, PathSettingNamingAFolderIsRefused) {
  struct Case {
    const char* name;
    std::string dotenv;
    std::map<std::string, std::string> environment;
    std::vector<std::string> folders;
    std::optional<std::string> refusal;  // the line, or none when accepted
  };
  const std::string dotenv = (dir_ / ".env").string();
  // A suggested path is the refused one with a file name added: "db/" gives "db/app.db", and the
  // two slashes of "net//" shrink to one in "net/vumo.db". A trailing slash or ".." is enough for
  // a refusal although no such folder is made here; other names are refused because the folder
  // exists. The sandbox store's path is the store's with "-sandbox" added, so a folder there stops
  // a store path that is fine in itself. A refused default has no line to correct, so its message
  // offers moving the folder or setting ZUB_DB_PATH.
  const std::vector<Case> cases = {
      {"database ends in a slash", "ZUB_DB_PATH=db/\n", {}, {},
       "ZUB_DB_PATH (in " + dotenv + ") names a folder, db/: it must name the database file, such as db/app.db"},
      {"database is an existing folder", "", {{"ZUB_DB_PATH", "{dir}/db"}}, {"db"},
       "ZUB_DB_PATH (in the environment) names a folder, {dir}/db: it must name the database file, such as "
       "{dir}/db/app.db"},
      {"database ends in ..", "ZUB_DB_PATH=gone/..\n", {}, {},
       "ZUB_DB_PATH (in " + dotenv + ") names a folder, gone/..: it must name the database file, such as gone/../app.db"},
      {"store ends in slashes", "", {{"ZUB_VUMO_STORAGE_PATH", "net//"}}, {},
       "ZUB_VUMO_STORAGE_PATH (in the environment) names a folder, net//: it must name the network store's file, "
       "such as net/vumo.db"},
      {"store is an existing folder", "ZUB_VUMO_STORAGE_PATH={dir}/net.db\n", {}, {"net.db"},
       "ZUB_VUMO_STORAGE_PATH (in " + dotenv + ") names a folder, {dir}/net.db: it must name the network store's "
       "file, such as {dir}/net.db/vumo.db"},
      {"sandbox store is an existing folder", "ZUB_VUMO_STORAGE_PATH={dir}/net.db\n", {}, {"net.db-sandbox"},
       "ZUB_VUMO_STORAGE_PATH (in " + dotenv + ") is {dir}/net.db, but the sandbox network's store beside it, "
       "{dir}/net.db-sandbox, is a folder: move that folder aside, or set ZUB_VUMO_STORAGE_PATH to another file"},
      {"default database is an existing folder", "", {{"ZUB_STORAGE_PATH", "{dir}/storage"}}, {"storage/app.db"},
       "ZUB_DB_PATH (by default, in ZUB_STORAGE_PATH) names a folder, {dir}/storage/app.db: it must name the "
       "database file; move that folder aside, or set ZUB_DB_PATH to one"},
      {"files in existing folders", "", {{"ZUB_DB_PATH", "{dir}/db/app.db"}, {"ZUB_VUMO_STORAGE_PATH", "{dir}/db/net.db"}},
       {"db"}, std::nullopt},
      {"files in folders not made yet", "ZUB_DB_PATH=later/app.db\nZUB_VUMO_STORAGE_PATH=later/net.db\n", {}, {},
       std::nullopt},
      {"defaults", "", {{"ZUB_STORAGE_PATH", "{dir}/storage"}}, {"storage"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty directory, since a folder or .env from the case before could turn an
    // accepted path into a refused one. The path stays the same, so `dotenv` above remains right.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const std::string& folder : c.folders) std::filesystem::create_directories(dir_ / folder);
    ExpectPathRefusal(c.dotenv, c.environment, c.refusal);
  }
}

// A "file:" URI in either path setting is refused, naming the setting: SQLite would read it as
// a URI, with a query that can open the file read-only or in memory, beside a lock file that
// guards nothing. So is a network store (production or sandbox) that is the database's own
// file, however the two paths spell it (through symbolic links, to a file made or not),
// naming both settings and where each is given.
TEST_F(ConfigTest, PathSettingThatIsAUriOrTheDatabasesFileIsRefused) {
  struct Case {
    const char* name;
    std::string dotenv;
    std::map<std::string, std::string> environment;
    std::optional<std::string> refusal;  // the line, or none when accepted
  };
  const std::string dotenv = (dir_ / ".env").string();
  const std::vector<Case> cases = {
      {"database as a URI", "ZUB_DB_PATH=file:storage/app.db\n", {},
       "ZUB_DB_PATH (in " + dotenv + ") is a URI, file:storage/app.db: it must name the database file, such as "
       "storage/app.db"},
      {"store as a URI with a query", "", {{"ZUB_VUMO_STORAGE_PATH", "file:///srv/vumo.db?mode=memory"}},
       "ZUB_VUMO_STORAGE_PATH (in the environment) is a URI, file:///srv/vumo.db?mode=memory: it must name the "
       "network store's file, such as /srv/vumo.db"},
      {"both as URIs, the database first", "ZUB_DB_PATH=file:app.db\nZUB_VUMO_STORAGE_PATH=file:vumo.db\n", {},
       "ZUB_DB_PATH (in " + dotenv + ") is a URI, file:app.db: it must name the database file, such as app.db"},
      {"a default folder named like a URI", "", {{"ZUB_STORAGE_PATH", "./file:data"}}, std::nullopt},
      {"store names the default database", "ZUB_VUMO_STORAGE_PATH=storage/app.db\n", {},
       "ZUB_VUMO_STORAGE_PATH (in " + dotenv + ") names storage/app.db, the file of ZUB_DB_PATH (by default, in "
       "ZUB_STORAGE_PATH): the network store and the database need a file each"},
      {"database names the default store, spelt otherwise", "", {{"ZUB_DB_PATH", "./storage//vumo.db"}},
       "ZUB_VUMO_STORAGE_PATH (by default, in ZUB_STORAGE_PATH) names storage/vumo.db, the file of ZUB_DB_PATH (in "
       "the environment), ./storage//vumo.db: the network store and the database need a file each"},
      {"both set to one absolute file", "ZUB_DB_PATH={dir}/one.db\n", {{"ZUB_VUMO_STORAGE_PATH", "{dir}/one.db"}},
       "ZUB_VUMO_STORAGE_PATH (in the environment) names {dir}/one.db, the file of ZUB_DB_PATH (in " + dotenv +
       "): the network store and the database need a file each"},
      {"one file through a linked folder", "ZUB_DB_PATH={dir}/real/app.db\nZUB_VUMO_STORAGE_PATH={dir}/linked/app.db\n",
       {},
       "ZUB_VUMO_STORAGE_PATH (in " + dotenv + ") names {dir}/linked/app.db, the file of ZUB_DB_PATH (in " + dotenv +
       "), {dir}/real/app.db: the network store and the database need a file each"},
      {"store a link to the database's file not made yet",
       "ZUB_DB_PATH={dir}/real/app.db\nZUB_VUMO_STORAGE_PATH={dir}/to-app.db\n", {},
       "ZUB_VUMO_STORAGE_PATH (in " + dotenv + ") names {dir}/to-app.db, the file of ZUB_DB_PATH (in " + dotenv +
           "), {dir}/real/app.db: the network store and the database need a file each"},
      {"store a link to the database's file", "ZUB_VUMO_STORAGE_PATH={dir}/to-made.db\n",
       {{"ZUB_DB_PATH", "{dir}/real/made.db"}},
       "ZUB_VUMO_STORAGE_PATH (in " + dotenv + ") names {dir}/to-made.db, the file of ZUB_DB_PATH (in the "
       "environment), {dir}/real/made.db: the network store and the database need a file each"},
      {"database a link to the store's file not made yet", "",
       {{"ZUB_DB_PATH", "{dir}/to-app.db"}, {"ZUB_VUMO_STORAGE_PATH", "{dir}/real/app.db"}},
       "ZUB_VUMO_STORAGE_PATH (in the environment) names {dir}/real/app.db, the file of ZUB_DB_PATH (in the "
       "environment), {dir}/to-app.db: the network store and the database need a file each"},
      {"the sandbox store is the database", "ZUB_DB_PATH=storage/vumo.db-sandbox\n", {},
       "ZUB_VUMO_STORAGE_PATH (by default, in ZUB_STORAGE_PATH) is storage/vumo.db, but the sandbox network's store "
       "beside it, storage/vumo.db-sandbox, is the file of ZUB_DB_PATH (in " + dotenv +
       "): the network stores and the database need a file each"},
      {"files of their own beside each other", "ZUB_DB_PATH={dir}/real/app.db\nZUB_VUMO_STORAGE_PATH={dir}/linked/vumo.db\n",
       {}, std::nullopt},
      {"a name that merely contains file:", "ZUB_DB_PATH=storage/file:app.db\n", {}, std::nullopt},
      {"both in memory", "", {{"ZUB_DB_PATH", ":memory:"}, {"ZUB_VUMO_STORAGE_PATH", ":memory:"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The links of the case before must be gone, as creating a link over an existing name throws.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "real");
    std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "linked");
    // Nothing creates real/app.db, so this link dangles and has to be matched with its target
    // without the file being there. A relative target counts from the link's own folder; the link
    // to made.db below has an absolute target that exists.
    std::filesystem::create_symlink("real/app.db", dir_ / "to-app.db");
    std::ofstream(dir_ / "real" / "made.db") << "";
    std::filesystem::create_symlink(dir_ / "real" / "made.db", dir_ / "to-made.db");
    ExpectPathRefusal(c.dotenv, c.environment, c.refusal);
  }
}

// A line of .env for a setting read from the environment alone is reported, whatever its
// letter case or prefix, and also when the environment sets that setting: the line is ignored
// either way. A setting the console never reads (VUMO_NTP) is reported apart, so that the
// record does not say the environment sets it. Only keys count; comments and values that
// merely mention one do not.
TEST_F(ConfigTest, ReportsTheEnvironmentOnlySettingsTheFileNames) {
  using Keys = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* dotenv;  // nullptr: no file
    std::map<std::string, std::string> environment;
    Keys environment_only;
    Keys unread;
  };
  // The whole key has to match, so LOG_LEVELS is not taken for LOG_LEVEL. Names are reported in
  // upper case whatever the file writes: "Vumo_Ntp" becomes "VUMO_NTP". A key given twice appears
  // once, and a file that names ZUB_DEPLOYMENT_MODE before LOG_LEVEL still yields LOG_LEVEL first;
  // the vectors compare in order, so that order is part of the check.
  const Case cases[] = {
      {"no file", nullptr, {{"LOG_LEVEL", "debug"}}, {}, {}},
      {"none of them", "ZUB_SERVER_PORT=9000\n# LOG_LEVEL=debug\nOTHER=LOG_LEVEL\nLOG_LEVELS=debug\n", {}, {}, {}},
      {"one", "ZUB_SERVER_PORT=9000\nLOG_LEVEL=debug\n", {}, {"LOG_LEVEL"}, {}},
      {"all three, in a fixed order", "ZUB_DEPLOYMENT_MODE=development\nVUMO_NTP=skip\nLOG_LEVEL=debug\n", {},
       {"LOG_LEVEL", "ZUB_DEPLOYMENT_MODE"}, {"VUMO_NTP"}},
      {"lower and mixed case", "zub_deployment_mode=development\nVumo_Ntp=skip\n", {}, {"ZUB_DEPLOYMENT_MODE"},
       {"VUMO_NTP"}},
      {"the unread one alone, also set in the environment", "VUMO_NTP=pool.example\n", {{"VUMO_NTP", "skip"}}, {},
       {"VUMO_NTP"}},
      {"export prefix, empty value", "export LOG_LEVEL=\n", {}, {"LOG_LEVEL"}, {}},
      {"also set in the environment", "ZUB_DEPLOYMENT_MODE=development\n", {{"ZUB_DEPLOYMENT_MODE", "development"}},
       {"ZUB_DEPLOYMENT_MODE"}, {}},
      {"named twice", "log_level=debug\nLOG_LEVEL=warn\n", {}, {"LOG_LEVEL"}, {}},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file, so that a case without one works wherever it stands in the
    // table. Removing a file that is not there is no error.
    std::filesystem::remove(dir_ / ".env");
    if (c.dotenv != nullptr) WriteDotenv(c.dotenv);
    const Config loaded = Load(c.environment);
    EXPECT_EQ(loaded.IgnoredDotenvSettings, c.environment_only) << c.name;
    EXPECT_EQ(loaded.UnreadDotenvSettings, c.unread) << c.name;
  }
}

TEST_F(ConfigTest, UnreadableOrMalformedFileIsAnError) {
  WriteDotenv("ZUB_SERVER_PORT=9000\nthis line has no equals sign\n");
  // Calls LoadConfig directly because Load would count the expected failure as a failed test.
  auto loaded = LoadConfig(dir_, [](const std::string&) { return std::nullopt; });
  ASSERT_FALSE(loaded.has_value());
  // Lines count from 1, and the good first line does not rescue the bad second one. Only this
  // fragment is checked, so the rest of the message may change.
  EXPECT_NE(loaded.error().find("line 2"), std::string::npos) << loaded.error();

  std::filesystem::remove(dir_ / ".env");
  // A directory named .env exists but cannot be read as a file. That must be an error, unlike an
  // absent .env, which leaves the defaults in place. The file has to be removed first, since both
  // need the same name.
  std::filesystem::create_directory(dir_ / ".env");
  EXPECT_FALSE(LoadConfig(dir_, [](const std::string&) { return std::nullopt; }).has_value());
}

TEST(LoginTimeoutSettingTest, WholeSecondsFromOneToAnHour) {
  using std::chrono::seconds;
  const std::string refused = "ZUB_LOGIN_TIMEOUT must be a whole number of seconds from 1 to 3600";
  // A good result wraps an optional: empty text succeeds with no value, so "not given" differs
  // from "refused", and "120" succeeds with 120 seconds. Both ends of the range, 1 and 3600, are
  // accepted.
  const std::vector<std::pair<std::string, std::optional<seconds>>> accepted = {
      {"", std::nullopt}, {"1", seconds(1)}, {"120", seconds(120)}, {"3600", seconds(3600)}};
  for (const auto& [text, value] : accepted) {
    const auto read = zub::config::LoginTimeoutSetting(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, value) << text;
  }
  // Past an hour, up to values whose milliseconds overflow the clock, and everything not a count.
  for (const char* text : {"0", "3601", "9223372036854775", "99999999999999999999", "-5", "+5", "12s", " 12", "1.5", "ten"}) {
    // 0 and 3601 lie just outside the range. 99999999999999999999 exceeds even an unsigned 64-bit
    // integer, so the conversion must notice the overflow rather than wrap. "+5" and " 12" are
    // refused although common number parsers such as strtol accept a sign or a leading space.
    const auto read = zub::config::LoginTimeoutSetting(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), refused) << text;
  }
}

TEST(DotenvTest, AcceptedSyntax) {
  // Without quotes, " #" starts a comment and the spaces around the value go, so B is "spaced
  // value". In double quotes "#" is plain text, a backslash and n become a newline, and the value
  // may run over a line end, as E does. Single quotes keep "$literal" as it stands. The first "="
  // ends the key, so F is "a=b", and its carriage return is dropped.
  const auto parsed = zub::config::ParseDotenv(
      "# comment\n"
      "export A=1\n"
      "B = spaced value # trailing comment\n"
      "C=\"quoted # not a comment\\nsecond\"\n"
      "D='single $literal'\n"
      "E=\"multi\nline\"\n"
      "F=a=b\r\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const std::map<std::string, std::string> expected = {{"A", "1"},
                                                       {"B", "spaced value"},
                                                       {"C", "quoted # not a comment\nsecond"},
                                                       {"D", "single $literal"},
                                                       {"E", "multi\nline"},
                                                       {"F", "a=b"}};
  EXPECT_EQ(*parsed, expected);
}

// A file saved with a UTF-8 byte-order mark reads as the same file without it; only a leading
// one is skipped, and the lines are counted as the editor shows them.
TEST(DotenvTest, LeadingByteOrderMark) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> values;
  };
  // The literals are split after the mark because a hex escape takes in the hex digits that follow
  // it, and the "e" of "export" is one. A file holding the mark alone parses as one with no
  // settings, and the last text shows that a final newline is not needed.
  for (const Case& c : {Case{"\xEF\xBB\xBF" "ZUB_STORAGE_PATH=data\n", {{"ZUB_STORAGE_PATH", "data"}}},
                        Case{"\xEF\xBB\xBF" "# comment\r\nA=1\r\n", {{"A", "1"}}},
                        Case{"\xEF\xBB\xBF", {}},
                        Case{"\xEF\xBB\xBF" "export A='1'", {{"A", "1"}}}}) {
    const auto parsed = zub::config::ParseDotenv(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.values);
  }
  const auto second = zub::config::ParseDotenv("\xEF\xBB\xBF" "# comment\n\xEF\xBB\xBF" "A=1\n");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "dotenv: line 2: invalid key");
  const auto after = zub::config::ParseDotenv("\xEF\xBB\xBF" "\nBAD KEY=1\n");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "dotenv: line 2: invalid key");
}

// The run command appends a fresh secret after a line that gives it empty (in any letter case):
// the console must take the appended one.
TEST(DotenvTest, LastLineOfAKeyWins) {
  // Keys that differ only in letter case are one key, so the empty lower-case line and the later
  // ZUB_JWT_SECRET line give a single entry, "fresh".
  const auto parsed = zub::config::ParseDotenv("zub_jwt_secret=\nZUB_ENCRYPTION_KEY=\nZUB_JWT_SECRET=fresh\n"
                                               "ZUB_ENCRYPTION_KEY=key\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The extra parentheses keep the commas in the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(*parsed, (std::map<std::string, std::string>{{"ZUB_ENCRYPTION_KEY", "key"}, {"ZUB_JWT_SECRET", "fresh"}}));
}

TEST(DotenvTest, RejectedSyntax) {
  // In order, the texts lack an equals sign, lack a key, leave a quote open, have text after the
  // closing quote, and put a space inside the key. Spaces around the equals sign are no error, as
  // AcceptedSyntax shows.
  for (const char* text : {"NOEQUALS\n", "=value\n", "A=\"unterminated\n", "A=\"x\" junk\n", "BAD KEY=1\n"}) {
    EXPECT_FALSE(zub::config::ParseDotenv(text).has_value()) << text;
  }
}

}  // namespace
