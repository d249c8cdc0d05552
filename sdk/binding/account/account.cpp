#include "account/account.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "account/bridge.hpp"

namespace vumo::binding::account {

namespace {

// The network's endpoints. Their hosts are deployment settings: this is the one place to set them.
constexpr const char* defaultRpcSandbox = "https://rpc.sandbox.vumo.example/";
constexpr const char* defaultObjectSandbox = "https://object.sandbox.vumo.example/";
constexpr const char* defaultMessageSandbox = "wss://relay.sandbox.vumo.example/";
constexpr const char* defaultRpcProduction = "https://rpc.vumo.example/";
constexpr const char* defaultObjectProduction = "https://object.vumo.example/";
constexpr const char* defaultMessageProduction = "wss://relay.vumo.example/";

// How often a long wait for readiness, and a failing pairing-code request, are reported.
constexpr std::chrono::seconds kReportEvery{5};
constexpr std::chrono::milliseconds kPairingRetry{100};

std::string milliseconds(std::chrono::steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

}  // namespace

const Target TargetSandbox{defaultRpcSandbox, defaultObjectSandbox, defaultMessageSandbox};
const Target TargetProduction{defaultRpcProduction, defaultObjectProduction, defaultMessageProduction};

void fillDefaults(Config& config) {
  if (config.LogLevel == 0) config.LogLevel = LOG_ERROR;
  if (!config.Environment) config.Environment = TargetSandbox;
}

Result<std::shared_ptr<Account>> Account::New(Config cfg) {
  std::shared_ptr<Account> made(new Account());
  made->self_ = made;
  made->account_ = vumo_account_init();
  made->configured_ = true;
  made->callbacks_ = cfg.Callbacks;
  made->config_ = std::move(cfg);
  if (auto configured = made->configureNative(); !configured) return std::unexpected(configured.error());
  return made;
}

Outcome Account::Configure(Config cfg) {
  {
    std::lock_guard lock(mutex_);
    if (configured_) return std::unexpected(status::Error::Plain("account already configured"));
    configured_ = true;
  }
  // The flat interface takes no null account: an object without one gets a fresh one first.
  if (account_ == nullptr) account_ = vumo_account_init();
  callbacks_ = cfg.Callbacks;
  config_ = std::move(cfg);
  return configureNative();
}

Outcome Account::configureNative() {
  fillDefaults(config_);
  const Target& target = *config_.Environment;
  const std::string rpc = internal::textArgument(target.Rpc);
  const std::string object = internal::textArgument(target.Object);
  const std::string message = internal::textArgument(target.Message);
  const std::string path = internal::textArgument(config_.StoragePath);
  Bytes key = config_.StorageKey;

  // Registered before configuring: the first callback may arrive before configure returns.
  std::shared_ptr<Account> self = self_.lock();
  void* userData = self ? pin(self) : static_cast<void*>(this);
  const auto callbacks = account_callbacks(static_cast<bool>(callbacks_.onIntegrity));
  const vumo_status code = vumo_account_configure(account_, rpc.c_str(), object.c_str(), message.c_str(),
                                                  path.c_str(), key.data(), key.size(),
                                                  static_cast<vumo_log_level>(config_.LogLevel),
                                                  &callbacks->record, userData);
  if (code != STATUS_OK) {
    // Nothing of the native account runs: release it now rather than leave it for the process's life.
    if (vumo_account_destroy(account_) == STATUS_OK) account_ = nullptr;
    unpin(this);
    return failure(code);
  }
  if (config_.SkipReady) return {};
  if (auto ready = waitReady(); !ready) {
    // The caller gets no account: shut it down so that it stops reconnecting in the background.
    (void)Close();
    return ready;
  }
  return {};
}

Outcome Account::waitReady() {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + config_.ReadyTimeout;
  std::unique_lock lock(mutex_);
  while (status_.load() == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      stopping_ = true;
      changed_.notify_all();
      lock.unlock();
      log(LOG_WARN, "account not ready after " + milliseconds(now - started) + ": giving up");
      return std::unexpected(status::Error::Plain("account not ready: timed out"));
    }
    const auto until = std::min(deadline, now + kReportEvery);
    if (changed_.wait_until(lock, until, [&] { return status_.load() != 0; })) break;
    if (std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      log(LOG_WARN, "waiting for the account to become ready (" +
                        milliseconds(std::chrono::steady_clock::now() - started) + " so far)");
      lock.lock();
    }
  }
  return {};
}

void Account::startFirstConnectionTask() {
  std::shared_ptr<Account> self = self_.lock();
  if (!self) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ++tasks_;
  }
  std::thread([self = std::move(self)] {
    self->firstConnection();
    std::lock_guard lock(self->mutex_);
    --self->tasks_;
    self->changed_.notify_all();
  }).detach();
}

void Account::firstConnection() {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> reported;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || status_.load() != 0) return;
    }
    if (config_.SkipSetup) {
      setReady();
      return;
    }
    auto code = SDKPairingCode();
    if (code) {
      if (*code && config_.LogLevel > LOG_WARN) printPairingBanner(**code);
      setReady();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!reported || now - *reported >= kReportEvery) {
      log(LOG_WARN, "pairing code request failed: " + code.error().Message() + "; retrying");
      reported = now;
    }
    // New bounds its own wait and stops this task when it gives up; without New waiting, the
    // task keeps to the same bound.
    if (config_.SkipReady && now - started >= config_.ReadyTimeout) {
      log(LOG_WARN, "pairing code not received after " + milliseconds(now - started) + ": giving up");
      return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPairingRetry, [&] { return stopping_; });
  }
}

void Account::setReady() {
  std::lock_guard lock(mutex_);
  status_.exchange(1);
  changed_.notify_all();
}

void Account::stopTasks() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return tasks_ == 0; });
}

Result<std::optional<std::string>> Account::SDKPairingCode() {
  vumo_string_buffer* buffer = nullptr;
  const vumo_status code = vumo_account_sdk_pairing_code(account_, &buffer);
  if (code != STATUS_OK) return failure(code);
  if (buffer == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(internal::takeString(buffer));
}

Outcome Account::Close() {
  std::unique_lock closing(closing_);
  if (account_ == nullptr) return {};
  stopTasks();
  const vumo_status code = vumo_account_destroy(account_);
  if (code != STATUS_OK) {
    // The account lives on: later connections may make it ready again.
    std::lock_guard lock(mutex_);
    stopping_ = false;
    return failure(code);
  }
  account_ = nullptr;
  // No callback names the account any more; the hold is dropped when this call ends, so that
  // the account outlives the call even when the table held its last reference.
  std::shared_ptr<Account> hold = unpin(this);
  closing.unlock();
  return {};
}

// A configured account is pinned until Close, so it reaches here only closed. The native
// account is never shut down from here: at process exit the flat interface's own state may
// already be gone; only a handle that was never configured is released.
Account::~Account() {
  if (account_ != nullptr && !configured_) vumo_account_destroy(account_);
}

}  // namespace vumo::binding::account
