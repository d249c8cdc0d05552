#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "internal/update/changelog.hpp"
#include "internal/update/feed_client.hpp"

namespace zub::update {

struct UpdateCheckerOptions {
  std::string host;            // base URL of the download site (ZUB_UPDATE_HOST)
  std::string currentVersion;  // the running version text
  FeedRequestLimits limits;
  // How long one answer of the feed (or its failure) is reused, so a busy console does not
  // fetch the feed per page view and a dead feed does not hold every request for the timeout.
  std::chrono::milliseconds cacheFor{std::chrono::seconds(60)};
};

// Decides whether the download site offers a newer version than the running one. Concurrent
// callers share one fetch: while it runs, later callers wait for its result (bounded by the
// request timeout) instead of starting their own.
class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateCheckerOptions options) : options_(std::move(options)) {}

  // The newer version on offer, or nothing (also when the feed cannot be read; those
  // failures are logged, never returned).
  std::optional<NewVersionInfo> Check();

  const std::string& CurrentVersion() const { return options_.currentVersion; }

 private:
  std::optional<NewVersionInfo> fetchAndCompare() const;

  const UpdateCheckerOptions options_;

  std::mutex mu_;  // guards the three fields below, never held during a fetch
  std::optional<std::optional<NewVersionInfo>> cached_;
  std::chrono::steady_clock::time_point cachedUntil_;
  std::shared_future<std::optional<NewVersionInfo>> inFlight_;
};

}  // namespace zub::update
