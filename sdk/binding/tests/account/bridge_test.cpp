// The parts of the account package that need no network: the pairing-code banner, the
// default logger, the configuration defaults, the callbacks record and the completion map.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "account/bridge.hpp"

namespace vumo::binding::account {
namespace {

// What a function wrote to a FILE*.
template <class Write>
std::string written(Write write) {
  // A temporary file stands in for the real stream and is removed when it is closed.
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  write(file);
  // C requires a repositioning call between writing and reading the same stream; this one also
  // puts the reader at the first byte.
  std::rewind(file);
  std::string text;
  // c is an int so that EOF stays distinct from a byte of value 255.
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(file);
  return text;
}

// The alphabet repeats, so a line cut at a wrong offset shows different letters unless the shift
// is a multiple of 26. A length of 28 ends in AB.
std::string codeOf(std::size_t length) {
  std::string code;
  for (std::size_t i = 0; i < length; ++i) code.push_back(static_cast<char>('A' + i % 26));
  return code;
}

// Cuts the first count lines of the given width. The start of the last one, width * (count - 1),
// must not lie beyond the end of the code, or substr throws.
std::string lines(const std::string& code, std::size_t width, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += code.substr(width * i, width) + "\n";
  return out;
}

// The expected width is the code length divided by 13, rounded down, and the remainder goes on one
// more line. For 265 the width is 20: thirteen lines cover 260 letters and 5 follow. For 7 the
// width is 0, so thirteen empty lines come before the whole code.
TEST(PairingBanner, CutsTheCodeIntoThirteenLinesAndTheRest) {
  const std::string c260 = codeOf(260), c265 = codeOf(265), c300 = codeOf(300), c7 = codeOf(7);
  struct Case {
    std::string code;
    std::string expected;
  };
  // At width 20 the 20-character header gets no padding and the 18-character footer gets (20 - 18)
  // / 2 = 1 sign on each side. At width 0 neither is padded.
  const std::vector<Case> cases{
      {c260, " BEGIN PAIRING CODE \n" + lines(c260, 20, 13) + "= END PAIRING CODE =\n"},
      {c265, " BEGIN PAIRING CODE \n" + lines(c265, 20, 13) + c265.substr(260) + "\n= END PAIRING CODE =\n"},
      // Width 23: header pad (23 - 20) / 2 = 1, footer pad (23 - 18) / 2 = 2, one more line of 1.
      {c300, "= BEGIN PAIRING CODE =\n" + lines(c300, 23, 13) + c300.substr(299) + "\n== END PAIRING CODE ==\n"},
      {c7, " BEGIN PAIRING CODE \n" + std::string(13, '\n') + c7 + "\n END PAIRING CODE \n"},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(written([&](std::FILE* out) { printPairingBanner(code, out); }), expected) << code.size();
  }
}

// Levels 0 and 6 lie just outside the printed range and must leave the stream empty.
TEST(DefaultLogger, PrintsLevelsOneToFiveInTheirFormAndDropsTheRest) {
  const std::vector<std::pair<LogLevel, std::string>> cases{
      {0, ""},
      {1, "[ERROR] text 1\n"},
      {2, "[WARN] text 2\n"},
      {3, "[INFO] text 3\n"},
      {4, "[DEBUG] text 4\n"},
      {5, "[TRACE] text 5\n"},
      {6, ""},
  };
  for (const auto& [level, expected] : cases) {
    EXPECT_EQ(written([&](std::FILE* out) { defaultLogger(level, "text " + std::to_string(level), out); }), expected)
        << level;
  }
  // A line is printed as given: a format directive inside it is text.
  EXPECT_EQ(written([](std::FILE* out) { defaultLogger(LOG_INFO, "100%s done", out); }), "[INFO] 100%s done\n");
}

// The log function is state shared by the whole process, so the test has to leave the slot cleared
// for the tests that run after it.
TEST(LogSlot, ServesWhileFilledAndFallsBackWhenCleared) {
  std::vector<std::pair<LogLevel, std::string>> seen;
  setLogFunc([&](LogLevel level, std::string_view text) { seen.emplace_back(level, std::string(text)); });
  log(LOG_WARN, "waiting");
  // The stored function refers to the local vector seen and must be gone before that vector is
  // destroyed.
  setLogFunc({});
  ::testing::internal::CaptureStdout();
  // The fallback writes to stdout, so this call has to sit between the start of the capture and
  // its reading.
  log(LOG_WARN, "printed");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[WARN] printed\n");
  // Only the first line is recorded, which shows that the cleared function was not called again.
  EXPECT_EQ(seen, (std::vector<std::pair<LogLevel, std::string>>{{LOG_WARN, "waiting"}}));
}

TEST(ConfigDefaults, LevelZeroAndNoEnvironmentBecomeErrorAndSandbox) {
  Config config;
  fillDefaults(config);
  EXPECT_EQ(config.LogLevel, LOG_ERROR);
  ASSERT_TRUE(config.Environment);
  EXPECT_EQ(config.Environment->Rpc, TargetSandbox.Rpc);
  EXPECT_EQ(config.Environment->Message, TargetSandbox.Message);

  // Values that the caller has set must survive: the same call may fill only what was left at its
  // default.
  Config given;
  given.LogLevel = LOG_TRACE;
  given.Environment = TargetProduction;
  fillDefaults(given);
  EXPECT_EQ(given.LogLevel, LOG_TRACE);
  EXPECT_EQ(given.Environment->Object, TargetProduction.Object);
}

TEST(ConfigDefaults, TargetsAreAbsoluteSecureUrlsEndingInASlash) {
  for (const Target* target : {&TargetSandbox, &TargetProduction}) {
    // The message address is a WebSocket one, hence wss, while the other two are plain HTTPS.
    for (const auto& [url, scheme] : {std::pair{&target->Rpc, "https://"}, std::pair{&target->Object, "https://"},
                                      std::pair{&target->Message, "wss://"}}) {
      EXPECT_TRUE(url->starts_with(scheme)) << *url;
      EXPECT_TRUE(url->ends_with("/")) << *url;
    }
  }
  EXPECT_NE(TargetSandbox.Rpc, TargetProduction.Rpc);
}

TEST(CallbacksRecord, HoldsEveryTrampolineAndTheIntegrityCellOnlyWhenAsked) {
  const auto without = account_callbacks(false);
  // The record is a member of the returned object, so this reference is valid only while without
  // is alive.
  const vumo_account_callbacks& record = without->record;
  // The callbacks have different signatures; casting each to const void* lets one loop check them
  // all.
  for (const void* member : {reinterpret_cast<const void*>(record.on_connect),
                             reinterpret_cast<const void*>(record.on_disconnect),
                             reinterpret_cast<const void*>(record.on_acknowledgement),
                             reinterpret_cast<const void*>(record.on_error),
                             reinterpret_cast<const void*>(record.on_message),
                             reinterpret_cast<const void*>(record.on_commit),
                             reinterpret_cast<const void*>(record.on_key_package),
                             reinterpret_cast<const void*>(record.on_proposal),
                             reinterpret_cast<const void*>(record.on_welcome),
                             reinterpret_cast<const void*>(record.on_log)}) {
    EXPECT_NE(member, nullptr);
  }
  EXPECT_EQ(record.on_integrity, nullptr);

  const auto with = account_callbacks(true);
  // on_integrity points to a cell that holds the function pointer, so both levels are checked. The
  // ASSERT ends the test before a null cell could be dereferenced.
  ASSERT_NE(with->record.on_integrity, nullptr);
  EXPECT_NE(*with->record.on_integrity, nullptr);
}

// Completions are looked up by identifier and removed when they run. Of the four responses, 43 was
// not registered and the second one for 41 finds nothing left, so two completions run, in the
// order of their responses.
TEST(Completions, RunOnceForARegisteredIdentifierAndIgnoreOthers) {
  std::vector<std::optional<status::Error>> seen;
  // goOnResponse takes the identifier by address, so each one needs a variable.
  std::int64_t ok = 41, failed = 42, unknown = 43;
  registerResponse(ok, [&](std::optional<status::Error> error) { seen.push_back(std::move(error)); });
  registerResponse(failed, [&](std::optional<status::Error> error) { seen.push_back(std::move(error)); });
  goOnResponse(&unknown, STATUS_OK);
  goOnResponse(&ok, STATUS_OK);
  goOnResponse(&ok, STATUS_OK);
  goOnResponse(&failed, STATUS_ACCOUNT_NOT_CONFIGURED);
  // Stops the test here if the count is wrong, since the checks below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  // Success reaches the completion as an empty optional, a failure as the status error with its
  // code and fixed text.
  EXPECT_FALSE(seen[0]);
  ASSERT_TRUE(seen[1]);
  EXPECT_EQ(seen[1]->Status(), static_cast<std::uint32_t>(STATUS_ACCOUNT_NOT_CONFIGURED));
  EXPECT_EQ(seen[1]->Message(), "Account has not been configured");
}

}  // namespace
}  // namespace vumo::binding::account
