#include "account/bridge.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "crypto/key_package.hpp"
#include "event/event.hpp"
#include "internal/convert.hpp"
#include "platform/attestation.hpp"

namespace vumo::binding::account {

namespace {

// The table and the slots live on the heap and are never destroyed: a native worker thread
// may still deliver a callback while the process runs its static destructors at exit.
struct Pins {
  std::mutex mu;
  std::condition_variable unpinned;
  std::unordered_map<const Account*, std::shared_ptr<Account>> pins;
};
Pins& pinTable() {
  static auto* table = new Pins;
  return *table;
}

struct LogSlot {
  std::mutex mu;
  std::shared_ptr<const LogFunc> function;
};
LogSlot& logSlot() {
  static auto* slot = new LogSlot;
  return *slot;
}

struct Responses {
  std::mutex mu;
  std::unordered_map<std::int64_t, ResponseFunc> entries;
};
Responses& responseCallbacks() {
  static auto* responses = new Responses;
  return *responses;
}

// The attestation last handed to the native side on this thread: it must stay valid until
// the native side has copied it, which it does right after the callback returns.
thread_local std::optional<platform::Attestation> lastAttestation;

// A handler's failure is its own business; nothing may unwind into the native caller.
template <class F>
void shielded(F&& call) noexcept {
  try {
    call();
  } catch (...) {
  }
}

void drawPad(std::FILE* out, long count) {
  for (long i = 0; i < count; ++i) std::fputc('=', out);
}

}  // namespace

namespace {

// The account a native callback names, held for as long as the callback runs: closing does
// not wait for a callback that is running, so the application may drop its last reference
// while one is still under way. None once the account is closed: nothing then reaches its
// handlers.
std::shared_ptr<Account> held(void* userData) {
  Pins& table = pinTable();
  std::lock_guard lock(table.mu);
  const auto found = table.pins.find(static_cast<const Account*>(userData));
  return found == table.pins.end() ? nullptr : found->second;
}

// Waits `pause`, or less once the account is closed: false then.
bool restWhileOpen(const Account* account, std::chrono::milliseconds pause) {
  Pins& table = pinTable();
  std::unique_lock lock(table.mu);
  return !table.unpinned.wait_for(lock, pause, [&] { return !table.pins.contains(account); });
}

// Leaves an inbox trampoline when the account closed before its handler accepted the event.
// The flat interface takes an exception out of an inbox callback for "not accepted" and,
// its account being destroyed by then, keeps the event stored for the next configure; a
// return would retire it.
struct NotAccepted {};

// The pauses before a handler that threw is called again: the first, doubled after each
// failure up to the last.
constexpr std::chrono::milliseconds firstRetry{100};
constexpr std::chrono::milliseconds lastRetry{5000};

// The conversation of an event, for the log: its two addresses, never its content.
template <class Event>
std::string conversationOf(const Event& event) {
  std::string text = event.FromAddress().String() + " to ";
  if constexpr (std::is_same_v<Event, event::KeyPackage>) {
    const auto to = event.ToAddress();
    return text + (to ? to->String() : std::string("(out of band)"));
  } else {
    return text + event.ToAddress().String();
  }
}

}  // namespace

// Friend of Account: turns each native callback into a call of the account's handler.
struct Bridge {

  static void onConnect(void* userData) {
    const auto owner = held(userData);
    if (!owner) return;
    Account& self = *owner;
    shielded([&] {
      if (self.status_.load() == 0) self.startFirstConnectionTask();
    });
    if (self.callbacks_.OnConnect) shielded([&] { self.callbacks_.OnConnect(self); });
  }

  static void onDisconnect(void* userData, vumo_status reason) {
    const auto owner = held(userData);
    if (!owner) return;
    Account& self = *owner;
    if (!self.callbacks_.OnDisconnect) return;
    std::optional<status::Error> error;
    if (reason != STATUS_OK) error = status::New(reason);
    shielded([&] { self.callbacks_.OnDisconnect(self, std::move(error)); });
  }

  static void onAcknowledgement(void* userData, vumo_reference* reference) {
    auto wrapped = event::newReference(reference);
    const auto owner = held(userData);
    if (!owner) return;
    Account& self = *owner;
    if (self.callbacks_.OnAcknowledgement)
      shielded([&] { self.callbacks_.OnAcknowledgement(self, std::move(wrapped)); });
  }

  static void onError(void* userData, vumo_reference* reference, vumo_status reason) {
    auto wrapped = event::newReference(reference);
    const auto owner = held(userData);
    if (!owner) return;
    Account& self = *owner;
    if (!self.callbacks_.OnError) return;
    auto error = status::Error::Plain("delivery failed, status: " + std::to_string(reason));
    shielded([&] { self.callbacks_.OnError(self, std::move(wrapped), std::move(error)); });
  }

