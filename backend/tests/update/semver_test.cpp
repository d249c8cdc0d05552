/*
 * Checks how version keys are parsed and ranked. The first two tests fix which texts
 * `ParseVersion` takes, with the parts it yields, and which it refuses with a reason. The other
 * two feed parsed versions to `ComparePrecedence`, first over a sorted list and then over pairs
 * that differ in text but rank the same.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/update/semver.hpp"

namespace {

using zub::update::ComparePrecedence;
using zub::update::ParseVersion;

TEST(SemanticVersion, AcceptsTheReleaseKeyForms) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> prerelease;
    std::string build;
  };
  // Missing minor and patch numbers read as 0, and a leading "v" is dropped. Only the first hyphen
  // starts the pre-release, so "x-y-z" stays one identifier. The last row is the largest value 64
  // bits can hold.
  const std::vector<Case> cases = {
      {"1.2.3", 1, 2, 3, {}, ""},
      {"v1.4.0", 1, 4, 0, {}, ""},
      {"2", 2, 0, 0, {}, ""},
      {"1.2", 1, 2, 0, {}, ""},
      {"0.0.0", 0, 0, 0, {}, ""},
      {"1.5.0-rc.1", 1, 5, 0, {"rc", "1"}, ""},
      {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, ""},
      {"1.0.0+20130313144700", 1, 0, 0, {}, "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, "exp.sha.5114f85"},
      {"1.0.0+001", 1, 0, 0, {}, "001"},  // leading zeros are fine in build metadata
      {"v2-alpha", 2, 0, 0, {"alpha"}, ""},
      {"18446744073709551615.0.0", 18446744073709551615ULL, 0, 0, {}, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseVersion(c.text);
    // An assertion that stops the test, because the lines below dereference the result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->major, c.major) << c.text;
    EXPECT_EQ(parsed->minor, c.minor) << c.text;
    EXPECT_EQ(parsed->patch, c.patch) << c.text;
    EXPECT_EQ(parsed->prerelease, c.prerelease) << c.text;
    EXPECT_EQ(parsed->build, c.build) << c.text;
  }
}

TEST(SemanticVersion, RejectsMalformedKeysWithAReason) {
  // Leading zeros are refused in the three numbers and in numeric pre-release identifiers, as are
  // empty identifiers, surrounding spaces and a capital V. 18446744073709551616 is one more than
  // 64 bits can hold.
  const std::vector<std::string> rejected = {
      "",         "v",          "latest",    "dev",        "01.2.0",   "1.02.0",  "1.2.00",
      "1.2.3.4",  "1..2",       "1.2.",      ".1.2",       "1.2.3-",   "1.2.3+",  "1.2.3-rc..1",
      "1.2.3-01", "1.2.3-rc.01", "1.2.3-r_c", "1.2.3+b@d",  "V1.2.3",   " 1.2.3",  "1.2.3 ",
      "-1.2.3",   "1.-2.3",     "1.2.3++b",  "18446744073709551616.0.0", "vv1.0.0",
  };
  for (const auto& text : rejected) {
    const auto parsed = ParseVersion(text);
    ASSERT_FALSE(parsed) << '"' << text << "\" parsed";
    EXPECT_NE(parsed.error().find("invalid semantic version"), std::string::npos) << parsed.error();
  }
}

TEST(SemanticVersion, OrdersBySemVerPrecedence) {
  // Ascending: the chain from the Semantic Versioning 2.0.0 text, then some numeric edges.
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.2.0",       "1.10.0",       "2.0.0-0",
      "2.0.0-9",     "2.0.0-10",      "2.0.0-99999999999999999999", "2.0.0-a", "2.0.0", "10.0.0",
  };
  // Every pair is compared in both directions, and each version with itself, so 18 entries give
  // 324 checks. The positions supply the expected result: "1.0.0-beta.2" at 4 against
  // "1.0.0-beta.11" at 5 must give less, which comparing the identifiers as text would get wrong.
  // The long row of nines does not fit in 64 bits, yet must rank above 10 and below "a".
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const auto a = ParseVersion(ascending[i]);
      const auto b = ParseVersion(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      EXPECT_EQ(ComparePrecedence(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(SemanticVersion, IgnoresBuildMetadataAndTheLeadingV) {
  const std::vector<std::pair<std::string, std::string>> equal = {
      {"1.2.0", "v1.2.0"}, {"1.2", "1.2.0"}, {"1.0.0+a", "1.0.0+b"}, {"1.0.0-rc.1+x", "v1.0.0-rc.1"}};
  for (const auto& [a, b] : equal) {
    // Equal here means equal rank only; the parsed build strings of "1.0.0+a" and "1.0.0+b" still
    // differ.
    EXPECT_EQ(ComparePrecedence(*ParseVersion(a), *ParseVersion(b)), std::strong_ordering::equal) << a << " vs " << b;
  }
}

}  // namespace
