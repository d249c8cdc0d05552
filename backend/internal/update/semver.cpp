/*
 * Parses version texts into numbers and identifiers and ranks the results. ParseVersion peels the
 * text from the outside in: the "v", then build metadata, then the pre-release, and last the
 * dotted numbers. Helpers return a bare reason, which ParseVersion wraps with the original text.
 * ComparePrecedence relies on what parsing has enforced, above all that numeric identifiers have
 * no leading zeros, so it should be given parsed values.
 */
#include "internal/update/semver.hpp"

#include <algorithm>
#include <limits>

namespace zub::update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for empty text as well, so parse_number tests for that separately, and parse_identifiers
// rejects empty identifiers before they can be compared.
bool all_digits(std::string_view text) { return std::ranges::all_of(text, is_digit); }

std::expected<std::uint64_t, std::string> parse_number(std::string_view text, const char* part) {
  if (text.empty() || !all_digits(text)) return std::unexpected(std::string(part) + " number is not a non-negative integer");
  if (text.size() > 1 && text[0] == '0') return std::unexpected(std::string(part) + " number has a leading zero");
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product itself could wrap. The maximum is
    // 18446744073709551615: after 1844674407370955161 a digit 5 still passes, while a 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::unexpected(std::string(part) + " number is too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Splits dot-separated identifiers; each must be non-empty and of letters, digits and hyphens.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, const char* part) {
  std::vector<std::string> identifiers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // Without a further dot the count is npos, which takes the rest of the text.
    const std::string_view identifier = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (identifier.empty()) return std::unexpected(std::string(part) + " has an empty identifier");
    if (!std::ranges::all_of(identifier, is_identifier_char)) {
      return std::unexpected(std::string(part) + " identifier \"" + std::string(identifier) + "\" has an invalid character");
    }
    identifiers.emplace_back(identifier);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return identifiers;
}

// Orders "9" before "10" by length, any number before a word, and "alpha" before "beta" by
// character.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros a longer number is a larger one, so no integer conversion (and
    // no overflow) is needed.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemanticVersion, std::string> ParseVersion(std::string_view text) {
  // Kept because text is shortened below, while errors should quote the input in full, including
  // its "v".
  const std::string original(text);
  auto fail = [&](const std::string& reason) {
    return std::unexpected("invalid semantic version \"" + original + "\": " + reason);
  };
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (text.empty()) return fail("empty");

  SemanticVersion version;
  // Build metadata goes first since it may contain hyphens: in "1.0.0+a-b" a search for the hyphen
  // would otherwise find a pre-release "b".
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), "build metadata");
    if (!build) return fail(build.error());
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates; "1.0.0-a-b" has the single identifier "a-b".
  if (const std::size_t hyphen = text.find('-'); hyphen != std::string_view::npos) {
    auto prerelease = parse_identifiers(text.substr(hyphen + 1), "pre-release");
    if (!prerelease) return fail(prerelease.error());
    for (const auto& identifier : *prerelease) {
      // "01" is refused, while "0" and "0a" pass.
      if (identifier.size() > 1 && identifier[0] == '0' && all_digits(identifier)) {
        return fail("pre-release identifier \"" + identifier + "\" has a leading zero");
      }
    }
    version.prerelease = std::move(*prerelease);
    text = text.substr(0, hyphen);
  }

  std::uint64_t* const numbers[] = {&version.major, &version.minor, &version.patch};
  const char* const names[] = {"major", "minor", "patch"};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    if (index == 3) return fail("more than three version numbers");
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    auto number = parse_number(part, names[index]);
    if (!number) return fail(number.error());
    *numbers[index++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

// Equal means equal rank, not equal text: "1.0.0+a" and "1.0.0+b" compare as equal.
std::strong_ordering ComparePrecedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // The flags compare as false < true, so a release against a pre-release gives greater, and two
  // releases give equal.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // A release outranks any of its pre-releases.
    return a.prerelease.empty() <=> b.prerelease.empty();
  }
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifier(a.prerelease[i], b.prerelease[i]); order != 0) return order;
  }
  // When all shared identifiers match, the longer list wins: "alpha" ranks below "alpha.1".
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace zub::update
