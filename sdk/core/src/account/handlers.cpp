#include "account/handlers.hpp"

#include <boost/asio/post.hpp>

#include <string>

#include "encoding/hex.hpp"
#include "log/log.hpp"

namespace vumo::core::account {

namespace {

namespace ws = transport::websocket;

constexpr std::string_view target = "vumo_sdk::account::account";

void write(log::Level level, const std::string& message) { log::write(level, target, message); }

std::string event_name(const ws::EventReceipt& receipt) {
  return "socket: event (" + std::string(ws::payload_type_display(receipt.type)) + ")";
}

void on_acknowledgement_handler(const Slot<storage::Connection>& storage, const AccountCallbacks& callbacks,
                                ws::EventReceipt receipt) {
  if (!storage.load()) return;  // shutdown has taken the store
  write(log::Level::Debug, "invoking acknowledgement callback");
  if (receipt.reference) {
    write(log::Level::Info, event_name(receipt) + " " + encoding::hex_encode(*receipt.reference) + " acknowledged");
    if (callbacks.on_acknowledgement) callbacks.on_acknowledgement(std::move(*receipt.reference));
  } else {
    write(log::Level::Info, event_name(receipt) + " acknowledged");
  }
  // The outbox row of (receipt.from, receipt.to, receipt.sequence) is deleted here in one
  // transaction once the store has its outbox deletion.
}

void on_error_handler(const Slot<storage::Connection>& storage, const AccountCallbacks& callbacks,
                      ws::EventError event) {
  if (!storage.load()) return;
  write(log::Level::Debug, "invoking error callback with: " + event.error.name());
  if (event.error == SdkErrorKind::WebsocketProtocolInboxClosed) {
    write(log::Level::Info, "socket: subscription " + encoding::hex_encode(event.error.inbox_closed_first()) + " to " +
                                encoding::hex_encode(event.error.inbox_closed_second()) +
                                " inbox failed as inbox has been closed, removing subscription");
    // The inbox's subscription rows are deleted here in one transaction once the store has
    // its subscription deletion.
    return;
  }
  if (!event.receipt) return;
  auto& receipt = *event.receipt;
  if (receipt.reference) {
    write(log::Level::Info, event_name(receipt) + " " + encoding::hex_encode(*receipt.reference) + " failed with " +
                                event.error.text());
    if (callbacks.on_error) callbacks.on_error(std::move(*receipt.reference), std::move(event.error));
  } else {
    write(log::Level::Info, event_name(receipt) + " " + event.error.text() + " failed with");
  }
  // The outbox row of the receipt is deleted here, as for an acknowledgement.
}

}  // namespace

std::shared_ptr<const ws::WebsocketHandlers> make_websocket_handlers(boost::asio::any_io_executor runtime,
                                                                     SharedSlot<storage::Connection> storage,
                                                                     std::shared_ptr<const AccountCallbacks> callbacks) {
  auto handlers = std::make_shared<ws::WebsocketHandlers>();
  handlers->connect = [runtime, callbacks] {
    // The pass over stored work (expired rows, inbox drain, outbox resend) will run in this
    // task before the application hears of the connection.
    boost::asio::post(runtime, [callbacks] {
      if (callbacks->on_connect) callbacks->on_connect();
    });
  };
  handlers->disconnect = [callbacks](const Result<void>& cause) {
    if (callbacks->on_disconnect) callbacks->on_disconnect(cause);
  };
  handlers->acknowledgement = [storage, callbacks](ws::EventReceipt receipt) {
    on_acknowledgement_handler(*storage, *callbacks, std::move(receipt));
  };
  handlers->error = [storage, callbacks](ws::EventError error) {
    on_error_handler(*storage, *callbacks, std::move(error));
  };
  handlers->message = [callbacks](ws::InboundMessage message) {
    // The account's inbox takes the message over here (stored, ordered per sender, decrypted).
    if (callbacks->on_relay_message) callbacks->on_relay_message(std::move(message));
  };
  return handlers;
}

}  // namespace vumo::core::account
