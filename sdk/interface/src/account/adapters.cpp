#include "account/adapters.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "records/records.hpp"
#include "status/conversion.hpp"

namespace vumo::interface {

namespace {

namespace account = core::account;

vumo_status status_of(const core::Result<void>& cause) {
  if (cause) return STATUS_OK;
  return error_to_status(cause.error());
}

// The relay's answers and the connection's changes, in the order the core reported them, on
// their own serial queue: neither waits for the other callbacks, nor they for it. Nothing is
// delivered once the account is gone.
void post(const std::weak_ptr<CallbackPool>& pool, const std::shared_ptr<CallbackPool::Serial>& serial,
          std::function<void()> call) {
  if (auto owner = pool.lock()) owner->post(serial, std::move(call));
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
    made->on_connect = [fn, shared, pool, relay] { post(pool, relay, [fn, shared] { fn(shared->pointer); }); };
  }
  if (auto fn = callbacks.on_disconnect) {
    made->on_disconnect = [fn, shared, pool, relay](const core::Result<void>& cause) {
      const vumo_status status = status_of(cause);
      post(pool, relay, [fn, shared, status] { fn(shared->pointer, status); });
    };
  }
  if (auto fn = callbacks.on_acknowledgement) {
    made->on_acknowledgement = [fn, shared, pool, relay](std::vector<std::uint8_t> reference) {
      auto handle = std::make_shared<vumo_reference>(vumo_reference{std::move(reference)});
      post(pool, relay, [fn, shared, handle] { fn(shared->pointer, new vumo_reference(std::move(*handle))); });
    };
  }
  if (auto fn = callbacks.on_error) {
    made->on_error = [fn, shared, pool, relay](std::vector<std::uint8_t> reference, core::SdkError error) {
      const vumo_status status = error_to_status(std::move(error));
      auto handle = std::make_shared<vumo_reference>(vumo_reference{std::move(reference)});
      post(pool, relay,
          [fn, shared, handle, status] { fn(shared->pointer, new vumo_reference(std::move(*handle)), status); });
    };
  }
  if (auto fn = callbacks.on_message) {
    made->on_message = [fn, shared](account::ReceivedMessage message) {
      fn(shared->pointer, new vumo_message{std::move(message)});
    };
  }
  if (auto fn = callbacks.on_commit) {
    made->on_commit = [fn, shared](account::Commit commit) {
      fn(shared->pointer, new vumo_commit{std::move(commit)});
    };
  }
  if (auto fn = callbacks.on_key_package) {
    made->on_key_package = [fn, shared](account::KeyPackage key_package) {
      fn(shared->pointer, new vumo_key_package{std::move(key_package)});
    };
  }
  if (auto fn = callbacks.on_welcome) {
    made->on_welcome = [fn, shared](account::Welcome welcome) {
      fn(shared->pointer, new vumo_welcome{std::move(welcome)});
    };
  }
  // The inbox's deliveries, one conversation each, run side by side on the callback threads;
  // their callbacks are called on the delivery's own thread, and only while the account is
  // not going away (a message that is not handed out stays stored).
  made->deliver = [pool](std::function<void()> delivery) {
    if (auto owner = pool.lock()) owner->post(std::move(delivery));
  };
  made->admit = [pool](const std::function<void()>& hand_out) {
    auto owner = pool.lock();
    return owner && owner->admit(hand_out);
  };
  if (callbacks.on_integrity != nullptr && *callbacks.on_integrity != nullptr) {
    made->on_integrity = std::make_shared<const core::transport::rpc::IntegrityProvider>(
        make_integrity_adapter(*callbacks.on_integrity, shared));
  }
  return made;
}

core::transport::rpc::IntegrityProvider make_integrity_adapter(vumo_on_integrity_cb on_integrity,
                                                               std::shared_ptr<const UserData> user_data) {
  return [on_integrity, user_data](const std::array<std::uint8_t, 32>& request_hash)
             -> core::Result<core::transport::rpc::Attestation> {
    auto* request = new vumo_integrity_request{vumo_bytes(request_hash.begin(), request_hash.end())};
    const vumo_platform_attestation* given = on_integrity(user_data->pointer, request);
    if (given == nullptr) return core::fail(core::SdkErrorKind::RpcUnknown);
    return given->attestation;
  };
}

account::LogCallback make_log_sink(vumo_on_log_cb on_log) {
  if (on_log == nullptr) return {};
  return [on_log](core::log::Level level, std::string_view text) {
    // A line with a NUL byte has no C form; it is dropped rather than cut short.
    if (text.find('\0') != std::string_view::npos) return;
    on_log(new vumo_log_entry{std::string(text), static_cast<vumo_log_level>(level)});
  };
}

}  // namespace vumo::interface
