// Writes one frame of every kind a relay sends (acknowledgement, errors, a signed message,
// a message with a token entry) so that the search starts past the verifier.
#include <fstream>
#include <string>

#include "relay_frames.hpp"
#include "relay_rules.hpp"

using namespace vumo::core::transport::websocket::testing;
using vumo::core::keypair::SigningKeyPair;

namespace {
// The directory must already exist, since opening the stream creates only the file; a file of the
// same name is replaced, so a rerun overwrites the earlier seeds.
void write(const std::string& directory, const std::string& name, const Bytes& bytes) {
  std::ofstream(directory + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string directory = argv[1];
  // Both key pairs are new on each run, so the keyed and signed seeds differ from run to run.
  const auto sender = SigningKeyPair::generate();
  const auto recipient = SigningKeyPair::generate().public_key;
  const auto now = vumo::core::transport::websocket::fuzz::kNow;
  // Parentheses give a count and a value: twenty bytes of 1, not the two bytes 20 and 1.
  write(directory, "acknowledgement", event_frame(0, Bytes(20, 1), std::nullopt));
  write(directory, "error", event_frame(1, Bytes(20, 2), error_content(3, {'n', 'o'}, std::nullopt)));
  write(directory, "inbox-closed", event_frame(1, sender.public_key, error_content(5, {}, recipient)));
  write(directory, "message", signed_message_frame(sender, recipient, 1, now, Bytes{1, 2, 3}));
  PayloadFields fields;
  fields.sequence = 9;
  fields.timestamp = now;
  fields.sender = sender.public_key;
  fields.recipient = recipient;
  // Serialised once, after the last field is set: the frame below carries these bytes and the
  // signature covers the same ones, so a field changed later would reach neither.
  const Bytes payload = payload_bytes(fields);
  write(directory, "message-with-token",
        event_frame(3, Bytes(20, 3),
                    message_content(payload, std::vector<SignatureEntry>{{1, {}, Bytes(50, 4)},
                                                                         {0, sender.public_key, sign(sender, payload)}})));
  return 0;
}
