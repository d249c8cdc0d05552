// vumo_mobile_app_double: an administrator's mobile app for trying the console by hand on a
// devnet. It scans one login code, answers the console's requests, and keeps answering
// signing requests until SIGINT or SIGTERM. A code the console no longer waits on (the dialog
// has shown a newer one, or it expired) gets no credential request: the double then ends
// with status 1 and says so.

#include <filesystem>
#include <pthread.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "mobile_app_double.hpp"
#include "qr_image.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vumo_mobile_app_double --rpc URL --object URL --relay URL --issuer URL --store DIR --email ADDR\n"
    "                              [--decline] [--wait SECONDS] (--login-file FILE | --login CODE)\n"
    "FILE is a screenshot (PNG) of the console's sign-in dialog or of any part of the screen that\n"
    "shows the whole QR code, or a text file holding the QR image's address as the browser shows it\n"
    "(\"data:image/svg+xml;base64,...\": right-click the code, copy the image address); \"-\" reads\n"
    "either from standard input. CODE is the login code's text or the image's address itself.\n"
    "SECONDS (default 30, at most 3600) is how long the scan waits for the console to ask for the\n"
    "credentials; without that request the login did not go through and the double exits with 1.\n";

constexpr int kDefaultWaitSeconds = 30;

// The file's bytes; "-" is standard input.
std::optional<std::string> read_saved(const std::string& path) {
  std::ostringstream bytes;
  if (path == "-") {
    bytes << std::cin.rdbuf();
    return bytes.str();
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  bytes << file.rdbuf();
  return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  bool decline = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--decline") {
      decline = true;
    } else if (name.starts_with("--") && i + 1 < argc) {
      flags[name.substr(2)] = argv[++i];
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  for (const char* required : {"rpc", "object", "relay", "issuer", "store", "email"}) {
    if (flags[required].empty()) {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (flags["login"].empty() == flags["login-file"].empty()) {
    std::cerr << kUsage;
    return 2;
  }
  int wait_seconds = kDefaultWaitSeconds;
  if (!flags["wait"].empty()) {
    const std::string& text = flags["wait"];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wait_seconds);
    if (error != std::errc{} || end != text.data() + text.size() || wait_seconds < 1 || wait_seconds > 3600) {
      std::cerr << kUsage;
      return 2;
    }
  }
  // Read before the account starts: a file that is missing is told at once.
  std::string shown = flags["login"];
  if (!flags["login-file"].empty()) {
    auto saved = read_saved(flags["login-file"]);
    if (!saved) {
      std::cerr << "vumo_mobile_app_double: cannot read " << flags["login-file"] << "\n";
      return 1;
    }
    shown = std::move(*saved);
  }
  const auto code = flags["login"].empty() ? vumo::doubles::LoginCodeFromSaved(shown)
                                           : vumo::doubles::LoginCodeFromImage(shown);
  if (!code) {
    std::cerr << "vumo_mobile_app_double: " << code.error() << "\n";
    return 1;
  }

  // Blocked before the account starts its threads, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto app = vumo::doubles::MobileAppDouble::Create(
      {{flags["rpc"], flags["object"], flags["relay"]},
       (std::filesystem::path(flags["store"]) / "account.db").string(),
       flags["issuer"],
       flags["email"]});
  if (!app) {
    std::cerr << "vumo_mobile_app_double: " << app.error() << "\n";
    return 1;
  }
  (*app)->SetApproveSigning(!decline);
  std::cout << "identity=" << (*app)->Identity().String() << " inbox=" << (*app)->InboxAddress().String()
            << std::endl;
  auto group = (*app)->ScanLoginCode(*code);
  if (!group) {
    std::cerr << "vumo_mobile_app_double: " << group.error() << "\n";
    return 1;
  }
  // As the app does on joining the console's conversation: the console learns the administrator's
  // identity (its session's audience) from the introduction.
  if (auto introduced = (*app)->Introduce(*group, {}); !introduced) {
    std::cerr << "vumo_mobile_app_double: " << introduced.error() << "\n";
    return 1;
  }
  // The console asks a code's scanner for credentials only while that login is pending.
  if (!(*app)->WaitForAnswer(vumo::binding::message::ContentType::ContentTypeCredentialPresentationRequest,
                             group->String(), std::chrono::seconds(wait_seconds))) {
    std::cerr << "vumo_mobile_app_double: login did not complete: the console asked for no credentials within "
              << wait_seconds << " s (was the code replaced by a newer one, or expired?)\n";
    return 1;
  }
  std::cout << "login answered in group " << group->String() << "; " << (decline ? "declining" : "approving")
            << " signing requests until interrupted" << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  for (const auto& answer : (*app)->Answers())
    std::cout << "answered " << static_cast<long long>(answer.answered) << " with status "
              << static_cast<long long>(answer.status) << " to " << answer.to << "\n";
  for (const auto& failure : (*app)->Failures()) std::cout << "failed: " << failure << "\n";
  return 0;
}
