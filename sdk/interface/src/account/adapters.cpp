#include "account/adapters.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/process_exit.hpp"
#include "encoding/hex.hpp"
#include "log/log.hpp"
#include "records/records.hpp"
#include "status/conversion.hpp"

namespace vumo::interface {

namespace {

namespace account = core::account;

constexpr std::string_view log_target = "vumo_sdk::account::callbacks";

vumo_status status_of(const core::Result<void>& cause) {
  if (cause) return STATUS_OK;
  return error_to_status(cause.error());
}

// A callback that throws (possible only from C++, against the contract) loses its one call
// and is logged; it never unwinds into the threads of the account.
template <class Call>
void guarded(std::string_view kind, Call&& call) noexcept {
  try {
    call();
  } catch (...) {
    core::log::write(core::log::Level::Error, log_target, "callback: " + std::string(kind) + " threw an exception");
  }
}

// The relay's answers and the connection's changes, in the order the core reported them, on
// their own serial queue: neither waits for the other callbacks, nor they for it. Nothing is
// delivered once the account is gone.
void post(const std::weak_ptr<CallbackPool>& pool, const std::shared_ptr<CallbackPool::Serial>& serial,
          std::function<void()> call) {
  if (auto owner = pool.lock()) owner->post(serial, std::move(call));
}

// The conversation of an inbox event, for the log: its two addresses, never its content.
std::string conversation_of(const account::Bytes& sender, const account::Bytes& recipient) {
  return core::encoding::hex_encode(sender) + " to " + core::encoding::hex_encode(recipient);
}
std::string conversation_of(const account::Bytes& sender, const std::optional<account::Bytes>& recipient) {
  return recipient ? conversation_of(sender, *recipient) : core::encoding::hex_encode(sender);
}

// The inbox callback the account cannot hand out any more: the account is going away. The
// inbox keeps the event stored, unretired, for the next configure.
struct HandOutAbandoned {};

// Set while a hand-out tells what became of the application's callback (see hand_out).
constinit thread_local bool telling_callback_outcome = false;

template <class Record, class Handle>
void hand_out(const std::weak_ptr<CallbackPool>& pool, std::string_view kind, void (*callback)(void*, Handle*),
              void* user_data, const Record& record) {
  auto owner = pool.lock();
  if (!owner) throw HandOutAbandoned{};
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(hand_out_first_retry);
  for (;;) {
    // Built before the pool is asked: once admitted, nothing lies between it and the call.
    std::unique_ptr<Handle> handle(new Handle{record});
    if (!owner->enter()) throw HandOutAbandoned{};
    try {
      {
        // The application's while it runs: it may exit the process from here.
        const core::account::process_exit::InApplication application;
        callback(user_data, handle.release());
      }
      owner->leave();
      return;
    } catch (...) {
      owner->leave();
    }
    // Not taken while the account goes away (a binding's handler still refusing it, or the
    // binding turning it back once closed): the event stays stored for the next configure and
    // is not handed out again here, so there is nothing to report as a failure.
    if (owner->closing()) {
      // What became of the application's own callback, told on its thread once it has
      // returned: heard even once the account is destroyed, unlike the account's own work.
      telling_callback_outcome = true;
      core::log::write(core::log::Level::Info, log_target,
                       "callback: " + std::string(kind) + " of conversation " +
                           conversation_of(record.sender, record.recipient) +
                           " not taken before the account closed; it stays stored for the next configure");
      telling_callback_outcome = false;
      throw HandOutAbandoned{};
    }
    core::log::write(core::log::Level::Error, log_target,
                     "callback: " + std::string(kind) + " of conversation " + conversation_of(record.sender, record.recipient) +
                         " threw an exception, handing it out again in " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
                         " ms");
    if (!owner->rest(delay)) throw HandOutAbandoned{};
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, hand_out_last_retry);
  }
}

}  // namespace

