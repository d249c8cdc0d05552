/*
 * Answers whether a newer release is on offer, from a cached answer when it is fresh and otherwise
 * through one shared fetch. Check decides under the mutex whether the caller uses the cache, waits
 * on the running fetch or performs it. The fetching caller runs fetchAndCompare unlocked, which
 * downloads and decodes the feed, picks the highest version and compares it with the running one.
 * Failures become an empty answer, which is cached like any other.
 */
#include "internal/update/update_checker.hpp"

#include <cctype>
#include <cstdint>
#include <string_view>

#include "internal/logging/logging.hpp"
#include "internal/update/semver.hpp"

namespace zub::update {

using logging::Attr;

namespace {

// The default feed host is a placeholder under ".invalid", a name reserved never to resolve
// (RFC 6761): with it, or with none, no feed is configured and there is nothing to fetch.
bool FeedConfigured(std::string_view host) {
  if (const std::size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A bracketed IPv6 address has colons of its own, so it is left whole.
  if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string name(host);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !name.empty() && name != "invalid" && !name.ends_with(".invalid");
}

}  // namespace

std::optional<NewVersionInfo> UpdateChecker::Check() {
  std::shared_future<std::optional<NewVersionInfo>> pending;
  std::promise<std::optional<NewVersionInfo>> result;
  bool fetching = false;
  {
    std::lock_guard lock(mu_);
    // The outer optional says whether an answer is stored; the inner one may be empty, so "nothing
    // newer" is reused too.
    if (cached_ && std::chrono::steady_clock::now() < cachedUntil_) return *cached_;
    if (!inFlight_.valid()) {
      inFlight_ = result.get_future().share();
      fetching = true;
    }
    // Each waiter takes its own copy under the lock, so it keeps the result even after inFlight_
    // is reset.
    pending = inFlight_;
  }
  if (!fetching) return pending.get();

  std::optional<NewVersionInfo> info;
  try {
    info = fetchAndCompare();
  } catch (const std::exception& error) {
    // Waiting callers must be released whatever happens, and no failure reaches the browser.
    logging::Default()->Error("Update check failed", {Attr("error", error.what())});
  } catch (...) {
    logging::Default()->Error("Update check failed", {Attr("error", "unknown exception")});
  }
  {
    // Storing the answer and clearing inFlight_ in one locked step leaves no gap in which another
    // caller would see neither and fetch again. The reuse period counts from the end of the fetch.
    std::lock_guard lock(mu_);
    cached_ = info;
    cachedUntil_ = std::chrono::steady_clock::now() + options_.cacheFor;
    inFlight_ = {};
  }
  result.set_value(info);
  return info;
}

std::optional<NewVersionInfo> UpdateChecker::fetchAndCompare() const {
  const auto logger = logging::Default();
  if (!FeedConfigured(options_.host)) {
    logger->Debug("No update feed configured", {Attr("host", options_.host)});
    return std::nullopt;
  }
  const std::string url = ChangelogURL(options_.host);

  const FeedResponse response = FetchFeed(url, options_.limits);
  if (response.error) {
    logger->Error("Failed to fetch changelog", {Attr("url", url), Attr("error", *response.error)});
    return std::nullopt;
  }
  if (response.status != 200) {
    logger->Error("Failed to fetch changelog",
                  {Attr("url", url), Attr("status_code", static_cast<std::int64_t>(response.status))});
    return std::nullopt;
  }
  auto changelog = DecodeChangelog(response.body);
  if (!changelog) {
    logger->Error("Failed to parse changelog JSON object", {Attr("url", url), Attr("error", changelog.error())});
    return std::nullopt;
  }

  // Points into changelog, which stays unchanged until the function returns.
  const Changelog::value_type* latest = nullptr;
  SemanticVersion latestVersion;
  for (const auto& entry : *changelog) {
    auto parsed = ParseVersion(entry.first);
    if (!parsed) {
      logger->Warn("Could not parse version key from changelog", {Attr("key", entry.first), Attr("error", parsed.error())});
      continue;
    }
    // The strict comparison keeps the first of equal keys in map order: with "1.2.0" and "v1.2.0"
    // the former stays.
    if (latest == nullptr || ComparePrecedence(*parsed, latestVersion) > 0) {
      latest = &entry;
      latestVersion = std::move(*parsed);
    }
  }
  if (latest == nullptr) return std::nullopt;

  const std::string& current = options_.currentVersion;
  const auto currentVersion = ParseVersion(current);
  // A "dev" build is offered whatever version is highest; any other text that does not parse gets
  // no offer, just the warning below.
  const bool newer = current == "dev" || (currentVersion && ComparePrecedence(latestVersion, *currentVersion) > 0);
  if (!newer) {
    if (!currentVersion && current != "dev") {
      logger->Warn("Could not parse current version for comparison",
                   {Attr("current", current), Attr("error", currentVersion.error())});
    }
    return std::nullopt;
  }

  logger->Info("New version available", {Attr("current", current), Attr("latest", latest->first)});
  const ChangelogChanges& changes = latest->second.Changes;
  return NewVersionInfo{
      .Version = latest->first,
      .Details = formatNotes(changes.Bugfixes, changes.Features),
      .DownloadURLs = DownloadURLs(options_.host, latest->first),
  };
}

}  // namespace zub::update
