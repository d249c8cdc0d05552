// A receiving account in a process of its own, for the tests that kill it: it configures an
// account on the given store and endpoints and records every message handed to on_message as
// one line "<sender in hex> <sequence>", appended to the record file and made durable with
// fsync before the callback returns, then copied to standard output so that the test can
// follow the stream without polling the file. Log lines go to standard error. It runs until
// it is killed.
//
// Usage: VUMO_E2E_STORE_KEY=<store key in hex> e2e_receiver <store path> <rpc endpoint>
//                     <object endpoint> <relay endpoint> <record file>
// The key comes through the environment, which other users cannot read, not the arguments.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "account/account.hpp"
#include "child_process.hpp"
#include "encoding/hex.hpp"

namespace {

using namespace vumo::core;

using vumo::testing::write_all;

[[noreturn]] void die(const std::string& why) {
  write_all(STDERR_FILENO, "e2e_receiver: " + why + "\n");
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: e2e_receiver <store> <rpc> <objects> <relay> <record file>");
  const char* key_text = std::getenv("VUMO_E2E_STORE_KEY");
  auto key = encoding::hex_decode(key_text == nullptr ? "" : key_text);
  if (!key || key->empty()) die("VUMO_E2E_STORE_KEY does not hold the store key in hexadecimal");
  const int record = ::open(argv[5], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (record < 0) die(std::string("cannot open the record file: ") + std::strerror(errno));

  auto record_mutex = std::make_shared<std::mutex>();
  auto callbacks = std::make_shared<account::AccountCallbacks>();
  callbacks->on_message = [record, record_mutex](account::ReceivedMessage received) {
    const std::string line = encoding::hex_encode(received.sender) + " " + std::to_string(received.sequence) + "\n";
    std::lock_guard lock(*record_mutex);
    if (!write_all(record, line) || ::fsync(record) != 0) die("cannot record a message");
    write_all(STDOUT_FILENO, line);
  };

  account::Account receiver;
  auto configured = receiver.configure(argv[2], argv[3], argv[4], argv[1], *key, log::Level::Info,
                                       [](log::Level, std::string_view text) {
                                         write_all(STDERR_FILENO, std::string(text) + "\n");
                                       },
                                       callbacks);
  if (!configured) die("configure failed: " + configured.error().name());
  for (;;) ::pause();
}
