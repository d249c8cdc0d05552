#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vumo::devnet {

// Checks an authentication token the way the network's services would: the right size,
// version and type, bound to the SHA3-256 of `payload`, signed by the key it names and not
// expired (system time, `now_unix_seconds`). Returns an empty text when it holds, else why not.
std::string check_authentication_token(std::span<const std::uint8_t> token, std::span<const std::uint8_t> payload,
                                       std::int64_t now_unix_seconds);

}  // namespace vumo::devnet
