// Writes the seeds of the notification target into the directory given: one signed
// notification for the summary of every sample content that can be announced.
#include <string>

#include "event/notification.hpp"
#include "keypair/keypair.hpp"
#include "seed_files.hpp"
#include "test_support.hpp"

int main(int argc, char** argv) {
  using namespace vumo::core;
  const auto directory = fuzz_seeds::directory(argc, argv);
  if (!directory) return 2;
  const auto sender = keypair::SigningKeyPair::generate();
  const auto recipient = keypair::SigningKeyPair::generate().public_key;
  int index = 0;
  for (const auto& content : message::testing::sample_contents()) {
    auto summary = message::ContentSummary::of(content);
    if (!summary) continue;
    event::Notification notification{sender.public_key, recipient, std::move(*summary)};
    auto bytes = notification.encode(sender);
    if (!bytes) continue;
    fuzz_seeds::write(*directory / ("notification-" + std::to_string(index++)), *bytes);
  }
  return index > 0 ? 0 : 1;
}
