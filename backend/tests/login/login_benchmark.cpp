// Time from the mobile app's scan of a login code to the session arriving on the stream, over
// a devnet process, for 50 logins of one administrator; prints p50 and p99 of the whole and of
// each step in order (the steps end where the next begins, so they add up to the whole). Not a test: run it by hand (build target console_login_benchmark).

#include <algorithm>
#include <iostream>
#include <map>

#include "login_fixture.hpp"

namespace login_test {
namespace {

using Clock = std::chrono::steady_clock;

// The console's login network, noting when each call starts and ends.
class TimedNetwork final : public zub::services::LoginNetwork {
 public:
  explicit TimedNetwork(std::shared_ptr<zub::services::LoginNetwork> network) : network_(std::move(network)) {}

  zub::vumo::Result<zub::vumo::DiscoveryQR> GetDiscoveryRequestQR() override {
    return network_->GetDiscoveryRequestQR();
  }
  zub::vumo::Result<void> SendCredentialPresentationRequest(const zub::vumo::Address& recipient) override {
    const auto started = Clock::now();
    auto sent = network_->SendCredentialPresentationRequest(recipient);
    note("request", started);
    return sent;
  }
  zub::vumo::Result<std::vector<bnd::credential::VerifiableCredential>> TrustedCredentials(
      const bnd::credential::Address& subject, std::span<const bnd::credential::VerifiablePresentation> presentations) override {
    const auto started = Clock::now();
    auto trusted = network_->TrustedCredentials(subject, presentations);
    note("credentials", started);
    return trusted;
  }
  zub::vumo::Result<bool> IdentityHoldsKey(const zub::vumo::Address& document, const zub::vumo::Address& key,
                                           std::chrono::system_clock::time_point at) override {
    const auto started = Clock::now();
    auto holds = network_->IdentityHoldsKey(document, key, at);
    note("identity", started);
    return holds;
  }

  // The start and end of the last call of each kind.
  std::pair<Clock::time_point, Clock::time_point> Last(const std::string& kind) {
    std::lock_guard lock(mutex_);
    return calls_[kind];
  }

 private:
  void note(const std::string& kind, Clock::time_point started) {
    std::lock_guard lock(mutex_);
    calls_[kind] = {started, Clock::now()};
  }

  std::shared_ptr<zub::services::LoginNetwork> network_;
  std::mutex mutex_;  // guards calls_
  std::map<std::string, std::pair<Clock::time_point, Clock::time_point>> calls_;
};

class LoginBenchmark : public LoginFixture {};

TEST_F(LoginBenchmark, ScanToSession) {
  constexpr int kLogins = 50;
  auto timed = std::make_shared<TimedNetwork>(
      zub::services::ClientLoginNetwork(clients.front(), "development", issuer_address()));
  service->SetLoginNetwork(timed);
  MobileAppDouble& admin = app("admin@example.org");

  const std::vector<std::string> steps = {
      "whole: scan to session",
      "scan to discovery response in the console",
      "discovery response to credential request sent",
      "request sent to presentation in the console",
      "presentation to identity check",
      "identity check (document resolved)",
      "identity check to credential check",
      "credential check (credential graph)",
      "credential check to session on the stream",
  };
  std::map<std::string, std::vector<double>> milliseconds;
  const auto add = [&](const std::string& step, Clock::duration took) {
    milliseconds[step].push_back(std::chrono::duration<double, std::milli>(took).count());
  };
  for (int i = 0; i < kLogins; ++i) {
    const Login done = login(admin);
    ASSERT_FALSE(done.events.empty());
    ASSERT_EQ(done.events.front()["status"], "completed") << done.events.front().dump();
    const auto [discovered, presented] = handled->LastHandled();
    const auto request = timed->Last("request");
    const auto credentials = timed->Last("credentials");
    const auto identity = timed->Last("identity");
    add(steps[0], done.scanToEnd);
    add(steps[1], discovered - done.scanned);
    add(steps[2], request.second - discovered);
    add(steps[3], presented - request.second);
    add(steps[4], identity.first - presented);
    add(steps[5], identity.second - identity.first);
    add(steps[6], credentials.first - identity.second);
    add(steps[7], credentials.second - credentials.first);
    add(steps[8], done.ended - credentials.second);
  }
  const auto at = [](std::vector<double> values, double quantile) {
    std::ranges::sort(values);
    return values[std::min<std::size_t>(values.size() - 1, static_cast<std::size_t>(quantile * values.size()))];
  };
  std::cout << "scan to session over " << kLogins << " logins (ms):\n";
  for (const std::string& step : steps) {
    std::cout << "  " << step << ": p50 " << at(milliseconds[step], 0.50) << ", p99 " << at(milliseconds[step], 0.99)
              << "\n";
  }
}

}  // namespace
}  // namespace login_test
