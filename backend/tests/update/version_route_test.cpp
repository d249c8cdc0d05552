/*
 * Drives the version route from end to end over real sockets. A request goes from the test client
 * to the console's router, on to the version handler and its `UpdateChecker`, which fetches the
 * changelog from a local feed server, and the JSON answer comes back the same way. The tests
 * compare that answer, the number of feed requests and the captured log. They cover release
 * choice, caching, a stalled or oversized feed and an unconfigured host, and the last one checks
 * the configured default host. The logger is shared by the process, so a capture has to outlive
 * the console that logs into it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../api/test_client.hpp"
#include "feed_server.hpp"
#include "internal/api/handlers/version_handler.hpp"
#include "internal/api/router.hpp"
#include "internal/config/config.hpp"
#include "internal/logging/logging.hpp"
#include "internal/update/update_checker.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using namespace std::chrono_literals;
using feed_server::FeedServer;
using feed_server::Reply;
using zub::update::UpdateChecker;
using zub::update::UpdateCheckerOptions;

// Routes the process-wide logger into a temporary file for the life of the test.
class LogCapture {
 public:
  // The Debug level lets the warnings and information lines that the tests look for through as
  // well as errors.
  LogCapture() : file_(std::tmpfile()) {
    zub::logging::SetDefault(std::make_shared<const zub::logging::Logger>(file_, zub::logging::Level::Debug));
  }
  ~LogCapture() {
    // The logger is replaced before the file is closed, so that later log calls do not write to a
    // closed stream.
    zub::logging::SetDefault(nullptr);
    std::fclose(file_);
  }
  std::string Text() const {
    // The same stream is written and read. C requires a flush or a reposition between the two, and
    // the flush also pushes out buffered lines before reading starts.
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) text.append(buffer, n);
    // Back to the end, so that lines logged after this call are added behind the old ones and a
    // later call returns both.
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE* file_;
};

// The console's router with only the version handler, on an ephemeral 127.0.0.1 port.
class Console {
 public:
  Console(std::shared_ptr<UpdateChecker> checker, const std::string& version, const std::string& revision) {
    zub::api::RouterHandlers handlers;
    handlers.versionHandler = std::make_shared<zub::handlers::VersionHandler>(std::move(checker), version, revision);
    router_ = zub::api::NewRouter(std::move(handlers), "version-test-secret-0123456789");
    router_->SetupRoutes();
    // Port "0" asks the system for a free port, so the real number can be read only after Listen
    // has succeeded. A returned value is the error text.
    if (auto error = router_->Listen("127.0.0.1", "0")) throw std::runtime_error(*error);
    port = router_->Port();
    serving_ = std::thread([this] { router_->Serve(); });
  }
  ~Console() {
    // Stop has to come before join, because the thread ends only when Serve returns.
    router_->Stop();
    serving_.join();
  }
  test_client::Response Get(const std::string& target) const { return test_client::request(port, "GET", target); }

  std::uint16_t port = 0;

 private:
  std::unique_ptr<zub::api::Router> router_;
  std::thread serving_;
};

// With the default cache time of zero a new fetch is made for each check; tests about caching or
// timeouts pass their own values.
std::shared_ptr<UpdateChecker> checker(const std::string& host, const std::string& version,
                                       std::chrono::milliseconds cacheFor = 0ms,
                                       std::chrono::milliseconds timeout = 2000ms) {
  UpdateCheckerOptions options;
  options.host = host;
  options.currentVersion = version;
  options.cacheFor = cacheFor;
  options.limits.timeout = timeout;
  return std::make_shared<UpdateChecker>(options);
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again and the loop ends.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Leaves {host} in place for `replace_all`, since the feed's port is known only at run time. For
// "v1.4.0" the first link ends in "ostrel-v1.4.0-darwin-amd64.tar.gz". The platforms must stay in
// this order, because bodies are compared as exact text.
std::string links(const std::string& key) {
  return R"("download_urls":{"darwin-amd64":"{host}/ostrel/ostrel-)" + key +
         R"(-darwin-amd64.tar.gz","darwin-arm64":"{host}/ostrel/ostrel-)" + key +
         R"(-darwin-arm64.tar.gz","linux-amd64":"{host}/ostrel/ostrel-)" + key + R"(-linux-amd64.tar.gz"})";
}

// The newest release stands between two older ones, so taking the first or last entry would fail.
// The angle brackets, ampersand and quotes in the notes test the escaping of the answer.
const std::string kFeed = R"({
  "1.3.9": {"changes": {"features": ["older"]}},
  "v1.4.0": {"changes": {"features": ["Faster <sync> & search", "Dark mode"], "bugfixes": ["Fixed \"login\" loop"]}},
  "1.2.0": {"changes": {}}
})";

TEST(VersionRoute, AnswersVersionRevisionAndTheNewestRelease) {
  struct Case {
    const char* name;
    std::string current;
    Reply reply;
    bool unreachable;
    std::string body;                 // exact; {host} stands for the feed's base URL
    std::vector<std::string> logged;  // fragments of the log, in no order
  };
  // Holds only for a running version of 1.4.0; rows with another version spell out their own body.
  const std::string none = R"({"version":"1.4.0","revision":"r7","new_version_info":null})"
                           "\n";
  const std::vector<Case> cases = {
      {"update available, key used as written",
       "1.3.9",
       {200, kFeed},
       false,
       R"({"version":"1.3.9","revision":"r7","new_version_info":{"version":"v1.4.0","details":"### Features\n* Faster \u003csync\u003e \u0026 search\n* Dark mode\n\n### Bugfixes\n* Fixed \"login\" loop",)" +
           links("v1.4.0") + "}}\n",
       {R"(level=INFO msg="New version available" current=1.3.9 latest=v1.4.0)"}},
      {"newest equals the running version", "1.4.0", {200, kFeed}, false, none, {}},
      {"all published versions older", "2.0.0", {200, kFeed}, false,
       R"({"version":"2.0.0","revision":"r7","new_version_info":null})"
       "\n",
       {}},
      {"dev build is offered the newest whatever its number",
       "dev",
       {200, R"({"0.0.1": {"changes": {"bugfixes": ["only fix"]}}})"},
       false,
       R"({"version":"dev","revision":"r7","new_version_info":{"version":"0.0.1","details":"### Bugfixes\n* only fix",)" +
           links("0.0.1") + "}}\n",
       {"latest=0.0.1"}},
      {"pre-release above its predecessor release, bad keys skipped",
       "1.4.0",
       {200, R"({"latest": {}, "01.2.0": {}, "1.4.0": {}, "1.5.0-rc.1": {"changes": {"features": ["RC"]}}})"},
       false,
       R"({"version":"1.4.0","revision":"r7","new_version_info":{"version":"1.5.0-rc.1","details":"### Features\n* RC",)" +
           links("1.5.0-rc.1") + "}}\n",
       {R"(level=WARN msg="Could not parse version key from changelog" key=latest)",
        R"(msg="Could not parse version key from changelog" key=01.2.0)"}},
      {"entry without changes gives empty details", "1.0.0", {200, R"({"1.0.1": null})"}, false,
       R"({"version":"1.0.0","revision":"r7","new_version_info":{"version":"1.0.1","details":"",)" + links("1.0.1") +
           "}}\n",
       {}},
      {"feed answers 404", "1.4.0", {404, "not here"}, false, none,
       {R"(level=ERROR msg="Failed to fetch changelog" url={host}/ostrel/changelog.json status_code=404)"}},
      {"feed not reachable", "1.4.0", {}, true, none,
       {R"(level=ERROR msg="Failed to fetch changelog" url={host}/ostrel/changelog.json error=)"}},
      {"malformed feed", "1.4.0", {200, "<html>oops</html>"}, false, none,
       {R"(level=ERROR msg="Failed to parse changelog JSON object" url={host}/ostrel/changelog.json error=)"}},
      {"feed of the wrong shape", "1.4.0", {200, R"(["1.5.0"])"}, false, none,
       {R"(msg="Failed to parse changelog JSON object")"}},
      {"empty feed", "1.4.0", {200, "{}"}, false, none, {}},
      {"no key parses", "1.4.0", {200, R"({"latest": {}, "next": {}})"}, false, none, {"key=next"}},
      {"running version unparsable", "nightly", {200, kFeed}, false,
       R"({"version":"nightly","revision":"r7","new_version_info":null})"
       "\n",
       {R"(level=WARN msg="Could not parse current version for comparison" current=nightly error=)"}},
  };

  FeedServer feed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the console and so destroyed after it: the router has stopped by the time
    // the log file is closed.
    LogCapture log;
    feed.SetReply(c.reply);
    const std::string host = c.unreachable ? feed_server::UnreachableBaseURL() : feed.BaseURL();
    Console console(checker(host, c.current), c.current, "r7");
    // One feed serves all the rows and its counter keeps growing, so each row checks the
    // difference.
    const int before = feed.Requests();

    const auto response = console.Get("/v1/config/version");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.body, replace_all(c.body, "{host}", host));
    EXPECT_EQ(feed.Requests() - before, c.unreachable ? 0 : 1);
    const std::string text = log.Text();
    for (const auto& fragment : c.logged) {
      EXPECT_NE(text.find(replace_all(fragment, "{host}", host)), std::string::npos) << fragment << "\n" << text;
    }
    // A row without fragments claims a quiet run: no error may be logged, though warnings would
    // pass.
    if (c.logged.empty()) {
      EXPECT_EQ(text.find("level=ERROR"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(feed.Targets().front(), "/ostrel/changelog.json");
}

TEST(VersionRoute, ReusesOneFeedAnswerWithinTheCacheTime) {
  FeedServer feed;
  feed.SetReply({200, kFeed});
  LogCapture log;
  auto cached = checker(feed.BaseURL(), "1.3.9", std::chrono::minutes(1));
  Console console(cached, "1.3.9", "r7");
  const auto first = console.Get("/v1/config/version");
  // If the second request did reach the feed, it would now get a 500, and its body would differ
  // from the first.
  feed.SetReply({500, "broken now"});
  const auto second = console.Get("/v1/config/version");
  EXPECT_EQ(first.body, second.body);
  EXPECT_NE(first.body.find("\"version\":\"v1.4.0\""), std::string::npos);
  EXPECT_EQ(feed.Requests(), 1);

  // A failed fetch is reused too, so a dead feed is not asked (and waited for) per request.
  auto failing = checker(feed.BaseURL(), "1.3.9", std::chrono::minutes(1));
  // This checker has a cache of its own, so it does ask the feed, gets the 500 and raises the
  // count from 1 to 2. The feed then recovers, yet the next check still gives nothing, which shows
  // that the failure itself was kept.
  EXPECT_FALSE(failing->Check());
  feed.SetReply({200, kFeed});
  EXPECT_FALSE(failing->Check());
  EXPECT_EQ(feed.Requests(), 2);

  // Without a cache time every call asks the feed again.
  auto uncached = checker(feed.BaseURL(), "1.3.9", 0ms);
  EXPECT_TRUE(uncached->Check());
  EXPECT_TRUE(uncached->Check());
  // Two requests from before plus one for each uncached check.
  EXPECT_EQ(feed.Requests(), 4);
}

TEST(VersionRoute, StalledFeedTimesOutWithoutHoldingOtherRequests) {
  FeedServer feed;
  Reply stalled;
  stalled.stall = true;
  feed.SetReply(stalled);
  LogCapture log;
  // No caching and a 500 ms fetch limit: the feed never answers, so only this limit can end the
  // request.
  Console console(checker(feed.BaseURL(), "1.3.9", 0ms, 500ms), "1.3.9", "r7");

  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> answered = false;
  // launch::async forces a thread of its own; a deferred call would not start until get().
  auto first = std::async(std::launch::async, [&] {
    auto response = console.Get("/v1/config/version");
    answered = true;
    return response;
  });
  // Waits until the feed has taken the request, so that the steps below run while the fetch is
  // hanging. The limit is scaled for slow test runs.
  const auto deadline = started + vumo::test::scaled(2s);
  while (feed.Requests() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(feed.Requests(), 1);

  // While the fetch hangs, a second version request joins it instead of asking again, and
  // other routes keep answering.
  auto second = std::async(std::launch::async, [&] { return console.Get("/v1/config/version"); });
  // Sent without a token, so the route is expected to refuse it at once; what matters is that it
  // answers while the fetch is still waiting.
  const auto other = console.Get("/v1/organisation");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "{\"message\":\"missing or malformed jwt\"}\n");
  EXPECT_FALSE(answered.load()) << "the other route waited for the feed";

  const auto response = first.get();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"version":"1.3.9","revision":"r7","new_version_info":null})"
                           "\n");
  EXPECT_EQ(second.get().body, response.body);
  // The clock started before the request, so the full 500 ms must have passed. The upper bound is
  // scaled, as it depends on the machine's speed.
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, vumo::test::scaled(3s));
  // With no cache time a second request that had not joined the first would have made a fetch of
  // its own, and the count would be 2.
  EXPECT_EQ(feed.Requests(), 1);
  const std::string text = log.Text();
  EXPECT_NE(text.find(R"(level=ERROR msg="Failed to fetch changelog")"), std::string::npos) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

TEST(VersionRoute, OversizedFeedIsAFetchFailure) {
  FeedServer feed;
  // The body is well-formed and offers 1.0.0, which a "dev" build would accept. With 4096 filler
  // characters against a limit of 1024 bytes, only its size can make the check fail.
  feed.SetReply({200, "{\"1.0.0\":{\"changes\":{\"features\":[\"" + std::string(4096, 'x') + "\"]}}}"});
  LogCapture log;
  UpdateCheckerOptions options;
  options.host = feed.BaseURL();
  options.currentVersion = "dev";
  options.limits.maxBodyBytes = 1024;
  EXPECT_FALSE(UpdateChecker(options).Check());
  EXPECT_NE(log.Text().find("larger than 1024 bytes"), std::string::npos) << log.Text();
}

TEST(VersionRoute, UnconfiguredFeedIsNoUpdateInformationWithoutAnError) {
  LogCapture log;
  // The name .invalid is reserved and never resolves. The variants make sure it is recognised in
  // capitals, with a trailing dot or slash, and with a port and path; the empty host counts as
  // unconfigured too.
  for (const char* host : {"https://downloads.invalid", "", "https://DOWNLOADS.INVALID./", "http://x.invalid:8443/feed"}) {
    Console console(checker(host, "dev"), "dev", "r7");
    const auto response = console.Get("/v1/config/version");
    EXPECT_EQ(response.status, 200) << host;
    EXPECT_EQ(response.body, "{\"version\":\"dev\",\"revision\":\"r7\",\"new_version_info\":null}\n") << host;
  }
  // An attempted fetch that failed would log an error, as the unreachable feed in the table test
  // does, so a log without one shows that these hosts are not tried.
  EXPECT_EQ(log.Text().find("level=ERROR"), std::string::npos) << log.Text();
}

TEST(UpdateHostSetting, DefaultsToAPlaceholderAndIsOverridable) {
  // Stands in for the process environment. The returned function keeps its own copy of the map, so
  // it stays usable after the temporary argument is gone.
  const auto lookup = [](std::map<std::string, std::string> environment) {
    return [environment](const std::string& name) -> std::optional<std::string> {
      const auto it = environment.find(name);
      return it == environment.end() ? std::nullopt : std::optional(it->second);
    };
  };
  // An empty directory keeps settings from files out of the result, so the host comes from the
  // default or from the lookup.
  const auto empty_dir = std::filesystem::temp_directory_path() / "update_host_setting_test";
  std::filesystem::create_directories(empty_dir);
  EXPECT_EQ(zub::config::LoadConfig(empty_dir, lookup({}))->UpdateHost, "https://downloads.invalid");
  EXPECT_EQ(zub::config::LoadConfig(empty_dir, lookup({{"ZUB_UPDATE_HOST", "https://dl.example.org"}}))->UpdateHost,
            "https://dl.example.org");
  std::filesystem::remove_all(empty_dir);
}

}  // namespace
