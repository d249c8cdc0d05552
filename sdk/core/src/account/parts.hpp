#pragma once

// What handlers, tasks and operations keep of an account: its runtime and its shared slots,
// never the account itself, so that they see parts taken out by shutdown.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "account/callbacks.hpp"
#include "account/slot.hpp"
#include "storage/connection.hpp"
#include "token/authenticator.hpp"
#include "transport/rpc/rpc.hpp"
#include "transport/websocket/websocket.hpp"

namespace vumo::core::account {

namespace inbox {
struct InboxState;
}

struct AccountParts {
  boost::asio::any_io_executor runtime;
  SharedSlot<storage::Connection> storage;
  SharedSlot<transport::websocket::Websocket> websocket;
  SharedSlot<transport::rpc::Rpc> rpc;
  std::shared_ptr<token::Authenticator> authenticator;
  std::shared_ptr<const AccountCallbacks> callbacks;  // never null
  std::shared_ptr<inbox::InboxState> inbox;           // never null
};

}  // namespace vumo::core::account
