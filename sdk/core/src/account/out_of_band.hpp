#pragma once

// A key package handed over by other means than the relay (inside a QR code, for instance):
// the first step of a connection whose peer has no inbox of ours to send to.

#include <cstdint>
#include <span>

#include "account/callbacks.hpp"
#include "error/sdk_error.hpp"
#include "storage/connection.hpp"

namespace vumo::core::account {

// Creates and stores a new key package for the stored signing key pair `as_address`, with an
// expiry row when `expires` > 0 (stamped with the network time of that step), and a bearer
// token of the key pair issued at `now` and expiring at `expires`. Runs inside the caller's
// transaction. KeyPairNotFound without a stored key pair at `as_address`.
Result<KeyPackage> negotiate_out_of_band(storage::Connection& connection, std::span<const std::uint8_t> as_address,
                                         std::int64_t expires, std::int64_t now);

}  // namespace vumo::core::account
