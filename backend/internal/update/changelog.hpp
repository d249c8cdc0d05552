#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zub::update {

struct ChangelogChanges {
  std::vector<std::string> Bugfixes;  // "bugfixes"
  std::vector<std::string> Features;  // "features"
};

struct ChangelogVersionData {
  ChangelogChanges Changes;  // "changes"
};

// The changelog feed: version key, exactly as written in the feed, to its release data.
using Changelog = std::map<std::string, ChangelogVersionData>;

// What the console offers when a newer version is published.
struct NewVersionInfo {
  std::string Version;                              // the feed's key as written
  std::string Details;                              // formatNotes of that version's changes
  std::map<std::string, std::string> DownloadURLs;  // "darwin-amd64", "darwin-arm64", "linux-amd64"
};

// Decodes the feed body: a JSON object (or null, meaning no versions) of version data.
// Unnamed keys are ignored and missing or null arrays count as empty; any other shape is an
// error whose text names where it went wrong.
std::expected<Changelog, std::string> DecodeChangelog(std::string_view body);

// Release notes: a "### Features" section, then a "### Bugfixes" section, each present only
// when it has lines, with surrounding white space removed.
std::string formatNotes(const std::vector<std::string>& bugfixes, const std::vector<std::string>& features);

// The feed location under the download host (a base URL such as "https://host").
std::string ChangelogURL(std::string_view host);
// The archive link of one release for each platform the console is built for.
std::map<std::string, std::string> DownloadURLs(std::string_view host, std::string_view versionKey);

}  // namespace zub::update
