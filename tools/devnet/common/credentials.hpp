#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vumo::devnet {

// Checks an authentication token the way the network's services would: the right size,
// version and type, bound to the SHA3-256 of `payload`, signed by the key it names and not
// expired (`now_unix_seconds`). Returns an empty text when it holds, else why not; `expired`
// tells a token past its time from one that is not valid at all.
std::string check_authentication_token(std::span<const std::uint8_t> token, std::span<const std::uint8_t> payload,
                                       std::int64_t now_unix_seconds, bool* expired = nullptr);

// The address of the key that signed a token `check_authentication_token` accepted.
std::span<const std::uint8_t> authentication_token_issuer(std::span<const std::uint8_t> token);

}  // namespace vumo::devnet
