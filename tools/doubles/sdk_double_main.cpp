// vumo_sdk_double: a developer's SDK instance for trying the console's pairing by hand on a
// devnet. It prints its pairing code, waits for the console's pairing response and prints it.

#include <filesystem>
#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "developer_sdk_double.hpp"

namespace {

// The 300 seconds named here are the default that main puts in its flags map, so the two have to
// change together.
constexpr const char* kUsage =
    "usage: vumo_sdk_double --rpc URL --object URL --relay URL --store DIR [--wait SECONDS]\n"
    "Waits 300 seconds for the pairing unless told otherwise.\n";

// The words of an answer's status, with its number as the network carries it.
std::string statusText(vumo::binding::message::ResponseStatus status) {
  // The position is the status number, so the order matters: 4 reads "bad request" and 9
  // "conflict".
  static constexpr const char* kWords[] = {"unknown",   "ok",           "accepted",  "created",        "bad request",
                                           "unauthorized", "forbidden", "not found", "not acceptable", "conflict"};
  const auto number = static_cast<long long>(status);
  // The range is checked before the table is indexed; 10 or a negative number gives "unnamed" with
  // the number after it.
  const char* words = number >= 0 && number < static_cast<long long>(std::size(kWords)) ? kWords[number] : "unnamed";
  return std::string(words) + " (" + std::to_string(number) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags{{"wait", "300"}};
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // Arguments go in pairs, so a flag without a value after it ends in the usage text. A repeated
    // flag keeps its last value.
    if (!name.starts_with("--") || i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    flags[name.substr(2)] = argv[++i];
  }
  long wait_seconds = 0;
  try {
    // stol throws on text without a leading number and on overflow; both become -1, which the
    // check below refuses.
    wait_seconds = std::stol(flags["wait"]);
  } catch (const std::exception&) {
    wait_seconds = -1;
  }
  // operator[] adds an empty entry for a flag that was not given, so missing and empty values are
  // refused alike.
  if (flags["rpc"].empty() || flags["object"].empty() || flags["relay"].empty() || flags["store"].empty() ||
      wait_seconds <= 0) {
    std::cerr << kUsage;
    return 2;
  }

  auto sdk = vumo::doubles::DeveloperSdkDouble::Create(
      {{flags["rpc"], flags["object"], flags["relay"]}, (std::filesystem::path(flags["store"]) / "account.db").string()});
  if (!sdk) {
    std::cerr << "vumo_sdk_double: " << sdk.error() << "\n";
    return 1;
  }
  auto code = (*sdk)->PairingCode();
  if (!code) {
    std::cerr << "vumo_sdk_double: " << code.error() << "\n";
    return 1;
  }
  // endl flushes, so the code is visible before the wait below blocks.
  std::cout << "pairing code: " << *code << std::endl;

  const auto pairing = (*sdk)->WaitForPairing(std::chrono::seconds(wait_seconds));
  for (const auto& failure : (*sdk)->Failures()) std::cerr << "failed: " << failure << "\n";
  if (!pairing) {
    std::cerr << "vumo_sdk_double: no pairing response\n";
    return 1;
  }
  const bool granted = pairing->operation && (*sdk)->GrantsPairingKey(*pairing->operation);
  std::cout << "pairing response: status " << statusText(pairing->status) << ", document "
            << (pairing->document_address.empty() ? "none" : pairing->document_address) << ", key "
            << (granted ? "granted" : "not granted") << std::endl;
  // Success means the key was granted; 1 is any later failure and 2 wrong usage.
  return granted ? 0 : 1;
}
