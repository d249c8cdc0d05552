#pragma once

// The body of the SDK pairing code, run as a task on the account's runtime by
// `Account::sdk_pairing_code`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "account/operation.hpp"
#include "account/parts.hpp"

namespace vumo::core::account {

// Key roles the pairing code looks at.
inline constexpr std::int64_t messaging_key_role = 64;  // held once the SDK is paired
inline constexpr std::int64_t sdk_key_role = 2048;      // the SDK's own key pair, stored by configure

// Tasks that record a pairing code until its answer arrives.
inline constexpr std::int64_t pairing_task_type = 1;
inline constexpr std::int64_t pairing_follow_up_task_type = 3;
inline constexpr std::int64_t pairing_task_flags = 1;
// How long a peer may send to the SDK inbox with the send token of a pairing code: 91.25 days.
inline constexpr std::int64_t pairing_send_token_lifetime = 7884000;

namespace operation {

// Completes with no text when the account is paired already, with the recorded code while a
// pairing is pending, and otherwise opens, records and subscribes the SDK inbox and
// completes with a new code. The code carries the SDK inbox's send token: it is never logged.
boost::asio::awaitable<void> sdk_pairing_code(AccountParts parts, Completion<std::optional<std::string>> completion);

}  // namespace operation

}  // namespace vumo::core::account