  // The event is wrapped at once, so it is released on every way out when no handler keeps it.
  // The native side retires the event once this returns. A handler that throws is logged and
  // called again with the same event after a growing pause, and the conversation's later
  // events wait. Only the close of the account ends that: the event then leaves unaccepted,
  // by the one exception that reaches the native side, which by then is past destroy and
  // keeps the event stored. An account already closed accepts nothing either.
  template <class Event, class Native, class Handler>
  static void deliver(void* userData, Native* native, Event (*wrap)(Native*), Handler Callbacks::*handler,
                      std::string_view kind) {
    Event wrapped = wrap(native);
    const auto owner = held(userData);
    if (!owner) throw NotAccepted{};
    Account& self = *owner;
    const Handler& function = self.callbacks_.*handler;
    if (!function) return;
    for (std::chrono::milliseconds pause = firstRetry;; pause = std::min(pause * 2, lastRetry)) {
      try {
        // Moving a wrapper shares its handle: `wrapped` still holds the event for another try.
        function(self, std::move(wrapped));
        return;
      } catch (...) {
      }
      // Closed meanwhile: the event stays stored, and is not called again here.
      if (!pinned(&self)) throw NotAccepted{};
      shielded([&] {
        log(LOG_ERROR, std::string(kind) + " handler of conversation " + conversationOf(wrapped) +
                           " threw an exception, calling it again in " + std::to_string(pause.count()) + " ms");
      });
      if (!restWhileOpen(&self, pause)) throw NotAccepted{};
    }
  }

  static void onMessage(void* userData, vumo_message* message) {
    deliver(userData, message, &event::newMessage, &Callbacks::OnMessage, "OnMessage");
  }
  static void onCommit(void* userData, vumo_commit* commit) {
    deliver(userData, commit, &event::newCommit, &Callbacks::OnCommit, "OnCommit");
  }
  static void onKeyPackage(void* userData, vumo_key_package* keyPackage) {
    deliver(userData, keyPackage, &event::newKeyPackage, &Callbacks::OnKeyPackage, "OnKeyPackage");
  }
  static void onProposal(void* userData, vumo_proposal* proposal) {
    deliver(userData, proposal, &event::newProposal, &Callbacks::OnProposal, "OnProposal");
  }
  static void onWelcome(void* userData, vumo_welcome* welcome) {
    deliver(userData, welcome, &event::newWelcome, &Callbacks::OnWelcome, "OnWelcome");
  }

  static vumo_platform_attestation* onIntegrity(void* userData, vumo_integrity_request* request) {
    std::unique_ptr<vumo_integrity_request, decltype(&vumo_integrity_request_destroy)> owner(
        request, &vumo_integrity_request_destroy);
    const auto account = held(userData);
    if (!account) return nullptr;
    Account& self = *account;
    const auto& handler = Account::integrityHandler(self.callbacks_);
    if (!handler) return nullptr;
    const Bytes hash =
        internal::copyBytes(vumo_integrity_request_hash_buf(request), vumo_integrity_request_hash_len(request));
    vumo_platform_attestation* answer = nullptr;
    shielded([&] {
      lastAttestation.emplace(handler(self, hash));
      answer = platform::attestationPtr(*lastAttestation);
    });
    return answer;
  }

