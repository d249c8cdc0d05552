/*
 * Turns the release feed's JSON into change lists per version, and builds the notes and links
 * shown for one of them. DecodeChangelog walks the document and hands each list to decode_lines;
 * the first shape error ends the walk and discards what was decoded so far. The remaining
 * functions are plain string builders that keep no state, so a caller can apply them to whichever
 * version it picks.
 */
#include "internal/update/changelog.hpp"

#include <nlohmann/json.hpp>

namespace zub::update {

namespace {

using nlohmann::json;

// Builds texts such as: changelog: "1.2.0".changes is array, expected object.
std::string type_error(const std::string& where, const json& value, const char* expected) {
  return "changelog: " + where + " is " + value.type_name() + ", expected " + expected;
}

std::expected<std::vector<std::string>, std::string> decode_lines(const json& changes, const char* key,
                                                                  const std::string& where) {
  std::vector<std::string> lines;
  const auto it = changes.find(key);
  if (it == changes.end() || it->is_null()) return lines;
  if (!it->is_array()) return std::unexpected(type_error(where + "." + key, *it, "array"));
  for (const json& line : *it) {
    // A null element becomes an empty line instead of failing the feed, and keeps its position in
    // the list.
    if (line.is_null()) {
      lines.emplace_back();
    } else if (line.is_string()) {
      lines.push_back(line.get<std::string>());
    } else {
      return std::unexpected(type_error(where + "." + key + " element", line, "string"));
    }
  }
  return lines;
}

std::string trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

std::string trim_trailing_slashes(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

}  // namespace

std::expected<Changelog, std::string> DecodeChangelog(std::string_view body) {
  json document;
  // The parser reports malformed text by throwing; catching it here keeps the expected result as
  // the one error channel for bad JSON.
  try {
    document = json::parse(body);
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  Changelog changelog;
  if (document.is_null()) return changelog;
  if (!document.is_object()) return std::unexpected(type_error("top level", document, "object"));
  for (const auto& [key, entry] : document.items()) {
    ChangelogVersionData data;
    const std::string where = "\"" + key + "\"";
    // A null entry, or one without changes, still ends up in the map with empty lists, so its
    // version stays a candidate for the caller.
    if (!entry.is_null()) {
      if (!entry.is_object()) return std::unexpected(type_error(where, entry, "object"));
      if (const auto changes = entry.find("changes"); changes != entry.end() && !changes->is_null()) {
        if (!changes->is_object()) return std::unexpected(type_error(where + ".changes", *changes, "object"));
        auto bugfixes = decode_lines(*changes, "bugfixes", where + ".changes");
        if (!bugfixes) return std::unexpected(bugfixes.error());
        auto features = decode_lines(*changes, "features", where + ".changes");
        if (!features) return std::unexpected(features.error());
        data.Changes.Bugfixes = std::move(*bugfixes);
        data.Changes.Features = std::move(*features);
      }
    }
    changelog[key] = std::move(data);
  }
  return changelog;
}

std::string formatNotes(const std::vector<std::string>& bugfixes, const std::vector<std::string>& features) {
  std::string notes;
  if (!features.empty()) {
    notes += "### Features\n";
    for (const auto& feature : features) notes += "* " + feature + "\n";
    // The blank line separates the two sections; when no bugfixes follow, trim_space removes it
    // again.
    notes += "\n";
  }
  if (!bugfixes.empty()) {
    notes += "### Bugfixes\n";
    for (const auto& fix : bugfixes) notes += "* " + fix + "\n";
  }
  return trim_space(notes);
}

std::string ChangelogURL(std::string_view host) { return trim_trailing_slashes(host) + "/ostrel/changelog.json"; }

std::map<std::string, std::string> DownloadURLs(std::string_view host, std::string_view versionKey) {
  // The key goes in exactly as the feed spells it: "v1.2.0" gives names beginning
  // "ostrel-v1.2.0-".
  const std::string prefix = trim_trailing_slashes(host) + "/ostrel/ostrel-" + std::string(versionKey) + "-";
  return {
      {"darwin-amd64", prefix + "darwin-amd64.tar.gz"},
      {"darwin-arm64", prefix + "darwin-arm64.tar.gz"},
      {"linux-amd64", prefix + "linux-amd64.tar.gz"},
  };
}

}  // namespace zub::update
