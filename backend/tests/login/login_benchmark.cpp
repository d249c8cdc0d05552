// Time from the mobile app's scan of a login code to the session arriving on the stream, over
// a devnet process, for 50 logins of one administrator; prints p50 and p99. Not a test: run
// it by hand (build target console_login_benchmark).

#include <algorithm>
#include <iostream>

#include "login_fixture.hpp"

namespace login_test {
namespace {

class LoginBenchmark : public LoginFixture {};

TEST_F(LoginBenchmark, ScanToSession) {
  constexpr int kLogins = 50;
  MobileAppDouble& admin = app("admin@example.org");
  std::vector<double> milliseconds;
  for (int i = 0; i < kLogins; ++i) {
    const Login done = login(admin);
    ASSERT_FALSE(done.events.empty());
    ASSERT_EQ(done.events.back()["status"], "completed") << done.events.back().dump();
    milliseconds.push_back(std::chrono::duration<double, std::milli>(done.scanToEnd).count());
  }
  std::ranges::sort(milliseconds);
  const auto at = [&](double quantile) {
    return milliseconds[std::min<std::size_t>(milliseconds.size() - 1,
                                              static_cast<std::size_t>(quantile * milliseconds.size()))];
  };
  std::cout << "scan to session over " << kLogins << " logins: p50 " << at(0.50) << " ms, p99 " << at(0.99)
            << " ms, min " << milliseconds.front() << " ms, max " << milliseconds.back() << " ms\n";
}

}  // namespace
}  // namespace login_test
