/*
 * Checks how log levels are named, how a record is written as one line, which records a logger
 * lets through, and how wrapped errors keep their identity. Record lines are built with
 * FormatRecord directly, while the level filter is tested through a Logger that writes to a
 * temporary file. The tests share no state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include "internal/domain/errors/errors.hpp"
#include "internal/logging/logging.hpp"

namespace {

using zub::logging::Level;

TEST(LoggingTest, LevelNamesAreComparedInLowerCase) {
  EXPECT_EQ(zub::logging::ParseLevel("DEBUG"), Level::Debug);
  EXPECT_EQ(zub::logging::ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(zub::logging::ParseLevel("Error"), Level::Error);
  // Text that names no level falls back to Info, "warning" included, since "warn" is the accepted
  // form.
  for (const char* other : {"", "warning", "trace", "info"}) EXPECT_EQ(zub::logging::ParseLevel(other), Level::Info) << other;
}

TEST(LoggingTest, RecordLineQuotesOnlyWhatNeedsIt) {
  // A default time_point is the epoch, a whole second, so ".000" is exact, while the pattern
  // leaves date and zone open to suit local time.
  const std::string line = zub::logging::FormatRecord(std::chrono::system_clock::time_point{}, Level::Error,
                                                      "Failed to start server",
                                                      {{"error", "listen tcp :80: a \"b\"=c\n"}, {"port", "8080"}, {"empty", ""}});
  const std::regex form(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000(Z|[+-]\d\d:\d\d) level=ERROR msg="Failed to start server" )"
      R"(error="listen tcp :80: a \\"b\\"=c\\n" port=8080 empty=""\n)");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
}

// Every character a reader may take for a line end is written escaped, whatever value holds it;
// other text beyond ASCII stays as it is.
TEST(LoggingTest, NoValueBreaksTheRecordsLine) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"a\nb", R"("a\nb")"},
      {"a\x1b[2Jb", R"("a\x1b[2Jb")"},
      {"a\xc2\x85" "b", R"("a\u0085b")"},
      {"a\xc2\x9f" "b", R"("a\u009fb")"},
      {"a\xe2\x80\xa8" "b", R"("a\u2028b")"},
      {"a\xe2\x80\xa9" "b", R"("a\u2029b")"},
      {"caf\xc3\xa9\xe2\x80\xa6", "caf\xc3\xa9\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    // The value serves as message and as attribute, so both are held to the same escaping.
    const std::string line =
        zub::logging::FormatRecord(std::chrono::system_clock::time_point{}, Level::Warn, c.value, {{"name", c.value}});
    EXPECT_NE(line.find(" msg=" + c.written + " name=" + c.written + "\n"), std::string::npos) << line;
  }
}

TEST(LoggingTest, MinimumLevelFiltersRecords) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  const zub::logging::Logger logger(out, Level::Warn);
  logger.Info("hidden");
  logger.Warn("shown", {{"n", 3}});
  // Switching a stream from writing to reading needs a reposition, which also flushes what was
  // logged.
  std::rewind(out);
  char buffer[256] = {};
  const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, out);
  std::fclose(out);
  const std::string text(buffer, read);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("level=WARN msg=shown n=3\n"), std::string::npos) << text;
}

TEST(ErrorsTest, WrappedErrorsKeepTheIdentityOfWhatTheyWrap) {
  const zub::errors::Error not_found("resource not found");
  const zub::errors::Error other("resource not found");  // same text, another error
  // Identity belongs to the error, not to its text: `wrapped` matches not_found but not `other`,
  // though both read "resource not found".
  const auto wrapped = zub::errors::Error::Wrap("get app", not_found);
  EXPECT_EQ(wrapped.text(), "get app: resource not found");
  EXPECT_TRUE(wrapped.Is(not_found));
  EXPECT_FALSE(wrapped.Is(other));
  EXPECT_TRUE(zub::errors::Error::WithDetail(not_found, ": x").Is(not_found));
}

}  // namespace
