// Push notifications arrive through the platform's push service from anyone who knows a
// device token: decoding (protobuf form, addresses, the sender's signature, the summary) must
// refuse what is malformed or forged with an error, and a notification that decodes carries
// two whole addresses and a summary of a kind that can be announced.
#include <cstdlib>

#include "event/notification.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vumo::core;
  auto notification = event::Notification::decode(message::ByteView(data, size));
  if (!notification) return 0;
  if (notification->from_address.size() != 33 || notification->to_address.size() != 33) std::abort();
  return 0;
}
