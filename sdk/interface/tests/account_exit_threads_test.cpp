// A process whose own threads, exit handlers and static destructors use the library while it
// exits ends with the status it was given, never a signal, within a bound, and every call made
// then answers at once and correctly: a thread the library did not start is never held up by
// the library's exit. Two applications, one of vumo.h alone (account_exit_threads_program.c)
// and one of the typed C++ binding (account_exit_threads_binding_program.cpp), each with an
// account never destroyed:
// - four threads of the application call the library in a loop while main returns 3, and an
//   exit handler of the application's (C) or a pool object's destructor (C++) joins them,
//   running after the library's exit handler (registered before the first configure; a
//   namespace-scope object) or before it (registered after the first configure; a
//   function-local static made after it): each thread begins a call after the join has begun,
//   every answer is right, and every thread is joined. The account is configured against the
//   test's devnet, or against a loopback port that refuses every connection, where its
//   configure fails: the library's exit handler is registered all the same.
// - one call made on the exiting thread after the library's exit handler (an exit handler
//   registered before the first configure; a namespace-scope object's destructor), on an
//   account configured against the devnet, answers as documented, and a configure then makes
//   no file.
// Each program prints the CLOCK_MONOTONIC time right before main returns; the time to the end
// is measured from there. A program still running past its bound is killed and fails.
//
// VUMO_EXIT_ROUNDS sets how many times each case is tried (3 by default), for a stress run.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "account_exit_support.hpp"
#include "account_still_support.hpp"
#include "devnet_accounts.hpp"

namespace vumo::interface::testing {
namespace {

// The same application in either language.
enum class Language { C, Cpp };
// What the application's account runs against.
enum class Network { Refused, Devnet };
// When the application's join runs: after the library's exit handler (the C program's exit
// handler registered before the first configure, the C++ program's namespace-scope pool) or
// before it (registered after the first configure, a function-local static made after it).
enum class Join { AfterLibraryHandler, BeforeLibraryHandler };

const char* name_of(Language language) { return language == Language::C ? "C" : "Cpp"; }
const char* name_of(Network network) { return network == Network::Refused ? "Refused" : "Devnet"; }
const char* name_of(Join join) { return join == Join::AfterLibraryHandler ? "JoinAfterLibrary" : "JoinBeforeLibrary"; }
void PrintTo(Language language, std::ostream* out) { *out << name_of(language); }
void PrintTo(Network network, std::ostream* out) { *out << name_of(network); }
void PrintTo(Join join, std::ostream* out) { *out << name_of(join); }

// The calls the application's threads make: the library's hash, random bytes and id, the
// store's key check and an object, each answer checked by the program.
const char* const kThreadCalls[] = {"hash", "random_bytes", "random_id", "opens_with_key", "object"};

// A process that exits, measured from "returning <ns>".
class ExitingApplication : public DevnetAccounts {
 protected:
  // A program fails its test when a sanitizer reported anything in it, killed or not.
  class Program : public vumo::testing::ChildProcess {
   public:
    using ChildProcess::ChildProcess;
    ~Program() {
      kill_now();
      EXPECT_EQ(sanitizer_reports(), "") << "the program's sanitizer reports";
    }
  };

