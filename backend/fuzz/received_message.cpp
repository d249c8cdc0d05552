/*
 * Builds the SDK records and key material that fuzz inputs need: a message handle from raw
 * envelope bytes, and the addresses, first operation and operation hash of fixed test identities.
 * Every key is derived anew from a seed, so identity_genesis and identity_address agree for the
 * same sandbox flag without sharing state.
 */
#include "received_message.hpp"

#include <vector>

#include "account/callbacks.hpp"
#include "console_grant.hpp"
#include "console_peers.hpp"
#include "content2/records.hpp"
#include "keypair/keypair.hpp"
#include "records/records.hpp"

namespace console_fuzz {

vumo_message* received_message(const std::uint8_t* envelope, std::size_t size, const std::uint8_t* sender,
                               const std::uint8_t* recipient) {
  vumo_anonymous_message* decoded = nullptr;
  if (vumo_anonymous_message_decode(&decoded, envelope, size) != STATUS_OK) return nullptr;
  // The vectors copy 33 bytes from each address pointer, so a shorter buffer would be read past
  // its end; the caller's buffers need not outlive the call.
  auto* message = new vumo_message{vumo::core::account::ReceivedMessage{
      std::nullopt, std::vector<std::uint8_t>(sender, sender + 33), std::vector<std::uint8_t>(recipient, recipient + 33),
      decoded->message.content(), std::vector<std::uint8_t>(32, 0), 1'750'000'000, 1}};
  // Has to follow the construction above, which still reads decoded->message.
  vumo_anonymous_message_destroy(decoded);
  return message;
}

std::array<std::uint8_t, 33> peer_address(unsigned which) {
  const auto seed = peer_seed(which);
  const auto pair = vumo::core::keypair::SigningKeyPair::from_seed(seed);
  std::array<std::uint8_t, 33> address{};
  // std::copy writes as many bytes as the key holds, so a longer key would run past the array.
  if (pair.public_key.size() != address.size()) std::abort();
  std::copy(pair.public_key.begin(), pair.public_key.end(), address.begin());
  return address;
}

std::vector<std::uint8_t> identity_genesis(bool sandbox, std::int64_t timestamp) {
  namespace hg = vumo::core::hashgraph;
  const auto root = vumo::core::keypair::SigningKeyPair::from_seed(identity_seed(sandbox));
  const auto peer = vumo::core::keypair::SigningKeyPair::from_seed(peer_seed(1));
  hg::testing::OperationFields fields;
  fields.timestamp = timestamp;
  fields.actions = {hg::testing::grant_embedded(root.public_key, hg::kRoleVerification | hg::kRoleInvocation),
                    hg::testing::grant_embedded(peer.public_key, hg::kRoleAuthentication)};
  // The signer list holds pointers to the local pairs, which therefore have to live until the call
  // returns.
  return hg::testing::sign_operation(root.public_key, hg::testing::build_operation(fields), {&root, &peer});
}

std::array<std::uint8_t, 33> identity_address(bool sandbox) {
  const auto root = vumo::core::keypair::SigningKeyPair::from_seed(identity_seed(sandbox));
  std::array<std::uint8_t, 33> address{};
  if (root.public_key.size() != address.size()) std::abort();
  std::copy(root.public_key.begin(), root.public_key.end(), address.begin());
  return address;
}

std::array<std::uint8_t, 32> grant_operation_hash() { return grant_operation().hash; }

}  // namespace console_fuzz
