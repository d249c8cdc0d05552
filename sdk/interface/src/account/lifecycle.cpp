#include <cstring>
#include <span>
#include <string>

#include "account/adapters.hpp"
#include "account/handle.hpp"
#include "account/process_exit.hpp"
#include "encoding/utf8.hpp"
#include "status/conversion.hpp"
#include "storage/connection.hpp"

vumo_account::vumo_account()
    : callbacks(std::make_shared<vumo::interface::CallbackPool>()),
      core(std::make_unique<vumo::core::account::Account>()) {}

vumo_account::~vumo_account() {
  callbacks->close();
  core.reset();
}

namespace {

// Levels outside the enumeration still mean what their number says: 0 or less lets nothing
// through, above trace lets everything through.
vumo::core::log::Level level_of(vumo_log_level level) {
  const int number = static_cast<int>(level);
  if (number <= 0) return vumo::core::log::Level::Off;
  if (number >= static_cast<int>(LOG_TRACE)) return vumo::core::log::Level::Trace;
  return static_cast<vumo::core::log::Level>(number);
}

std::string text_of(const char* text) {
  if (text == nullptr) return {};
  return vumo::core::encoding::lossy_utf8(
      std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_account* vumo_account_init(void) { return new vumo_account(); }

VUMO_EXPORT vumo_status vumo_account_configure(vumo_account* account, const char* rpc_endpoint,
                                               const char* object_endpoint, const char* message_endpoint,
                                               const char* storage_path, uint8_t* storage_key,
                                               size_t storage_key_len, vumo_log_level log_level,
                                               const vumo_account_callbacks* callbacks, void* user_data) {
  const std::string rpc = text_of(rpc_endpoint);
  const std::string object = text_of(object_endpoint);
  const std::string message = text_of(message_endpoint);
  const std::string path = text_of(storage_path);
  if (callbacks == nullptr) return STATUS_ACCOUNT_CALLBACKS_REQUIRED;
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // A destroyed handle that a callback still running keeps is answered as every other call on
  // it is, not as a configured account.
  if (account->destroying.load()) return STATUS_ACCOUNT_NOT_CONFIGURED;

  auto adapters = vumo::interface::make_event_adapters(*callbacks, user_data, account->callbacks);
  auto sink = vumo::interface::make_log_sink(callbacks->on_log);
  const std::span<const std::uint8_t> key =
      storage_key == nullptr ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(storage_key, storage_key_len);
  auto configured = account->core->configure(rpc, object, message, path, key,
                                             level_of(log_level), std::move(sink),
                                             std::move(adapters));
  if (!configured) return vumo::interface::error_to_status(std::move(configured.error()));
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_storage_opens_with_key(const char* storage_path, const uint8_t* storage_key,
                                                    size_t storage_key_len, bool* opens) {
  const std::span<const std::uint8_t> key =
      storage_key == nullptr ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(storage_key, storage_key_len);
  // The path as configure reads it, so that both name the same file.
  auto checked = vumo::core::storage::Connection::opens_with_key(text_of(storage_path), key);
  if (!checked) return vumo::interface::error_to_status(std::move(checked.error()));
  *opens = *checked;
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_account_destroy(vumo_account* account) {
  if (account == nullptr) return STATUS_OK;
  // Called once the process has begun to exit, from an exit handler of the application's that
  // runs after the library's: the account was shut down then, and the rest goes with the
  // process.
  const vumo::core::account::process_exit::LibraryWork work;
  if (work.abandoned()) return STATUS_OK;
  // From a callback, a completion or the integrity callback of this account (on whatever
  // thread it runs), or from on_log (on any thread of any account), the shutdown would wait on
  // the very thread it runs on, or pull the account from under the call that runs it.
  if (account->callbacks->running_in_this_thread() || account->core->on_runtime_thread() ||
      vumo::interface::logging_on_this_thread()) {
    return STATUS_TASK_TRANSITION_INVALID;
  }
  account->destroying.store(true);
  // Every _async call still open is answered now, before its operation is abandoned below:
  // its completion is queued ahead of the close, which lets it start before destroy returns.
  account->open_calls->seal();
  // Aborts what is still on the network rather than waiting for its timeouts.
  auto shut = account->core->shutdown();
  // Never configured, or its configure failed: there is nothing to shut down, but its threads
  // still have to go.
  if (!shut && shut.error().kind() != vumo::core::SdkErrorKind::AccountNotConfigured) {
    account->destroying.store(false);
    return vumo::interface::error_to_status(std::move(shut.error()));
  }
  // A callback still running is not waited for: the handle stays for it (shut down, every
  // call answers not configured) and goes once it has returned.
  if (account->callbacks->close([account] {
        const vumo::core::account::process_exit::LibraryWork freeing;
        if (!freeing.abandoned()) delete account;
      })) {
    delete account;
  }
  return STATUS_OK;
}

}  // extern "C"
