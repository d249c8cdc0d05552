#include "account/account.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "account/bridge.hpp"

namespace vumo::binding::account {

namespace {

// How often a long wait for readiness, and a failing pairing-code request, are reported.
constexpr std::chrono::seconds kReportEvery{5};
constexpr std::chrono::milliseconds kPairingRetry{100};
// The most of ReadyTimeout that is kept for shutting an account down that never became ready.
constexpr std::chrono::seconds kShutdownShareLimit{1};

std::string milliseconds(std::chrono::steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

// Shutdowns that outlived the wait of New finish on threads of their own. The process waits
// for them when it exits (for a bounded time: a shutdown is itself bounded), so that each ends
// as the application asked, its store let go and its events retired, rather than being cut
// short by the exit.
class UnfinishedShutdowns {
 public:
  static UnfinishedShutdowns& get() {
    // Never destroyed: a shutdown thread may still end after the exit wait has given up.
    static UnfinishedShutdowns* const shutdowns = [] {
      auto* made = new UnfinishedShutdowns();
      std::atexit([] { get().waitAtExit(); });
      return made;
    }();
    return *shutdowns;
  }
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void ended() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) none_.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kExitWaitLimit{15};
  void waitAtExit() {
    std::unique_lock lock(mutex_);
    none_.wait_for(lock, kExitWaitLimit, [this] { return running_ == 0; });
  }
  std::mutex mutex_;
  std::condition_variable none_;
  int running_ = 0;
};

}  // namespace

void fillDefaults(Config& config) {
  if (config.LogLevel == 0) config.LogLevel = LOG_ERROR;
  if (!config.Environment) config.Environment = TargetSandbox;
}

Result<bool> StoreOpensWithKey(const std::string& path, std::span<const std::uint8_t> key) {
  const std::string text = internal::textArgument(path);
  bool opens = false;
  if (auto checked = check(vumo_storage_opens_with_key(text.c_str(), key.data(), key.size(), &opens)); !checked) {
    return std::unexpected(checked.error());
  }
  return opens;
}

std::shared_ptr<Account> Account::Init() {
  std::shared_ptr<Account> made(new Account());
  made->self_ = made;
  made->account_ = vumo_account_init();
  return made;
}

Result<std::shared_ptr<Account>> Account::New(Config cfg) {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<Account> made = Init();
  made->configured_ = true;
  made->callbacks_ = cfg.Callbacks;
  made->config_ = std::move(cfg);
  if (auto configured = made->configureNative(started); !configured) return std::unexpected(configured.error());
  return made;
}

Outcome Account::Configure(Config cfg) {
  const auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (configured_) return std::unexpected(status::Error::Plain("account already configured"));
    configured_ = true;
  }
  // The flat interface takes no null account: an object without one gets a fresh one first.
  if (account_ == nullptr) account_ = vumo_account_init();
  callbacks_ = cfg.Callbacks;
  config_ = std::move(cfg);
  return configureNative(started);
}

Outcome Account::configureNative(std::chrono::steady_clock::time_point started) {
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
  // The whole wait, the shutdown after giving up included, keeps within ReadyTimeout: the
  // wait gives up early enough to leave the shutdown a share of the time.
  const auto deadline = started + config_.ReadyTimeout;
  const auto shutdownShare =
      std::min<std::chrono::steady_clock::duration>(config_.ReadyTimeout / 10, kShutdownShareLimit);
  if (auto ready = waitReady(started, deadline - shutdownShare); !ready) {
    // The caller gets no account: shut it down so that it stops reconnecting in the background.
    closeBy(deadline);
    return ready;
  }
  return {};
}

void Account::closeBy(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Account> self = self_.lock();
  if (self) {
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    try {
      // The thread holds the account, so that a shutdown still running at the deadline
      // finishes on its own after the caller has gone.
      UnfinishedShutdowns& shutdowns = UnfinishedShutdowns::get();
      shutdowns.started();
      try {
        std::thread([self, closed, &shutdowns] {
          (void)self->Close();
          closed->set_value();
          shutdowns.ended();
        }).detach();
      } catch (...) {
        shutdowns.ended();
        throw;
      }
      done.wait_until(deadline);
      return;
    } catch (const std::system_error&) {
      // No thread to spare: shut down on the caller's thread.
    }
  }
  (void)Close();
}

Outcome Account::waitReady(std::chrono::steady_clock::time_point started,
                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (status_.load() == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      stopping_ = true;
      changed_.notify_all();
      lock.unlock();
      logLine(LOG_WARN, "account not ready after " + milliseconds(now - started) + ": giving up");
      return std::unexpected(status::Error::Plain("account not ready: timed out"));
    }
    const auto until = std::min(deadline, now + kReportEvery);
    if (changed_.wait_until(lock, until, [&] { return status_.load() != 0; })) break;
    if (std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      logLine(LOG_WARN, "waiting for the account to become ready (" +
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
  try {
    std::thread([self] {
      self->firstConnection();
      self->endTask();
    }).detach();
  } catch (...) {
    // No task runs: a later connection tries again, and a shutdown must not wait for this one.
    endTask();
    throw;
  }
}

void Account::endTask() {
  std::lock_guard lock(mutex_);
  --tasks_;
  changed_.notify_all();
}

void Account::logLine(LogLevel level, const std::string& text) const {
  if (level <= config_.LogLevel) log(level, text);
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
      logLine(LOG_WARN, "pairing code request failed: " + code.error().Message() + "; retrying");
      reported = now;
    }
    // New bounds its own wait and stops this task when it gives up; without New waiting, the
    // task keeps to the same bound.
    if (config_.SkipReady && now - started >= config_.ReadyTimeout) {
      logLine(LOG_WARN, "pairing code not received after " + milliseconds(now - started) + ": giving up");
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