  // A fresh directory for one round, no store of an earlier round in it, with "keyed.db": a
  // store made with the key by a connection of the test's own, which no account holds.
  std::string round_directory(int round) {
    const std::string directory = store_path("round-" + std::to_string(round));
    std::filesystem::create_directories(directory);
    sqlite3* handle = nullptr;
    const std::string keyed = directory + "/keyed.db";
    EXPECT_TRUE(sqlite3_open_v2(keyed.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
                    SQLITE_OK &&
                sqlite3_key(handle, key_.data(), static_cast<int>(key_.size())) == SQLITE_OK &&
                sqlite3_exec(handle, "CREATE TABLE kept(value);", nullptr, nullptr, nullptr) == SQLITE_OK)
        << keyed << ": " << sqlite3_errmsg(handle);
    sqlite3_close(handle);
    bool opens = false;
    EXPECT_TRUE(vumo_storage_opens_with_key(keyed.c_str(), key_.data(), key_.size(), &opens) == STATUS_OK && opens)
        << keyed << " does not open with its key";
    return directory;
  }

  // Runs `program` with `arguments`, then the round's directory, then the devnet's endpoints
  // when the account is to reach it; followed from "returning" to its end, which must come
  // with exit status 3 within the bound, or it is killed. Its lines.
  std::vector<std::string> exits_with_three(Language language, std::vector<std::string> arguments,
                                           const std::string& directory, Network network) {
    const std::string log = directory + "/program.log";
    arguments.push_back(directory);
    if (network == Network::Devnet) {
      for (const auto& endpoint : {rpc_endpoint(), object_endpoint(), message_endpoint()}) arguments.push_back(endpoint);
    }
    Program program(language == Language::C ? VUMO_EXIT_THREADS_PROGRAM : VUMO_EXIT_THREADS_BINDING_PROGRAM,
                    arguments, {"VUMO_EXIT_STORE_KEY=" + hex_of(key_)}, log);
    const auto bound = vumo::test::scaled(5s);
    const Followed run = follow(program, "returning", bound);
    SCOPED_TRACE("what it printed: " + ::testing::PrintToString(run.lines));
    expect_ended(run, "returning", 3, bound, file_tail(log));
    return run.lines;
  }

  // A raw key in SQLCipher's "x'<64 hex digits>'" form, which the store engine takes as it is,
  // without the slow derivation of a key from a passphrase: a key check costs milliseconds
  // rather than a fraction of a second, so that four threads checking in a loop keep within the
  // bounds on a loaded machine.
  const std::vector<std::uint8_t> key_ = [] {
    const std::string text = "x'" + std::string(64, 'a') + "'";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }();
};

using ThreadsCase = std::tuple<Language, const char*, Join, Network>;

class ApplicationThreadsWhileExiting : public ExitingApplication, public ::testing::WithParamInterface<ThreadsCase> {};

TEST_P(ApplicationThreadsWhileExiting, AreJoinedWithRightAnswersAndTheProcessEndsWithItsStatus) {
  const auto [language, call, join, network] = GetParam();
  const bool after = join == Join::AfterLibraryHandler;
  const std::string where = language == Language::C ? (after ? "before" : "after") : (after ? "global" : "local");
  for (int round = 1; round <= rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto lines = exits_with_three(language, {"threads", call, where}, round_directory(round), network);
    if (HasFatalFailure()) return;
    // A thread that got a wrong answer is named on a line of its own, and fails the program.
    EXPECT_EQ(texts_after(lines, "joined"), (std::vector<std::string>{"0", "1", "2", "3"}))
        << "the threads joined; what it printed: " << ::testing::PrintToString(lines);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ApplicationThreadsWhileExiting,
                         ::testing::Combine(::testing::Values(Language::C, Language::Cpp),
                                            ::testing::ValuesIn(kThreadCalls),
                                            ::testing::Values(Join::AfterLibraryHandler, Join::BeforeLibraryHandler),
                                            ::testing::Values(Network::Refused, Network::Devnet)),
                         [](const ::testing::TestParamInfo<ThreadsCase>& info) {
                           return std::string(name_of(std::get<0>(info.param))) + "_" + std::get<1>(info.param) +
                                  "_" + name_of(std::get<2>(info.param)) + "_" + name_of(std::get<3>(info.param));
                         });

// One call on the exiting thread after the library's exit handler, and the lines it prints.
struct LateCall {
  const char* call;
  std::vector<std::string> lines;
};

void PrintTo(const LateCall& late, std::ostream* out) { *out << late.call; }

std::string status_line(const std::string& call, vumo_status status) {
  return "late " + call + " " + std::to_string(static_cast<unsigned>(status));
}

const LateCall kLateCalls[] = {
    // Shutting down what the exit has shut down already: nothing left to do.
    {"destroy", {status_line("destroy", STATUS_OK)}},
    // The account the exit shut down is no longer configured.
    {"send", {status_line("send", STATUS_ACCOUNT_NOT_CONFIGURED)}},
    {"value_store", {status_line("value_store", STATUS_ACCOUNT_NOT_CONFIGURED)}},
    {"inbox_list", {status_line("inbox_list", STATUS_ACCOUNT_NOT_CONFIGURED)}},
    // Refused once the exit has begun, before a file is made; the account it leaves is let go.
    {"configure", {status_line("configure", STATUS_TASK_TRANSITION_INVALID), status_line("configure-destroy", STATUS_OK)}},
    // The store engine still works: the existing store opens with its key, not with another.
    {"opens_with_key", {"late opens_with_key 0 1", "late opens_with_other_key 0 0"}},
    // The crypto library still works: SHA3-256("abc"), FIPS 202's test vector.
    {"hash", {"late hash 3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"}},
    {"object", {"late object 0 3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"}},
};

using LateCase = std::tuple<Language, LateCall>;

class LateCallOnTheExitingThread : public ExitingApplication, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateCallOnTheExitingThread, AnswersAsDocumentedAndTheProcessEndsWithItsStatus) {
  const auto& [language, late] = GetParam();
  for (int round = 1; round <= rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string directory = round_directory(round);
    const auto lines = exits_with_three(language, {"late", late.call}, directory, Network::Devnet);
    if (HasFatalFailure()) return;
    EXPECT_EQ(texts_after(lines, "late"), texts_after(late.lines, "late"))
        << "what it printed: " << ::testing::PrintToString(lines);
    // Neither the store nor its lock file: a configure refused makes nothing.
    for (const char* file : {"late.db", "late.db.lock", "late.db-journal", "late.db-wal"}) {
      EXPECT_FALSE(std::filesystem::exists(directory + "/" + file)) << file << " was left behind";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, LateCallOnTheExitingThread,
                         ::testing::Combine(::testing::Values(Language::C, Language::Cpp),
                                            ::testing::ValuesIn(kLateCalls)),
                         [](const ::testing::TestParamInfo<LateCase>& info) {
                           return std::string(name_of(std::get<0>(info.param))) + "_" + std::get<1>(info.param).call;
                         });

}  // namespace
}  // namespace vumo::interface::testing
