#pragma once

// The five handlers the account gives its relay client. They reach the account's parts
// through its slots, so after shutdown has taken the store they drop what they are given.

#include <memory>

#include "account/parts.hpp"
#include "transport/websocket/websocket.hpp"

namespace vumo::core::account {

// The connect handler hands its work off to the account's runtime (it is called on the relay
// client's network threads and must not block them).
std::shared_ptr<const transport::websocket::WebsocketHandlers> make_websocket_handlers(const AccountParts& parts);

}  // namespace vumo::core::account
