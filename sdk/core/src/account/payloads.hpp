#pragma once

// The relay payloads of a connection's three events: the key package a negotiation sends to
// the peer's inbox, and the commit and welcome that establishing a group sends to the group
// inbox and to the requester. Each is a finished `ProtocolPayload` whose content is the
// finished body table of its type; the sender is the signing key pair's public key and the
// timestamp the network now when encoded.

#include <cstdint>
#include <span>
#include <vector>

#include "keypair/keypair.hpp"

namespace vumo::core::account::operation {

using PayloadBytes = std::vector<std::uint8_t>;
using PayloadView = std::span<const std::uint8_t>;

PayloadBytes encode_key_package_payload(const keypair::SigningKeyPair& sender, PayloadView recipient,
                                        std::uint64_t sequence, PayloadView key_package, PayloadView send_token,
                                        PayloadView push_token);

// The group is new, so its first event is always sequence 1.
PayloadBytes encode_commit_payload(const keypair::SigningKeyPair& sender, PayloadView group_address,
                                   PayloadView commit);

PayloadBytes encode_welcome_payload(const keypair::SigningKeyPair& sender, PayloadView recipient,
                                    std::uint64_t sequence, PayloadView welcome, PayloadView send_token,
                                    PayloadView subscription_token);

}  // namespace vumo::core::account::operation