std::shared_ptr<const account::AccountCallbacks> make_event_adapters(const vumo_account_callbacks& callbacks,
                                                                   void* user_data,
                                                                   std::weak_ptr<CallbackPool> pool) {
  auto shared = std::make_shared<const UserData>(UserData{user_data});
  auto made = std::make_shared<account::AccountCallbacks>();
  std::shared_ptr<CallbackPool::Serial> relay;
  if (auto owner = pool.lock()) relay = owner->make_serial();
  // Each adapter of the relay's events converts on the core's thread, so the handle is
  // complete before it is queued, and hands the call to the callback threads.
  if (auto fn = callbacks.on_connect) {
    made->on_connect = [fn, shared, pool, relay] {
      post(pool, relay, [fn, shared] { guarded("on_connect", [&] { fn(shared->pointer); }); });
    };
  }
  if (auto fn = callbacks.on_disconnect) {
    made->on_disconnect = [fn, shared, pool, relay](const core::Result<void>& cause) {
      const vumo_status status = status_of(cause);
      post(pool, relay, [fn, shared, status] { guarded("on_disconnect", [&] { fn(shared->pointer, status); }); });
    };
  }
  if (auto fn = callbacks.on_acknowledgement) {
    made->on_acknowledgement = [fn, shared, pool, relay](std::vector<std::uint8_t> reference) {
      auto handle = std::make_shared<vumo_reference>(vumo_reference{std::move(reference)});
      post(pool, relay, [fn, shared, handle] {
        guarded("on_acknowledgement", [&] { fn(shared->pointer, new vumo_reference(std::move(*handle))); });
      });
    };
  }
  if (auto fn = callbacks.on_error) {
    made->on_error = [fn, shared, pool, relay](std::vector<std::uint8_t> reference, core::SdkError error) {
      const vumo_status status = error_to_status(std::move(error));
      auto handle = std::make_shared<vumo_reference>(vumo_reference{std::move(reference)});
      post(pool, relay, [fn, shared, handle, status] {
        guarded("on_error", [&] { fn(shared->pointer, new vumo_reference(std::move(*handle)), status); });
      });
    };
  }
  // The inbox's callbacks run on their conversation's delivery. One that throws is logged and
  // called again with the same event after a growing pause; the event is retired only once a
  // call returned, and the conversation's later events wait behind it.
  if (auto fn = callbacks.on_message) {
    made->on_message = [fn, shared, pool](account::ReceivedMessage message) {
      hand_out(pool, "on_message", fn, shared->pointer, message);
    };
  }
  if (auto fn = callbacks.on_commit) {
    made->on_commit = [fn, shared, pool](account::Commit commit) {
      hand_out(pool, "on_commit", fn, shared->pointer, commit);
    };
  }
  if (auto fn = callbacks.on_key_package) {
    made->on_key_package = [fn, shared, pool](account::KeyPackage key_package) {
      hand_out(pool, "on_key_package", fn, shared->pointer, key_package);
    };
  }
  if (auto fn = callbacks.on_welcome) {
    made->on_welcome = [fn, shared, pool](account::Welcome welcome) {
      hand_out(pool, "on_welcome", fn, shared->pointer, welcome);
    };
  }
  // The inbox's deliveries, one conversation each, run side by side on the callback threads,
  // as many at once as the pool allows; their callbacks are called on the delivery's own
  // thread, and only while the account is not going away (a message that is not handed out
  // stays stored).
  made->deliver = [pool](std::function<void()> delivery) {
    if (auto owner = pool.lock()) owner->post_delivery(std::move(delivery));
  };
  made->admit = [pool](const std::function<void()>& hand_out) {
    auto owner = pool.lock();
    return owner && owner->admit(hand_out);
  };
  made->stop = [pool] {
    if (auto owner = pool.lock()) owner->stop();
  };
  if (callbacks.on_integrity != nullptr && *callbacks.on_integrity != nullptr) {
    made->on_integrity = std::make_shared<const core::transport::rpc::IntegrityProvider>(
        make_integrity_adapter(*callbacks.on_integrity, shared, pool));
  }
  return made;
}

core::transport::rpc::IntegrityProvider make_integrity_adapter(vumo_on_integrity_cb on_integrity,
                                                               std::shared_ptr<const UserData> user_data,
                                                               std::weak_ptr<CallbackPool> pool) {
  return [on_integrity, user_data, pool](const std::array<std::uint8_t, 32>& request_hash)
             -> core::Result<core::transport::rpc::Attestation> {
    // The application is not called once the process exits.
    if (core::account::process_exit::callbacks_stopped()) return core::fail(core::SdkErrorKind::RpcUnknown);
    auto* request = new vumo_integrity_request{vumo_bytes(request_hash.begin(), request_hash.end())};
    // Asked for on the caller's own thread inside a send: a destroy from there must see a
    // callback of its account as surely as on the callback threads.
    std::optional<CallbackPool::Scope> scope;
    if (auto owner = pool.lock()) scope.emplace(*owner);
    const vumo_platform_attestation* given = [&] {
      const core::account::process_exit::InApplication application;
      return on_integrity(user_data->pointer, request);
    }();
    if (given == nullptr) return core::fail(core::SdkErrorKind::RpcUnknown);
    return given->attestation;
  };
}

namespace {

thread_local int log_sink_depth = 0;

}  // namespace

account::LogCallback make_log_sink(vumo_on_log_cb on_log) {
  if (on_log == nullptr) return {};
  return [on_log](core::log::Level level, std::string_view text) {
    // A line with a NUL byte has no C form; it is dropped rather than cut short.
    if (text.find('\0') != std::string_view::npos) return;
    // Nothing once the process exits: the application may have destroyed its logger, or
    // hold the lock its callback takes on the thread that exits.
    if (core::account::process_exit::callbacks_stopped()) return;
    // Written by a destroyed account's work, on a callback thread that the application held
    // past the destroy: not the application's to hear any more.
    if (CallbackPool::closed_here() && !telling_callback_outcome) return;
    auto* entry = new vumo_log_entry{std::string(text), static_cast<vumo_log_level>(level)};
    ++log_sink_depth;
    struct Leave {
      ~Leave() { --log_sink_depth; }
    } leave;
    const core::account::process_exit::InApplication application;
    // On a callback thread, a delivery's: held here, it is a callback still running, which
    // destroy does not wait for.
    const CallbackPool::Application in_application;
    on_log(entry);
  };
}

bool logging_on_this_thread() { return log_sink_depth > 0; }

}  // namespace vumo::interface
