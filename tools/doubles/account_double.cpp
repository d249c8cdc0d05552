/*
 * Runs one SDK account for a scripted counterpart and hands its incoming events to the derived
 * class in arrival order. The account's callbacks only append to a queue; a worker thread takes
 * one event at a time and calls the derived handlers with no lock held. open() comes first,
 * startAnswering() then lets the worker take events, and close() ends both. One mutex covers the
 * queue and its flags, another what the double has recorded.
 */
#include "account_double.hpp"

#include <vumo.h>

namespace vumo::doubles {

TimePoint network_now() { return TimePoint(std::chrono::seconds(vumo_ntp_now())); }

std::string describe(const char* what, const binding::status::Error& error) {
  return std::string(what) + ": " + error.Message();
}

binding::signing::PublicKey reply_address(const binding::event::Message& message,
                                          const binding::signing::PublicKey& inbox) {
  binding::signing::PublicKey to = message.ToAddress();
  if (to.Matches(inbox)) return message.FromAddress();
  return to;
}

AccountDouble::~AccountDouble() { close(); }

Expected<void> AccountDouble::open(const Endpoints& devnet, const std::string& store_path, const Bytes& storage_key) {
  binding::account::Config config;
  config.SkipSetup = true;
  config.Environment = binding::account::Target{devnet.rpc, devnet.object, devnet.relay};
  config.StorageKey = storage_key;
  config.StoragePath = store_path;
  config.LogLevel = LOG_WARN;
  config.Callbacks.OnMessage = [this](binding::account::Account&, binding::event::Message message) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back({std::move(message), std::nullopt});
    queue_changed_.notify_all();
  };
  config.Callbacks.OnWelcome = [this](binding::account::Account&, binding::event::Welcome welcome) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back({std::nullopt, std::move(welcome)});
    queue_changed_.notify_all();
  };
  // Runs before the account exists but handles nothing until answering_ is set. If a step below
  // fails, the thread stays up until close() joins it, which the destructor does.
  worker_ = std::thread([this] { work(); });
  auto made = binding::account::Account::New(std::move(config));
  if (!made) return std::unexpected(describe("account", made.error()));
  account_ = std::move(*made);
  auto inbox = account_->InboxOpen();
  if (!inbox) return std::unexpected(describe("inbox", inbox.error()));
  inbox_.emplace(std::move(*inbox));
  return {};
}

void AccountDouble::startAnswering() {
  std::lock_guard lock(queue_mutex_);
  answering_ = true;
  queue_changed_.notify_all();
}

void AccountDouble::close() {
  // The worker finishes the handler it is in and stops; what arrives later stays queued.
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
    queue_changed_.notify_all();
  }
  // Joined before the account is closed, so the worker is in no handler that uses it. A second
  // call finds no joinable thread and no account, so the derived and the base destructor can both
  // call close().
  if (worker_.joinable()) worker_.join();
  if (account_) {
    (void)account_->Close();
    account_.reset();
  }
}

void AccountDouble::work() {
  for (;;) {
    std::unique_lock lock(queue_mutex_);
    queue_changed_.wait(lock, [&] { return stopping_ || (answering_ && !queue_.empty()); });
    if (stopping_) return;
    Arrival next = std::move(queue_.front());
    queue_.pop_front();
    // Released before the handler runs, so the callbacks can queue further events during a long
    // account call.
    lock.unlock();
    if (next.message) onMessage(std::move(*next.message));
    if (next.welcome) onWelcome(std::move(*next.welcome));
  }
}

void AccountDouble::fail(std::string what) {
  record([&] { failures_.push_back(std::move(what)); });
}

std::vector<std::string> AccountDouble::Failures() const {
  std::lock_guard lock(state_mutex_);
  return failures_;
}

}  // namespace vumo::doubles
