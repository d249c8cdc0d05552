#pragma once

// A received message as the SDK hands one to the console, made from an envelope a peer sent:
// the record behind the handle is the SDK's own, so its decoder and its readers see it as they
// see any other. This file sees only C types; the record lives in received_message.cpp, which
// sees the SDK's internal headers (they share names with the binding's).

#include <vumo.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace console_fuzz {

// Decodes the envelope with the SDK's decoder; null when it does not decode. The caller owns
// the handle. `sender` and `recipient` are 33-byte addresses.
vumo_message* received_message(const std::uint8_t* envelope, std::size_t size, const std::uint8_t* sender,
                               const std::uint8_t* recipient);

// The 33-byte signing address of peer `which` (see console_peers.hpp).
std::array<std::uint8_t, 33> peer_address(unsigned which);

// The signed first operation of peer 1's production or sandbox identity (console_peers.hpp),
// made at `timestamp` (seconds): its root key and the peer's key, signed by both.
std::vector<std::uint8_t> identity_genesis(bool sandbox, std::int64_t timestamp);

// The 33-byte address of that identity.
std::array<std::uint8_t, 33> identity_address(bool sandbox);

// The hash of the operation that the seeds' signing responses carry (see console_grant.hpp).
std::array<std::uint8_t, 32> grant_operation_hash();

}  // namespace console_fuzz
