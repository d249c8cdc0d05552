// The console executable as an operator starts it: flags, configuration failures and a start
// on defaults, each in a child process with its own working directory and environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../api/test_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Process {
 public:
  // Starts the console in `directory` with exactly `environment` (plus PATH).
  Process(const fs::path& directory, const std::map<std::string, std::string>& environment,
          const std::vector<std::string>& arguments = {})
      : directory_(directory) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(directory.c_str()) != 0) ::_exit(127);
      const int out = ::open((directory / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open((directory / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "TZ=UTC"};
      for (const auto& [name, value] : environment) env_strings.push_back(name + "=" + value);
      std::vector<char*> env;
      for (auto& entry : env_strings) env.push_back(entry.data());
      env.push_back(nullptr);
      std::vector<std::string> argument_strings = {CONSOLE_EXECUTABLE};
      argument_strings.insert(argument_strings.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (auto& entry : argument_strings) argv.push_back(entry.data());
      argv.push_back(nullptr);
      ::execve(CONSOLE_EXECUTABLE, argv.data(), env.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the exit status (up to ten seconds).
  int Wait() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -2;
  }
  bool Running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  std::string Stdout() const { return read_file(directory_ / "stdout.txt"); }
  std::string Stderr() const { return read_file(directory_ / "stderr.txt"); }

 private:
  fs::path directory_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// One HTTP/1.1 exchange on 127.0.0.1; the raw response, or empty when nothing listens.
std::string http_get(std::uint16_t port, const std::string& target, const std::string& extra_header = {}) {
  return test_client::exchange_text(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_header + "\r\n");
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("console_process_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
    fs::create_directories(directory_ / "storage");
  }
  void TearDown() override { fs::remove_all(directory_); }
  fs::path directory_;
};

TEST_F(ProcessTest, VersionPrintsTwoLinesEvenWithABrokenConfiguration) {
  std::ofstream(directory_ / ".env") << "not a dotenv line\n";
  Process process(directory_, {}, {"-version"});
  EXPECT_EQ(process.Wait(), 0);
  EXPECT_EQ(process.Stdout(), "Version: 0.33.0\nRevision: 2\n");
}

TEST_F(ProcessTest, CommandLineErrorsAndHelp) {
  Process unknown(directory_, {}, {"-bogus"});
  EXPECT_EQ(unknown.Wait(), 2);
  EXPECT_NE(unknown.Stderr().find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(unknown.Stderr().find("Print version and revision information and exit"), std::string::npos);
  Process help(directory_, {}, {"-h"});
  EXPECT_EQ(help.Wait(), 0);
  Process after_arguments(directory_, {}, {"serve", "-version"});  // parsing stops at "serve"
  EXPECT_EQ(after_arguments.Wait(), 1);                          // so it starts, and fails: no secret
}

TEST_F(ProcessTest, StartUpFailuresExitWithStatusOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* dotenv;
    bool on_stderr;
    const char* expected;
  };
  const Case cases[] = {
      {"broken dotenv", {}, "ZUB_JWT_SECRET\n", true, "Failed to load configuration: "},
      {"empty JWT secret", {{"ZUB_ENCRYPTION_KEY", kKey}}, nullptr, false, "ZUB_JWT_SECRET is empty"},
      {"database directory missing",
       {{"ZUB_JWT_SECRET", "s3cret-value-long-enough"}, {"ZUB_ENCRYPTION_KEY", kKey}, {"ZUB_DB_PATH", "missing/dir/app.db"}},
       nullptr, false, "msg=\"Failed to initialize database\""},
      {"empty encryption key", {{"ZUB_JWT_SECRET", "s3cret-value-long-enough"}}, nullptr, false,
       "msg=\"Failed to initialize encryption service\""},
      {"short encryption key", {{"ZUB_JWT_SECRET", "s3cret-value-long-enough"}, {"ZUB_ENCRYPTION_KEY", "c2hvcnQ="}}, nullptr,
       false, "msg=\"Failed to initialize encryption service\""},
      {"empty Vumo API auth key", {{"ZUB_JWT_SECRET", "s3cret-value-long-enough"}, {"ZUB_ENCRYPTION_KEY", kKey}},
       nullptr, false, "msg=\"Failed to initialize Vumo API service\""},
  };
  for (const Case& c : cases) {
    fs::remove(directory_ / ".env");
    if (c.dotenv != nullptr) std::ofstream(directory_ / ".env") << c.dotenv;
    Process process(directory_, c.environment);
    EXPECT_EQ(process.Wait(), 1) << c.name;
    const std::string output = c.on_stderr ? process.Stderr() : process.Stdout();
    EXPECT_NE(output.find(c.expected), std::string::npos) << c.name << ": " << output;
    EXPECT_EQ(output.find("s3cret"), std::string::npos) << c.name;
    EXPECT_EQ(output.find(kKey), std::string::npos) << c.name;
  }
}

TEST_F(ProcessTest, StartsOnDefaultsServesTheFrontEndAndGuardsTheApi) {
  const std::uint16_t port = test_client::released_port();
  // Settings from the dotenv file, as scripts/run.sh writes them; the port from the environment.
  std::ofstream(directory_ / ".env") << "ZUB_JWT_SECRET=s3cret-value-long-enough\nZUB_ENCRYPTION_KEY=" << kKey
                                     << "\nZUB_VUMO_API_AUTH_KEY=s3cret-operator-key\n";
  Process process(directory_, {{"ZUB_SERVER_PORT", std::to_string(port)}, {"LOG_LEVEL", "DEBUG"}});
  std::string index;
  for (int i = 0; i < 1000 && index.empty() && process.Running(); ++i) {
    index = http_get(port, "/");
    if (index.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(index.substr(0, 15), "HTTP/1.1 200 OK") << process.Stdout() << process.Stderr();
  EXPECT_NE(index.find("<title>Vumo Admin</title>"), std::string::npos);
  EXPECT_EQ(http_get(port, "/v1/org").substr(0, 12), "HTTP/1.1 400");
  const std::string refused = http_get(port, "/v1/org", "Authorization: Bearer not.a.token\r\n");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 401");
  EXPECT_NE(refused.find(R"({"message":"invalid or expired jwt"})"), std::string::npos);
  EXPECT_TRUE(fs::exists(directory_ / "storage" / "app.db"));

  const std::string log = process.Stdout();
  EXPECT_NE(log.find("level=INFO msg=\"Starting application\" version=0.33.0 revision=2"), std::string::npos) << log;
  EXPECT_NE(log.find("level=INFO msg=\"Starting server\" port=" + std::to_string(port)), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);

  // A second console on the same port cannot serve.
  Process second(directory_, {{"ZUB_SERVER_PORT", std::to_string(port)}});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stdout().find("msg=\"Failed to start server\""), std::string::npos) << second.Stdout();
}

}  // namespace
