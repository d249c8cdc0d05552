#pragma once

// What handlers, tasks and operations keep of an account: its runtime and its shared slots,
// never the account itself, so that they see parts taken out by shutdown.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

#include "account/callbacks.hpp"
#include "account/slot.hpp"
#include "storage/connection.hpp"
#include "token/authenticator.hpp"
#include "transport/object/object_store.hpp"
#include "transport/rpc/rpc.hpp"
#include "transport/websocket/websocket.hpp"

namespace vumo::core::account {

namespace inbox {
struct InboxState;
}

// Per account: keeps stored-work passes from overlapping, so that two of them never send one
// outbox row side by side. Every member is guarded by `mutex`.
struct StoredWorkState {
  std::mutex mutex;
  bool running = false;
  // A pass was asked for while one ran: the running one goes round again.
  bool again = false;
  // Counts the passes asked for; a round that sees it move on stops early, as the newer
  // connection's round sends everything again.
  std::uint64_t requests = 0;
};

struct AccountParts {
  boost::asio::any_io_executor runtime;
  SharedSlot<storage::Connection> storage;
  SharedSlot<transport::websocket::Websocket> websocket;
  SharedSlot<transport::rpc::Rpc> rpc;
  std::shared_ptr<token::Authenticator> authenticator;
  std::shared_ptr<const AccountCallbacks> callbacks;  // never null
  std::shared_ptr<inbox::InboxState> inbox;           // never null
  std::shared_ptr<StoredWorkState> stored_work = std::make_shared<StoredWorkState>();  // never null
  SharedSlot<const transport::object::ObjectStore> object = make_slot<const transport::object::ObjectStore>();
};

}  // namespace vumo::core::account
