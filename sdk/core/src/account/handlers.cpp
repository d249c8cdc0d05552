/*
 * Turns what the relay client reports into outbox clean-up, inbox work and calls to the
 * application. An acknowledgement or an error first loads the store from its slot and stops if
 * there is none; otherwise the application is told where the event carries a reference, and then
 * the event's outbox row is deleted. A closed inbox takes a separate path that names no event and
 * clears whole sets of rows. The handlers are closures that own copies of the account parts they
 * use, so they do not depend on the caller's AccountParts staying alive.
 */
#include "account/handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "account/process_queues.hpp"
#include "account/inbox.hpp"
#include "encoding/hex.hpp"
#include "log/log.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/transaction.hpp"

namespace vumo::core::account {

namespace {

namespace ws = transport::websocket;

constexpr std::string_view target = "vumo_sdk::account::account";

void write(log::Level level, const std::string& message) { log::write(level, target, message); }

std::string event_name(const ws::EventReceipt& receipt) {
  return "socket: event (" + std::string(ws::payload_type_display(receipt.type)) + ")";
}

// An answered event leaves the outbox: acknowledged, or refused for good by the relay.
void dequeue_event(storage::Connection& connection, const ws::EventReceipt& receipt) {
  auto deleted = storage::Transaction::run(connection, [&](storage::Connection& open) {
    return storage::query::outbox_delete(open, receipt.from, receipt.to, static_cast<std::int64_t>(receipt.sequence));
  });
  // A failed delete is logged and not passed on. The row then stays in the outbox, so the event
  // can be sent again on a later connect.
  if (!deleted) write(log::Level::Warn, "storage: event dequeue failed with: " + deleted.error().text());
}

// An event without a reference is still dequeued, but the application is not called, as there is
// nothing to tell it which event was meant.
void on_acknowledgement_handler(const Slot<storage::Connection>& storage, const AccountCallbacks& callbacks,
                                ws::EventReceipt receipt) {
  auto connection = storage.load();
  if (!connection) return;  // shutdown has taken the store
  write(log::Level::Debug, "invoking acknowledgement callback");
  if (receipt.reference) {
    write(log::Level::Info, event_name(receipt) + " " + encoding::hex_encode(*receipt.reference) + " acknowledged");
    // Moving the reference out empties it, so the log line above has to come first. The dequeue
    // below reads just the sender, recipient and sequence, which the move leaves alone.
    if (callbacks.on_acknowledgement) callbacks.on_acknowledgement(std::move(*receipt.reference));
  } else {
    write(log::Level::Info, event_name(receipt) + " acknowledged");
  }
  dequeue_event(*connection, receipt);
}

void on_error_handler(const Slot<storage::Connection>& storage, const AccountCallbacks& callbacks,
                      ws::EventError event) {
  auto connection = storage.load();
  if (!connection) return;
  write(log::Level::Debug, "invoking error callback with: " + event.error.name());
  // This case is tested before the receipt is looked at, and it returns early: it concerns a
  // subscription rather than one event, so on_error is not called for it.
  if (event.error == SdkErrorKind::WebsocketProtocolInboxClosed) {
    write(log::Level::Info, "socket: subscription " + encoding::hex_encode(event.error.inbox_closed_first()) + " to " +
                                encoding::hex_encode(event.error.inbox_closed_second()) +
                                " inbox failed as inbox has been closed, removing subscription");
    const std::vector<std::uint8_t> sender(event.error.inbox_closed_first().begin(),
                                           event.error.inbox_closed_first().end());
    const std::vector<std::uint8_t> inbox(event.error.inbox_closed_second().begin(),
                                          event.error.inbox_closed_second().end());
    // Rows leave the outbox only when answered, and this answer names no event: the closed
    // inbox refuses every row the sender queued for it, so they go too, or each connect would
    // send them again for ever.
    auto deleted = storage::Transaction::run(*connection, [&](storage::Connection& open) -> Result<void> {
      // If the first delete fails, its error is returned and the second is not tried. Sharing one
      // transaction keeps the subscription and its queued rows going together.
      if (auto removed = storage::query::subscription_delete(open, inbox); !removed) return removed;
      return storage::query::outbox_delete_between(open, sender, inbox);
    });
    if (!deleted) write(log::Level::Warn, "storage: subscription removal failed with: " + deleted.error().text());
    return;
  }
  // Without a receipt there is no outbox row to find and no reference to report, so the debug line
  // above is the one trace of such an error.
  if (!event.receipt) return;
  auto& receipt = *event.receipt;
  if (receipt.reference) {
    write(log::Level::Info, event_name(receipt) + " " + encoding::hex_encode(*receipt.reference) + " failed with " +
                                event.error.text());
    if (callbacks.on_error) callbacks.on_error(std::move(*receipt.reference), std::move(event.error));
  } else {
    write(log::Level::Info, event_name(receipt) + " " + event.error.text() + " failed with");
  }
  dequeue_event(*connection, receipt);
}

}  // namespace

std::shared_ptr<const ws::WebsocketHandlers> make_websocket_handlers(const AccountParts& parts) {
  // These are references, but the captures below copy the objects they name, so the closures keep
  // their own handles after this call returns.
  const auto& storage = parts.storage;
  const auto& callbacks = parts.callbacks;
  auto handlers = std::make_shared<ws::WebsocketHandlers>();
  // The application hears of the connection at the end of the pass, once the stored work is done.
  handlers->connect = [parts] { boost::asio::co_spawn(parts.runtime, process_queues(parts), boost::asio::detached); };
  handlers->disconnect = [callbacks](const Result<void>& cause) {
    if (callbacks->on_disconnect) callbacks->on_disconnect(cause);
  };
  handlers->acknowledgement = [storage, callbacks](ws::EventReceipt receipt) {
    on_acknowledgement_handler(*storage, *callbacks, std::move(receipt));
  };
  handlers->error = [storage, callbacks](ws::EventError error) {
    on_error_handler(*storage, *callbacks, std::move(error));
  };
  handlers->message = [parts](ws::InboundMessage message) { inbox::receive(parts, message); };
  handlers->received = [state = parts.inbox](const ws::InboundMessage& message) {
    inbox::note_received(*state, message);
  };
  return handlers;
}

}  // namespace vumo::core::account
