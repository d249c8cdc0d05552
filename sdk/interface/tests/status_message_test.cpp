/*
 * Checks the message lookup against the shared status rows and the rows against the text of the
 * public header. Each code must have its exact message at an unchanging address, also when eight
 * threads ask at once, and values outside the codes must give the unknown text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "status_table.hpp"
#include "vumo.h"

namespace vumo::interface::testing {
namespace {

TEST(StatusMessageTest, EveryCodeHasItsExactMessage) {
  // Must hold before the loop, which indexes the rows up to the count.
  ASSERT_EQ(std::size(kStatusRows), static_cast<std::size_t>(VUMO_STATUS_COUNT));
  for (int code = 0; code < VUMO_STATUS_COUNT; ++code) {
    const auto& row = kStatusRows[code];
    SCOPED_TRACE(row.name);
    // Rows are found by position, so a row out of order fails here.
    EXPECT_EQ(row.code, code);
    EXPECT_EQ(row.constant, code);
    const char* message = vumo_status_message(code);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, row.message);
    // On char pointers EXPECT_EQ compares addresses; EXPECT_STREQ above compares the text.
    EXPECT_EQ(vumo_status_message(code), message) << "a code must always give the same pointer";
  }
}

TEST(StatusMessageTest, OnlyPermissionsAndReadOnlyShareAMessage) {
  std::map<std::string, std::vector<int>> codes_by_message;
  for (int code = 0; code < VUMO_STATUS_COUNT; ++code) codes_by_message[vumo_status_message(code)].push_back(code);
  // One message fewer than codes means that exactly one pair shares. This check comes before the
  // lookup below, since operator[] would add an entry for a missing text.
  EXPECT_EQ(codes_by_message.size(), static_cast<std::size_t>(VUMO_STATUS_COUNT - 1));
  EXPECT_EQ(codes_by_message["Storage current database connection does not have write permission"],
            (std::vector<int>{STATUS_STORAGE_PERMISSIONS, STATUS_STORAGE_READ_ONLY}));
}

TEST(StatusMessageTest, ValuesOutsideTheCodesGiveTheUnknownText) {
  for (int value : {static_cast<int>(VUMO_STATUS_COUNT), 240, 1000, INT_MAX, -1, -239, INT_MIN}) {
    SCOPED_TRACE(value);
    const char* message = vumo_status_message(value);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, "UNKNOWN");
  }
}

TEST(StatusMessageTest, ManyThreadsAtOnceSeeTheSamePointers) {
  std::vector<const char*> expected;
  for (int code = 0; code < VUMO_STATUS_COUNT; ++code) expected.push_back(vumo_status_message(code));

  constexpr int kThreads = 8;
  // Each thread writes only its own element, and the results are read after the joins, so no lock
  // is needed.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &expected, &mismatches] {
      for (int round = 0; round < 200; ++round) {
        // Each thread walks the codes from a different starting point so they collide.
        for (int i = 0; i < VUMO_STATUS_COUNT + 2; ++i) {
          // The result runs from -1 to VUMO_STATUS_COUNT, taking in one value outside at each end.
          // Thread 0 starts at -1, thread 1 at 30.
          const int code = (i + t * 31) % (VUMO_STATUS_COUNT + 2) - 1;
          const char* message = vumo_status_message(code);
          const char* want = (code < 0 || code >= VUMO_STATUS_COUNT) ? expected[STATUS_UNKNOWN] : expected[code];
          if (message != want) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// The binding sees only vumo.h, so its enumeration must name exactly the codes above.
TEST(StatusMessageTest, PublicHeaderDeclaresExactlyTheCodes) {
  std::ifstream header(std::string(VUMO_SOURCE_DIR) + "/sdk/interface/include/vumo.h");
  ASSERT_TRUE(header.good());
  // Enumerators are declared one per line as "  STATUS_NAME = number,".
  std::map<std::string, int> declared;
  for (std::string line; std::getline(header, line);) {
    const auto start = line.find_first_not_of(' ');
    // Only lines that begin with STATUS_ after their spaces count, so VUMO_STATUS_COUNT is passed
    // over.
    if (start == std::string::npos || line.compare(start, 7, "STATUS_") != 0) continue;
    const auto equals = line.find(" = ", start);
    ASSERT_NE(equals, std::string::npos) << line;
    ASSERT_EQ(line.back(), ',') << line;
    const std::string name = line.substr(start, equals - start);
    // For "  STATUS_STORAGE_NOT_A_DB = 184," the name starts at 2 and " = " at 25; stoi reads from
    // 28 and stops at the comma.
    const int number = std::stoi(line.substr(equals + 3));
    EXPECT_TRUE(declared.emplace(name, number).second) << name;
  }
  std::map<std::string, int> wanted;
  for (const auto& row : kStatusRows) wanted.emplace(row.name, row.code);
  // Comparing whole maps catches a missing name, an extra one and a wrong number alike.
  EXPECT_EQ(declared, wanted);
}

}  // namespace
}  // namespace vumo::interface::testing
