#pragma once

// The binding's side of the native callbacks record: the table that keeps every configured
// account alive at a fixed address (the native side holds that address as user data), the
// trampolines the native side calls, and the printing of the SDK's log lines and of the
// pairing-code banner.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vumo.h>

#include "account/account.hpp"
#include "status/error.hpp"

namespace vumo::binding::account {

// Where the SDK's log entries and the binding's own warnings go.
using LogFunc = std::function<void(LogLevel, std::string_view)>;

// Prints one line to `out` in the form of its level ("[INFO] text\n", ...); a level outside
// 1 to 5 prints nothing. No level filter of its own.
void defaultLogger(LogLevel level, std::string_view text, std::FILE* out = stdout);

// Fills (or with an empty function clears) the process-wide log slot; while it is empty the
// default logger serves. Used by tests: nothing in the console fills it.
void setLogFunc(LogFunc function);

// Passes one line to the log slot's function, or to the default logger.
void log(LogLevel level, std::string_view text);

// Prints the banner of a pairing code: a header, the code cut into 13 lines of n / 13
// characters, the rest on a 14th line, and a footer.
void printPairingBanner(std::string_view code, std::FILE* out = stdout);

// Writes the defaults into a configuration: log level 0 becomes LOG_ERROR, no environment
// becomes TargetSandbox.
void fillDefaults(Config& config);

// The native callbacks record of one configuration, with the separately held integrity cell.
// It need only outlive vumo_account_configure: the native side copies what it keeps.
struct NativeCallbacks {
  vumo_account_callbacks record{};
  vumo_on_integrity_cb integrity = nullptr;
};

// The eleven trampolines; the integrity member points at the cell only when `integrity` is true.
std::unique_ptr<NativeCallbacks> account_callbacks(bool integrity);

// The account table. `pin` keeps the account alive and returns the user-data pointer; `unpin`
// drops that hold and hands it back, so that the caller decides where the account may end.
void* pin(const std::shared_ptr<Account>& account);
std::shared_ptr<Account> unpin(const Account* account);
bool pinned(const Account* account);

// Completion of a request identified by the 64-bit number that `userData` points at: the entry
// registered for it is removed and called with no error for status 0, else the status error.
// An identifier with no entry is ignored.
using ResponseFunc = std::function<void(std::optional<status::Error>)>;
void registerResponse(std::int64_t id, ResponseFunc function);
void goOnResponse(void* userData, vumo_status status);

}  // namespace vumo::binding::account
