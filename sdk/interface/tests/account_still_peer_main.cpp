// One side of a conversation in a process of its own, through vumo.h alone, for the tests
// that kill it with SIGKILL. It configures an account on the given store and relay and then
// either
// - receives: every chat handed to on_message is recorded as one line "<sequence> <text>",
//   appended to the record file and made durable with fsync before the callback returns,
//   then copied to standard output; it runs until it is killed; or
// - sends: the chats "<prefix><i>" for i from 1 to <count> to the group, one at a time; each
//   whose send returned STATUS_OK (the relay acknowledged it) is recorded as a line "<text>"
//   in the same way; it then prints "done" and waits to be killed.
// Log lines at warn and above go to standard error.
//
// Usage: VUMO_STILL_STORE_KEY=<store key in hex> account_still_peer <store> <rpc> <objects>
//          <relay> <record file> receive
//        ... send <group in hex> <prefix> <count>
// The key comes through the environment, which other users cannot read, not the arguments.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "account_still_chat.hpp"
#include "child_process.hpp"

namespace {

using namespace vumo::interface::testing;

int record_file = -1;
std::mutex record_mutex;
std::mutex connect_mutex;
std::condition_variable connected_changed;
bool connected = false;

using vumo::testing::write_all;

[[noreturn]] void die(const std::string& why) {
  write_all(STDERR_FILENO, "account_still_peer: " + why + "\n");
  std::_Exit(2);
}

void record(const std::string& line) {
  std::lock_guard lock(record_mutex);
  if (!write_all(record_file, line) || ::fsync(record_file) != 0) die("cannot record");
  write_all(STDOUT_FILENO, line);
}

void on_message(void*, vumo_message* message) {
  const std::string text = chat_text_of(message);
  const auto sequence = vumo_message_sequence(message);
  vumo_message_destroy(message);
  record(std::to_string(sequence) + " " + text + "\n");
}

void on_connect(void*) {
  std::lock_guard lock(connect_mutex);
  connected = true;
  connected_changed.notify_all();
}

void on_log(vumo_log_entry* entry) {
  write_all(STDERR_FILENO, std::string(vumo_log_entry_args(entry)) + "\n");
  vumo_log_entry_destroy(entry);
}

void drop_disconnect(void*, vumo_status) {}
void drop_reference(void*, vumo_reference* reference) { vumo_reference_destroy(reference); }
void drop_error(void*, vumo_reference* reference, vumo_status) { vumo_reference_destroy(reference); }
void drop_commit(void*, vumo_commit* commit) { vumo_commit_destroy(commit); }
void drop_key_package(void*, vumo_key_package* key_package) { vumo_key_package_destroy(key_package); }
void drop_welcome(void*, vumo_welcome* welcome) { vumo_welcome_destroy(welcome); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) die("usage: account_still_peer <store> <rpc> <objects> <relay> <record file> receive|send ...");
  const char* key_text = std::getenv("VUMO_STILL_STORE_KEY");
  auto key = bytes_of_hex(key_text == nullptr ? "" : key_text);
  if (key.empty()) die("VUMO_STILL_STORE_KEY does not hold the store key in hexadecimal");
  const std::string_view role = argv[6];
  if (role != "receive" && !(role == "send" && argc == 10)) die("unknown role or missing arguments");
  record_file = ::open(argv[5], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (record_file < 0) die(std::string("cannot open the record file: ") + std::strerror(errno));

  vumo_account_callbacks callbacks{};
  callbacks.on_connect = on_connect;
  callbacks.on_disconnect = drop_disconnect;
  callbacks.on_acknowledgement = drop_reference;
  callbacks.on_error = drop_error;
  callbacks.on_message = on_message;
  callbacks.on_commit = drop_commit;
  callbacks.on_key_package = drop_key_package;
  callbacks.on_welcome = drop_welcome;
  callbacks.on_log = on_log;
  vumo_account* account = vumo_account_init();
  const vumo_status configured = vumo_account_configure(account, argv[2], argv[3], argv[4], argv[1], key.data(),
                                                        key.size(), LOG_WARN, &callbacks, nullptr);
  if (configured != STATUS_OK) die(std::string("configure failed: ") + vumo_status_message(configured));

  if (role == "send") {
    const auto group_bytes = bytes_of_hex(argv[7]);
    vumo_signing_public_key* group = nullptr;
    if (vumo_signing_public_key_from_bytes(&group, group_bytes.data(), group_bytes.size()) != STATUS_OK) {
      die("the group is not an address");
    }
    {
      std::unique_lock lock(connect_mutex);
      connected_changed.wait(lock, [] { return connected; });
    }
    const int count = std::atoi(argv[9]);
    for (int i = 1; i <= count; ++i) {
      const std::string text = argv[8] + std::to_string(i);
      // A send refused while the link is down stays in the outbox and goes after the
      // reconnect; only the acknowledged ones are recorded.
      if (send_chat_text(account, group, text) == STATUS_OK) record(text + "\n");
    }
    write_all(STDOUT_FILENO, "done\n");
  }
  for (;;) ::pause();
}
