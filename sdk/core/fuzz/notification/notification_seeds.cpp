// Writes the seeds of the notification target into the directory given: one signed
// notification for the summary of every sample content that can be announced.
#include <cstdio>
#include <fstream>
#include <string>

#include "event/notification.hpp"
#include "keypair/keypair.hpp"
#include "test_support.hpp"

int main(int argc, char** argv) {
  using namespace vumo::core;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_DIRECTORY\n", argv[0]);
    return 2;
  }
  const auto sender = keypair::SigningKeyPair::generate();
  const auto recipient = keypair::SigningKeyPair::generate().public_key;
  int index = 0;
  for (const auto& content : message::testing::sample_contents()) {
    auto summary = message::ContentSummary::of(content);
    if (!summary) continue;
    event::Notification notification{sender.public_key, recipient, std::move(*summary)};
    auto bytes = notification.encode(sender);
    if (!bytes) continue;
    std::ofstream(std::string(argv[1]) + "/notification-" + std::to_string(index++), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  return index > 0 ? 0 : 1;
}
