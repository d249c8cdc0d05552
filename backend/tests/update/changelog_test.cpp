/*
 * Checks the pure text side of the update code on literal inputs, with no server or file involved.
 * Change lists go through `formatNotes` and come out as Markdown notes, changelog JSON goes
 * through `DecodeChangelog` into entries keyed by version, and a host plus a version key become
 * download links. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/update/changelog.hpp"

namespace {

using zub::update::DecodeChangelog;
using zub::update::formatNotes;

TEST(FormatNotes, FeaturesBeforeFixesWithoutTrailingLineFeed) {
  struct Case {
    std::vector<std::string> bugfixes, features;
    std::string notes;
  };
  // Each row gives bugfixes before features, the order of the arguments, while the text puts
  // features first. An empty list drops its heading too. In the last row the bullet "* " loses its
  // space to the final trim, which leaves "*".
  const std::vector<Case> cases = {
      {{"C"}, {"A", "B"}, "### Features\n* A\n* B\n\n### Bugfixes\n* C"},
      {{"only fix"}, {}, "### Bugfixes\n* only fix"},
      {{}, {"only feature"}, "### Features\n* only feature"},
      {{}, {}, ""},
      {{"trailing space  "}, {}, "### Bugfixes\n* trailing space"},  // the whole text is trimmed
      {{""}, {}, "### Bugfixes\n*"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNotes(c.bugfixes, c.features), c.notes);
}

TEST(DecodeChangelog, ReadsVersionsAndIgnoresUnnamedKeys) {
  const auto changelog = DecodeChangelog(R"({
    "1.2.0": {"changes": {"features": ["A", "B"], "bugfixes": ["C"], "other": 1}, "date": "2024-01-01"},
    "1.1.0": {"changes": {"bugfixes": null}},
    "1.0.0": {},
    "0.9.0": null,
    "0.8.0": {"changes": {"features": [null, "x"]}}
  })");
  ASSERT_TRUE(changelog) << changelog.error();
  // An entry whose value is null still counts, so all five keys are present.
  ASSERT_EQ(changelog->size(), 5u);
  EXPECT_EQ(changelog->at("1.2.0").Changes.Features, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(changelog->at("1.2.0").Changes.Bugfixes, (std::vector<std::string>{"C"}));
  EXPECT_TRUE(changelog->at("1.1.0").Changes.Bugfixes.empty());
  EXPECT_TRUE(changelog->at("1.0.0").Changes.Features.empty());
  EXPECT_TRUE(changelog->at("0.9.0").Changes.Bugfixes.empty());
  // A null inside a list becomes an empty string and keeps its place; it is not dropped.
  EXPECT_EQ(changelog->at("0.8.0").Changes.Features, (std::vector<std::string>{"", "x"}));

  EXPECT_TRUE(DecodeChangelog("{}")->empty());
  EXPECT_TRUE(DecodeChangelog("null")->empty());
}

TEST(DecodeChangelog, RejectsOtherShapesAndBrokenJSON) {
  // The runs of 100000 brackets must end in an ordinary error: a decoder that recursed once per
  // level could exhaust the stack and take the test process down.
  const std::vector<std::string> bodies = {
      "",
      "{",
      "<html>not found</html>",
      "[]",
      R"("1.2.0")",
      R"({"1.2.0": []})",
      R"({"1.2.0": {"changes": "none"}})",
      R"({"1.2.0": {"changes": {"features": "A"}}})",
      R"({"1.2.0": {"changes": {"bugfixes": [1]}}})",
      R"({"1.2.0": {}} trailing)",
      std::string(100000, '['),                                               // unterminated and deep
      "{\"1.2.0\": " + std::string(100000, '[') + std::string(100000, ']') + "}",  // deep but wrong type
  };
  for (const auto& body : bodies) {
    const auto changelog = DecodeChangelog(body);
    EXPECT_FALSE(changelog) << body;
    if (!changelog) {
      EXPECT_FALSE(changelog.error().empty());
    }
  }
}

TEST(DownloadURLs, UseTheKeyAsWrittenForEachPlatform) {
  // The host's trailing slash must not double the one before "ostrel", and the "v" of the key
  // stays in the file name.
  const auto urls = zub::update::DownloadURLs("https://downloads.test/", "v1.4.0");
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls.at("darwin-amd64"), "https://downloads.test/ostrel/ostrel-v1.4.0-darwin-amd64.tar.gz");
  EXPECT_EQ(urls.at("darwin-arm64"), "https://downloads.test/ostrel/ostrel-v1.4.0-darwin-arm64.tar.gz");
  EXPECT_EQ(urls.at("linux-amd64"), "https://downloads.test/ostrel/ostrel-v1.4.0-linux-amd64.tar.gz");
  EXPECT_EQ(zub::update::ChangelogURL("https://downloads.test"), "https://downloads.test/ostrel/changelog.json");
}

}  // namespace
