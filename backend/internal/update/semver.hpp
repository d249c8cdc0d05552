#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zub::update {

// A semantic version as release keys are written: MAJOR[.MINOR[.PATCH]][-PRERELEASE][+BUILD]
// with an optional leading "v". Only what the update check needs: parsing and precedence.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
  std::string build;                    // kept for completeness; never affects precedence
};

// Numbers without leading zeros; a missing MINOR or PATCH counts as 0. The error says which
// part of the text is wrong.
std::expected<SemanticVersion, std::string> ParseVersion(std::string_view text);

// Semantic Versioning 2.0.0 precedence: build metadata is ignored, a pre-release ranks below
// its release, numeric pre-release identifiers rank below alphanumeric ones.
std::strong_ordering ComparePrecedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace zub::update
