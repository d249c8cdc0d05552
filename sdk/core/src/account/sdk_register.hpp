#pragma once

// The body of the SDK registration, run as a task on the account's runtime by
// `Account::sdk_register`.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "account/callbacks.hpp"
#include "account/operation.hpp"
#include "account/parts.hpp"
#include "token/token.hpp"

namespace vumo::core::account::operation {

// Registers `key`, or the account's own SDK key when none is given, and checks the token the
// network issues before it is stored or installed (see Account::sdk_register).
boost::asio::awaitable<void> sdk_register(AccountParts parts, std::optional<Bytes> key,
                                          Completion<std::optional<token::Token>> completion);

}  // namespace vumo::core::account::operation
