#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "keypair/keypair.hpp"

namespace vumo::devnet {

// Checks an authentication token the way the network's services would: the right size,
// version and type, bound to the SHA3-256 of `payload`, signed by the key it names and not
// expired (`now_unix_seconds`). Returns an empty text when it holds, else why not; `expired`
// tells a token past its time from one that is not valid at all.
std::string check_authentication_token(std::span<const std::uint8_t> token, std::span<const std::uint8_t> payload,
                                       std::int64_t now_unix_seconds, bool* expired = nullptr);

// The address of the key that signed a token `check_authentication_token` accepted.
std::span<const std::uint8_t> authentication_token_issuer(std::span<const std::uint8_t> token);

// A registration token (wire type 6) for `subject` registering `registered`, signed by
// `issuer`, the devnet's own issuing key. Both addresses must be 33 bytes.
std::vector<std::uint8_t> issue_registration_token(const core::keypair::SigningKeyPair& issuer,
                                                   std::span<const std::uint8_t> subject,
                                                   std::span<const std::uint8_t> registered, std::int64_t issued,
                                                   std::int64_t expires);

}  // namespace vumo::devnet
