// An account in a process of its own, through vumo.h alone, for the tests that kill it or
// set its clock apart. It reads commands on standard input, one a line:
//   open             opens an inbox: "inbox <hex>"
//   establish        makes a group with the first key package received: "group <hex>"
//   establish <text> the same with the key package of a discovery request, as an anonymous
//                    message in text (handed over out of band, as a scanned code is)
//   send <text>      sends a chat to that group: "sent <content id hex> <text>"
// and writes what happens as lines: "connected", "message <text>", "stalled <text>",
// "acknowledged <content id hex>", "log <text>", "failed <what> <status>".
// usage: account_faults_child <rpc url> <object url> <relay url> <store path>
//                             <chat text to stall on, or -> <log filter, or -> <clock shift s>
// With a clock shift, VUMO_NTP names a server whose clock runs that far off the host's, and
// the account starts only once the network clock has taken it. End of input ends the process.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account_faults_values.hpp"
#include "vumo.h"

namespace {

using vumo::interface::testing::chat_text_of;
using vumo::interface::testing::hex_of;

std::mutex output_mutex;
std::mutex state_mutex;
std::condition_variable state_changed;
vumo_key_package* key_package = nullptr;  // the first received, guarded by state_mutex
std::string stall_on;
std::atomic<bool> stalled{false};
std::string log_filter;

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_connect(void*) { say("connected"); }
void on_disconnect(void*, vumo_status) {}
void on_acknowledgement(void*, vumo_reference* reference) {
  say("acknowledged " + hex_of(vumo_reference_id(reference), 20));
  vumo_reference_destroy(reference);
}
void on_error(void*, vumo_reference* reference, vumo_status status) {
  say("failed relay " + std::to_string(status));
  vumo_reference_destroy(reference);
}
void on_message(void*, vumo_message* message) {
  const std::string text = chat_text_of(message);
  vumo_message_destroy(message);
  if (text == stall_on) {
    stalled = true;
    say("stalled " + text);
    // Until the process is killed or its input ends.
    for (;;) ::pause();
  }
  say("message " + text);
}
void on_commit(void*, vumo_commit* commit) { vumo_commit_destroy(commit); }
void on_key_package(void*, vumo_key_package* received) {
  std::lock_guard lock(state_mutex);
  if (key_package == nullptr) {
    key_package = received;
    received = nullptr;
  }
  state_changed.notify_all();
  vumo_key_package_destroy(received);
}
void on_welcome(void*, vumo_welcome* welcome) { vumo_welcome_destroy(welcome); }
void on_log(vumo_log_entry* entry) {
  const std::string text = vumo_log_entry_args(entry);
  const vumo_log_level level = vumo_log_entry_level(entry);
  vumo_log_entry_destroy(entry);
  // Warnings and errors always: a test that fails shows them among the child's last lines.
  if (level <= static_cast<vumo_log_level>(LOG_WARN) || (log_filter != "-" && text.find(log_filter) != std::string::npos)) say("log " + text);
}

// Switches the network clock on and waits, bounded, until it has taken the server's offset.
bool take_clock_shift(int shift) {
  vumo_ntp_enable();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const long long off = static_cast<long long>(vumo_ntp_now()) - static_cast<long long>(std::time(nullptr));
    if (off - shift <= 1 && shift - off <= 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The key package of a discovery request sent as an anonymous message in text; NULL when
// the text holds none.
vumo_key_package* key_package_of(const std::string& text) {
  vumo_anonymous_message* message = nullptr;
  if (vumo_anonymous_message_decode_from_string(&message, text.c_str()) != STATUS_OK) return nullptr;
  vumo_message_content* content = vumo_anonymous_message_message_content(message);
  vumo_anonymous_message_destroy(message);
  vumo_message_content_discovery_request* request = nullptr;
  vumo_key_package* found = nullptr;
  if (vumo_message_content_as_discovery_request(content, &request) == STATUS_OK) {
    found = vumo_message_content_discovery_request_key_package(request);
    vumo_message_content_discovery_request_destroy(request);
  }
  vumo_message_content_destroy(content);
  return found;
}

void establish(vumo_account* account, const vumo_signing_public_key* inbox, const vumo_key_package* offered,
               vumo_signing_public_key** group) {
  const vumo_status established =
      offered == nullptr ? static_cast<vumo_status>(STATUS_UNKNOWN) : vumo_account_connection_establish(account, inbox, offered, group);
  say(established == STATUS_OK ? "group " + hex_of(*group) : "failed establish " + std::to_string(established));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s <rpc> <object> <relay> <store> <stall text|-> <log filter|-> <clock shift>\n",
                 argv[0]);
    return 2;
  }
  stall_on = argv[5];
  log_filter = argv[6];
  const int shift = std::atoi(argv[7]);
  if (shift != 0 && !take_clock_shift(shift)) {
    std::fprintf(stderr, "the network clock did not take the shift of %d s\n", shift);
    return 1;
  }

  vumo_account_callbacks callbacks{};
  callbacks.on_connect = on_connect;
  callbacks.on_disconnect = on_disconnect;
  callbacks.on_acknowledgement = on_acknowledgement;
  callbacks.on_error = on_error;
  callbacks.on_message = on_message;
  callbacks.on_commit = on_commit;
  callbacks.on_key_package = on_key_package;
  callbacks.on_welcome = on_welcome;
  callbacks.on_log = on_log;
  std::vector<std::uint8_t> store_key(32, 0x5a);
  vumo_account* account = vumo_account_init();
  const vumo_status configured =
      vumo_account_configure(account, argv[1], argv[2], argv[3], argv[4], store_key.data(), store_key.size(),
                             log_filter == "-" ? LOG_INFO : LOG_DEBUG, &callbacks, nullptr);
  if (configured != STATUS_OK) {
    say("failed configure " + std::to_string(configured));
    return 1;
  }

  vumo_signing_public_key* inbox = nullptr;
  vumo_signing_public_key* group = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "open") {
      vumo_signing_public_key_destroy(inbox);
      inbox = nullptr;
      const vumo_status opened = vumo_account_inbox_open(account, 0, &inbox);
      say(opened == STATUS_OK ? "inbox " + hex_of(inbox) : "failed open " + std::to_string(opened));
    } else if (line == "establish") {
      std::unique_lock lock(state_mutex);
      state_changed.wait_for(lock, std::chrono::seconds(20), [] { return key_package != nullptr; });
      establish(account, inbox, key_package, &group);
    } else if (line.starts_with("establish ")) {
      vumo_key_package* offered = key_package_of(line.substr(10));
      establish(account, inbox, offered, &group);
      vumo_key_package_destroy(offered);
    } else if (line.starts_with("send ")) {
      const std::string text = line.substr(5);
      vumo_message_content_chat_builder* builder = vumo_message_content_chat_builder_init();
      vumo_message_content_chat_builder_message(builder, text.c_str());
      vumo_message_content* content = nullptr;
      vumo_status sent = vumo_message_content_chat_builder_finish(builder, &content);
      vumo_message_content_chat_builder_destroy(builder);
      const std::string id = sent == STATUS_OK ? hex_of(vumo_message_content_id(content), 20) : "";
      if (sent == STATUS_OK) sent = vumo_account_message_send(account, group, content);
      vumo_message_content_destroy(content);
      say(sent == STATUS_OK ? "sent " + id + " " + text : "failed send " + std::to_string(sent));
    } else {
      say("failed command " + line);
    }
  }
  vumo_signing_public_key_destroy(inbox);
  vumo_signing_public_key_destroy(group);
  // A callback stalled for good would hold the shutdown for ever.
  if (stalled) std::_Exit(0);
  vumo_key_package_destroy(key_package);
  return vumo_account_destroy(account) == STATUS_OK ? 0 : 1;
}