  static void onLog(vumo_log_entry* entry) {
    std::unique_ptr<vumo_log_entry, decltype(&vumo_log_entry_destroy)> owner(entry, &vumo_log_entry_destroy);
    const LogLevel level = static_cast<LogLevel>(vumo_log_entry_level(entry));
    const std::string text = internal::copyText(vumo_log_entry_args(entry));
    shielded([&] { log(level, text); });
  }
};

namespace {

// The trampolines: each has the signature of its member and forwards to its bridge.
void c_on_connect(void* userData) { Bridge::onConnect(userData); }
void c_on_disconnect(void* userData, vumo_status reason) { Bridge::onDisconnect(userData, reason); }
void c_on_acknowledgement(void* userData, vumo_reference* reference) {
  Bridge::onAcknowledgement(userData, reference);
}
void c_on_error(void* userData, vumo_reference* reference, vumo_status reason) {
  Bridge::onError(userData, reference, reason);
}
void c_on_message(void* userData, vumo_message* message) { Bridge::onMessage(userData, message); }
void c_on_commit(void* userData, vumo_commit* commit) { Bridge::onCommit(userData, commit); }
void c_on_key_package(void* userData, vumo_key_package* keyPackage) { Bridge::onKeyPackage(userData, keyPackage); }
void c_on_proposal(void* userData, vumo_proposal* proposal) { Bridge::onProposal(userData, proposal); }
void c_on_welcome(void* userData, vumo_welcome* welcome) { Bridge::onWelcome(userData, welcome); }
vumo_platform_attestation* c_on_integrity(void* userData, vumo_integrity_request* request) {
  return Bridge::onIntegrity(userData, request);
}
void c_on_log(vumo_log_entry* entry) { Bridge::onLog(entry); }

}  // namespace

std::unique_ptr<NativeCallbacks> account_callbacks(bool integrity) {
  auto made = std::make_unique<NativeCallbacks>();
  made->record.on_connect = &c_on_connect;
  made->record.on_disconnect = &c_on_disconnect;
  made->record.on_acknowledgement = &c_on_acknowledgement;
  made->record.on_error = &c_on_error;
  made->record.on_message = &c_on_message;
  made->record.on_commit = &c_on_commit;
  made->record.on_key_package = &c_on_key_package;
  made->record.on_proposal = &c_on_proposal;
  made->record.on_welcome = &c_on_welcome;
  if (integrity) {
    made->integrity = &c_on_integrity;
    made->record.on_integrity = &made->integrity;
  }
  made->record.on_log = &c_on_log;
  return made;
}

void* pin(const std::shared_ptr<Account>& account) {
  Pins& table = pinTable();
  std::lock_guard lock(table.mu);
  table.pins[account.get()] = account;
  return account.get();
}

std::shared_ptr<Account> unpin(const Account* account) {
  Pins& table = pinTable();
  std::lock_guard lock(table.mu);
  const auto found = table.pins.find(account);
  if (found == table.pins.end()) return nullptr;
  std::shared_ptr<Account> held = std::move(found->second);
  table.pins.erase(found);
  table.unpinned.notify_all();
  return held;
}

bool pinned(const Account* account) {
  Pins& table = pinTable();
  std::lock_guard lock(table.mu);
  return table.pins.contains(account);
}

void defaultLogger(LogLevel level, std::string_view text, std::FILE* out) {
  const char* prefix = nullptr;
  switch (level) {
    case LOG_ERROR: prefix = "[ERROR] "; break;
    case LOG_WARN: prefix = "[WARN] "; break;
    case LOG_INFO: prefix = "[INFO] "; break;
    case LOG_DEBUG: prefix = "[DEBUG] "; break;
    case LOG_TRACE: prefix = "[TRACE] "; break;
    default: return;
  }
  // One write per line, so that lines of several threads do not interleave.
  std::string line(prefix);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void setLogFunc(LogFunc function) {
  LogSlot& slot = logSlot();
  auto held = function ? std::make_shared<const LogFunc>(std::move(function)) : nullptr;
  std::lock_guard lock(slot.mu);
  slot.function = std::move(held);
}

void log(LogLevel level, std::string_view text) {
  LogSlot& slot = logSlot();
  std::shared_ptr<const LogFunc> function;
  {
    std::lock_guard lock(slot.mu);
    function = slot.function;
  }
  if (function) {
    (*function)(level, text);
  } else {
    defaultLogger(level, text);
  }
}

void printPairingBanner(std::string_view code, std::FILE* out) {
  const long n = static_cast<long>(code.size());
  const long width = n / 13;
  drawPad(out, (width - 20) / 2);
  std::fputs(" BEGIN PAIRING CODE ", out);
  drawPad(out, (width - 20) / 2);
  std::fputc('\n', out);
  for (long i = 0; i < 13; ++i) {
    std::fwrite(code.data() + width * i, 1, static_cast<std::size_t>(width), out);
    std::fputc('\n', out);
  }
  if (n > 13 * width) {
    std::fwrite(code.data() + 13 * width, 1, static_cast<std::size_t>(n - 13 * width), out);
    std::fputc('\n', out);
  }
  drawPad(out, (width - 18) / 2);
  std::fputs(" END PAIRING CODE ", out);
  drawPad(out, (width - 18) / 2);
  std::fputc('\n', out);
  std::fflush(out);
}

void registerResponse(std::int64_t id, ResponseFunc function) {
  Responses& responses = responseCallbacks();
  std::lock_guard lock(responses.mu);
  responses.entries[id] = std::move(function);
}

void goOnResponse(void* userData, vumo_status status) {
  if (userData == nullptr) return;
  const std::int64_t id = *static_cast<const std::int64_t*>(userData);
  ResponseFunc function;
  {
    Responses& responses = responseCallbacks();
    std::lock_guard lock(responses.mu);
    const auto found = responses.entries.find(id);
    if (found == responses.entries.end()) return;
    function = std::move(found->second);
    responses.entries.erase(found);
  }
  if (!function) return;
  std::optional<status::Error> error;
  if (status != STATUS_OK) error = status::New(status);
  shielded([&] { function(std::move(error)); });
}

}  // namespace vumo::binding::account
