#include "received_message.hpp"

#include <vector>

#include "account/callbacks.hpp"
#include "content2/records.hpp"
#include "records/records.hpp"

namespace console_fuzz {

vumo_message* received_message(const std::uint8_t* envelope, std::size_t size, const std::uint8_t* sender,
                               const std::uint8_t* recipient) {
  vumo_anonymous_message* decoded = nullptr;
  if (vumo_anonymous_message_decode(&decoded, envelope, size) != STATUS_OK) return nullptr;
  auto* message = new vumo_message{vumo::core::account::ReceivedMessage{
      std::nullopt, std::vector<std::uint8_t>(sender, sender + 33), std::vector<std::uint8_t>(recipient, recipient + 33),
      decoded->message.content(), std::vector<std::uint8_t>(32, 0), 1'750'000'000, 1}};
  vumo_anonymous_message_destroy(decoded);
  return message;
}

}  // namespace console_fuzz
