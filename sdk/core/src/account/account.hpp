#pragma once

// The core record behind an account handle: its runtime, its network identity and, once
// configured, its three network clients, its store and its shutdown signal, each in a slot
// that handlers and tasks share.

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "account/callbacks.hpp"
#include "account/shutdown_signal.hpp"
#include "account/slot.hpp"
#include "error/sdk_error.hpp"
#include "log/log.hpp"
#include "storage/connection.hpp"
#include "token/authenticator.hpp"
#include "transport/object/object_store.hpp"
#include "transport/rpc/rpc.hpp"
#include "transport/websocket/timer.hpp"
#include "transport/websocket/websocket.hpp"

namespace vumo::core::account {

// Settings of the clients that configure builds, and the time source of the metrics tracker.
struct ConfigureOptions {
  transport::rpc::Options rpc;
  transport::object::Options object;
  transport::websocket::WebsocketOptions websocket;
  std::shared_ptr<transport::websocket::Timer> metrics_timer;  // the steady clock when absent
};

class Account {
 public:
  // Unconfigured: a runtime and an empty authenticator.
  Account();
  // Shuts a configured account down (from a thread that is not the account's own), then
  // joins the runtime.
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Makes the account usable, once, blocking the calling thread (up to the rpc client's
  // connect wait). The first configure of the process installs the process-wide log sink:
  // `on_log` receives the lines of every account at most as detailed as `log_level`; later
  // configures keep it. Returns before the relay connection is up.
  // A second configure answers AccountAlreadyConfigured. A configure that fails takes out
  // again what it had put in, so it can be retried.
  Result<void> configure(std::string_view rpc_endpoint, std::string_view object_endpoint,
                         std::string_view message_endpoint, std::string_view storage_path,
                         std::span<const std::uint8_t> storage_key, log::Level log_level, LogCallback on_log,
                         std::shared_ptr<const AccountCallbacks> callbacks, ConfigureOptions options = {});

  // Disconnects the relay client, waits until every background task has ended and closes the
  // store once its last user lets go. AccountNotConfigured when not configured (or already
  // shut down); TaskTransitionInvalid, with nothing changed, when called on one of the
  // account's runtime threads, which would wait on itself.
  Result<void> shutdown();

  const SharedSlot<transport::rpc::Rpc>& rpc() const { return rpc_; }
  const SharedSlot<const transport::object::ObjectStore>& object() const { return object_; }
  const SharedSlot<storage::Connection>& storage() const { return storage_; }
  const SharedSlot<transport::websocket::Websocket>& websocket() const { return websocket_; }
  const std::shared_ptr<token::Authenticator>& authenticator() const { return authenticator_; }
  std::shared_ptr<const transport::rpc::IntegrityProvider> integrity() const { return integrity_.load(); }
  boost::asio::thread_pool& runtime() { return runtime_; }

 private:
  SharedSlot<transport::rpc::Rpc> rpc_ = make_slot<transport::rpc::Rpc>();
  SharedSlot<const transport::object::ObjectStore> object_ = make_slot<const transport::object::ObjectStore>();
  SharedSlot<storage::Connection> storage_ = make_slot<storage::Connection>();
  SharedSlot<transport::websocket::Websocket> websocket_ = make_slot<transport::websocket::Websocket>();
  SharedSlot<ShutdownSignal> shutdown_ = make_slot<ShutdownSignal>();
  std::shared_ptr<token::Authenticator> authenticator_ = std::make_shared<token::Authenticator>();
  std::atomic<std::shared_ptr<const transport::rpc::IntegrityProvider>> integrity_;
  // Declared last: destroyed first, so no task of it outlives the slots it uses.
  boost::asio::thread_pool runtime_;
};

}  // namespace vumo::core::account
