#include "account/account.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "account/handlers.hpp"
#include "account/process_exit.hpp"
#include "account/subscription_metrics.hpp"
#include "encoding/hex.hpp"
#include "keypair/keypair.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/store_lock.hpp"
#include "storage/transaction.hpp"
#include "time/ntp.hpp"
#include "token/token.hpp"

namespace vumo::core::account {

namespace {

namespace ws = transport::websocket;

constexpr std::string_view target = "vumo_sdk::account::account";
// The role bit of the key pair that is the account's own network identity.
constexpr std::int64_t identity_key_role = 2048;

void debug(const std::string& message) { log::write(log::Level::Debug, target, message); }
void warn(const std::string& message) { log::write(log::Level::Warn, target, message); }

// A stored row the core wrote itself but that cannot be used is skipped with a warning, so
// one damaged row does not keep the account from starting.
std::optional<ws::Subscription> to_subscription(storage::StoredSubscription row, std::int64_t loaded_at) {
  const std::string inbox = encoding::hex_encode(row.inbox_address);
  if (row.inbox_address.size() < 33) {
    warn("init: skipping subscription " + inbox + ": inbox address too short");
    return std::nullopt;
  }
  auto pair = keypair::decode_stored_keypair(row.keypair);
  if (!pair || pair->first.empty() || pair->first[0] != static_cast<std::uint8_t>(keypair::KeyType::Signing)) {
    warn("init: skipping subscription " + inbox + ": key pair does not decode");
    return std::nullopt;
  }
  ws::Subscription subscription;
  if (row.token) {
    auto decoded = token::Token::decode(*row.token);
    if (!decoded || decoded->kind() != token::TokenKind::Subscription) {
      warn("init: skipping subscription " + inbox + ": subscription token does not decode");
      return std::nullopt;
    }
    subscription.token = std::move(*decoded);
  }
  subscription.to_address = std::move(row.inbox_address);
  subscription.as_keypair = keypair::SigningKeyPair{std::move(pair->first), std::move(pair->second)};
  subscription.last_active = loaded_at;
  subscription.offset = row.offset;
  return subscription;
}

Result<std::vector<ws::Subscription>> load_subscriptions(storage::Connection& connection) {
  auto rows = storage::Transaction::run(connection, [](storage::Connection& held) {
    return storage::query::subscription_list(held);
  });
  if (!rows) return fail(rows.error());
  const std::int64_t now = time::ntp::network_now_unix_seconds();
  std::vector<ws::Subscription> subscriptions;
  subscriptions.reserve(rows->size());
  for (auto& row : *rows) {
    if (auto subscription = to_subscription(std::move(row), now)) subscriptions.push_back(std::move(*subscription));
  }
  return subscriptions;
}

struct Identity {
  keypair::SigningKeyPair keypair;
  std::optional<Bytes> registration_token;
};

// The identity key pair (created on the first start) and the registration token issued for
// it, read in one transaction.
Result<Identity> load_identity(storage::Connection& connection) {
  return storage::Transaction::run(connection, [](storage::Connection& held) -> Result<Identity> {
    auto pairs = storage::query::keypair_signing_by_roles(held, identity_key_role);
    if (!pairs) return fail(pairs.error());
    Identity identity;
    if (!pairs->empty()) {
      identity.keypair = std::move(pairs->back());
    } else {
      identity.keypair = keypair::SigningKeyPair::generate();
      if (auto created = storage::query::keypair_signing_create(held, identity.keypair, identity_key_role,
                                                                time::ntp::network_now_unix_seconds());
          !created) {
        return fail(created.error());
      }
    }
    auto tokens =
        storage::query::token_by_address_and_kind(held, identity.keypair.public_key, token::TokenKind::Registration);
    if (!tokens) return fail(tokens.error());
    if (!tokens->empty()) {
      auto decoded = token::Token::decode(tokens->back());
      if (!decoded) return fail(decoded.error());
      if (decoded->kind() == token::TokenKind::Registration) identity.registration_token = decoded->bytes();
    }
    return identity;
  });
}

// Takes out again what a failed configure put into the account's slots, so that the account
// can be configured anew and its release frees everything.
struct ConfigureRollback {
  Slot<transport::rpc::Rpc>* rpc = nullptr;
  std::shared_ptr<transport::rpc::Rpc> rpc_value;
  Slot<const transport::object::ObjectStore>* object = nullptr;
  Slot<storage::Connection>* storage = nullptr;
  Slot<ShutdownSignal>* shutdown = nullptr;
  bool done = false;

  ~ConfigureRollback() {
    if (done) return;
    if (shutdown) shutdown->take();
    // Closed, and the store let go, by the last of its users (see `hold_store`).
    if (storage) storage->take();
    if (object) object->take();
    if (rpc) rpc->replace_if(rpc_value, nullptr);
  }
};

// The store's connection and the account's hold on the store, let go together: whoever drops
// the connection last (shutdown, a delivery whose callback outlived it, a failed configure)
// closes it and only then releases the store, so that no other account opens a store this one
// may still write.
struct HeldStore {
  HeldStore(storage::StoreLock held, storage::Connection opened)
      : lock(std::move(held)), connection(std::move(opened)) {}
  // Declared first, so destroyed last: the exit waits until the store is closed and let go.
  process_exit::OpenStore open;
  // Declared before the connection, so destroyed after it is closed.
  storage::StoreLock lock;
  storage::Connection connection;
};

std::shared_ptr<storage::Connection> hold_store(storage::StoreLock lock, storage::Connection connection) {
  auto held = std::make_shared<HeldStore>(std::move(lock), std::move(connection));
  return std::shared_ptr<storage::Connection>(held, &held->connection);
}

bool on_thread_of(boost::asio::thread_pool& pool) { return pool.get_executor().running_in_this_thread(); }

// How often shutdown looks again at the tasks and the relay client it waits for (nothing tells
// it of their end), and how long the destructor waits for the account's threads to be joined
// on a thread of their own: all it takes, unless one of them is held.
constexpr std::chrono::milliseconds kLookAgain{10};
constexpr std::chrono::milliseconds kJoinWait{250};

}  // namespace

// A shutdown begun. It holds the store, the relay client and the signal the account gave up,
// not the account, which the exit may free meanwhile.
class Account::Ending final : public process_exit::Shutdown {
 public:
  Ending(std::shared_ptr<storage::Connection> store, std::shared_ptr<ws::Websocket> websocket,
         std::shared_ptr<ShutdownSignal> signal)
      : store_(std::move(store)), websocket_(std::move(websocket)), signal_(std::move(signal)) {}

  // Tells the account's tasks to end; true when none was left to tell.
  bool stop_tasks() { return !signal_ || signal_->send() == 0; }

  bool ended() override {
    // Sent again each time: a task that began listening after the last send hears this one.
    const bool tasks_ended = stop_tasks();
    return tasks_ended && (!websocket_ || websocket_->stopped());
  }

  // The relay client is not let go here: that waits for its threads.
  void release() override {
    // Whatever of the account is still under way (on a thread held past the wait) changes
    // nothing in the store any more, which stays held until that thread lets go of it.
    if (store_) store_->seal();
    store_.reset();
  }

  const std::shared_ptr<ws::Websocket>& websocket() const { return websocket_; }

 private:
  std::shared_ptr<storage::Connection> store_;
  std::shared_ptr<ws::Websocket> websocket_;
  std::shared_ptr<ShutdownSignal> signal_;
};

// Joins the runtime on a thread of its own, then lets go of the relay client (which joins its
// threads) and of what registers them all as abandoned work: a thread held in the application's
// code keeps them until it is back, and nothing else waits for that. Waited for kJoinWait.
void Account::let_go(std::unique_ptr<boost::asio::thread_pool> runtime, std::shared_ptr<Ending> ending,
                     std::unique_ptr<abandoned::Work> abandoned) {
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread joiner;
  try {
    joiner = std::thread([runtime = std::move(runtime), ending = std::move(ending), abandoned = std::move(abandoned),
                          joined]() mutable {
      if (ending && ending->websocket()) ending->websocket()->await_stopped();
      runtime->join();
      abandoned.reset();
      {
        // Not once the process's exit has gone on: this thread stops here instead.
        const process_exit::LibraryWork freeing;
        ending.reset();
        runtime.reset();
      }
      joined->set_value();
    });
  } catch (const std::system_error&) {
    // No thread to spare: what it was given went with it, joined here.
    return;
  }
  if (done.wait_for(kJoinWait) == std::future_status::ready) {
    joiner.join();
  } else {
    joiner.detach();
  }
}

Account::Account()
    : exit_enrolment_(
          [this] {
            if (auto callbacks = callbacks_.load(); callbacks && callbacks->stop) callbacks->stop();
          },
          [this] { return begin_exit_shutdown(); }) {}

Account::~Account() {
  // First: from here on the exit handler no longer reaches for this account.
  exit_enrolment_.withdraw();
  if (storage_->load() && !on_thread_of(*runtime_)) (void)shutdown();
  let_go(std::move(runtime_), std::move(ending_), std::move(abandoned_));
  // Ended without a shutdown (on one of its own threads): the store is still the account's,
  // and handlers kept beyond it must not keep the hold for good.
  storage_->take();
}

Result<void> Account::configure(std::string_view rpc_endpoint, std::string_view object_endpoint,
                                std::string_view message_endpoint, std::string_view storage_path,
                                std::span<const std::uint8_t> storage_key, log::Level log_level, LogCallback on_log,
                                std::shared_ptr<const AccountCallbacks> callbacks, ConfigureOptions options) {
  if (!callbacks) callbacks = std::make_shared<const AccountCallbacks>();
  // Once the process exits, an account configured now would start threads and take a store
  // that the exit, past its shutdowns, lets go of no more: refused before anything is made.
  if (process_exit::callbacks_stopped()) return fail(SdkErrorKind::TaskTransitionInvalid);
  process_exit::arm();
  if (on_log) {
    log::install_sink([on_log = std::move(on_log)](log::Level level, std::string_view, std::string_view message) {
                        // A destroyed account's: see abandoned.hpp.
                        if (abandoned::here()) return;
                        on_log(level, message);
                      },
                      log_level);
  }
  debug("rpc endpoint: " + std::string(rpc_endpoint));
  debug("object endpoint: " + std::string(object_endpoint));
  debug("message endpoint: " + std::string(message_endpoint));

  integrity_.store(callbacks->on_integrity);

  auto rpc = transport::rpc::Rpc::connect(rpc_endpoint, authenticator_, options.rpc);
  if (!rpc) return fail(rpc.error());
  if (!rpc_->replace_if(nullptr, *rpc)) return fail(SdkErrorKind::AccountAlreadyConfigured);
  callbacks_.store(callbacks);
  ConfigureRollback rollback;
  rollback.rpc = rpc_.get();
  rollback.rpc_value = *rpc;

  debug("init: setup object storage connection");
  auto object = transport::object::ObjectStore::create(object_endpoint, authenticator_, options.object);
  if (!object) return fail(object.error());
  object_->store(std::make_shared<const transport::object::ObjectStore>(std::move(*object)));
  rollback.object = object_.get();

  debug("init: setup database connection");
  // Taken before the store is opened, so that a refused configure reads and writes nothing of
  // it.
  auto lock = storage::StoreLock::acquire(storage_path);
  if (!lock) return fail(lock.error());
  auto connection = storage::Connection::open(storage_path, storage_key);
  if (!connection) return fail(connection.error());
  auto store = hold_store(std::move(*lock), std::move(*connection));
  storage_->store(store);
  rollback.storage = storage_.get();

  auto signal = std::make_shared<ShutdownSignal>();
  shutdown_->store(signal);
  rollback.shutdown = shutdown_.get();

  debug("init: load subscriptions");
  auto subscriptions = load_subscriptions(*store);
  if (!subscriptions) return fail(subscriptions.error());

  debug("init: loading authenticator");
  auto identity = load_identity(*store);
  if (!identity) return fail(identity.error());
  auto previous_keypair = authenticator_->keypair();
  auto previous_token = authenticator_->registration_token();
  authenticator_->set_keypair(std::move(identity->keypair));
  if (identity->registration_token) authenticator_->set_registration_token(std::move(identity->registration_token));

  debug("init: setup websocket connection");
  auto handlers = make_websocket_handlers(parts());
  auto websocket =
      ws::Websocket::create(message_endpoint, std::move(*subscriptions), authenticator_, handlers, options.websocket);
  if (!websocket) {
    authenticator_->set_keypair(previous_keypair ? std::optional(*previous_keypair) : std::nullopt);
    authenticator_->set_registration_token(previous_token ? std::optional(*previous_token) : std::nullopt);
    return fail(websocket.error());
  }

  debug("init: websocket connect");
  // In its slot before it connects: the message handler drops what arrives while the slot
  // is empty.
  websocket_->store(*websocket);
  (*websocket)->connect();

  debug("init: spawn subscription metrics tracker");
  auto strand = boost::asio::make_strand(runtime_->get_executor());
  auto timer = options.metrics_timer ? options.metrics_timer : ws::make_steady_timer();
  boost::asio::co_spawn(strand, subscription_metrics_tracker(storage_, websocket_, inbox_, signal->listen(strand), timer),
                        boost::asio::detached);
  debug("init: spawn upkeep");
  auto upkeep_strand = boost::asio::make_strand(runtime_->get_executor());
  boost::asio::co_spawn(upkeep_strand, upkeep(parts(), std::move(options.upkeep), signal->listen(upkeep_strand)),
                        boost::asio::detached);

  rollback.done = true;
  debug("init: completed");
  return {};
}

AccountParts Account::parts() {
  return AccountParts{runtime_->get_executor(), storage_, websocket_, rpc_, authenticator_, callbacks_.load(),
                      inbox_, stored_work_, object_};
}

bool Account::on_runtime_thread() { return on_thread_of(*runtime_); }

std::shared_ptr<Account::Ending> Account::begin_shutdown() {
  auto store = storage_->load();
  if (!store || !storage_->replace_if(store, nullptr)) return nullptr;
  auto websocket = websocket_->take();
  auto signal = shutdown_->take();
  // The operations waiting on them end now, with their failure, instead of at their timeouts.
  if (auto rpc = rpc_->load()) rpc->cancel();
  if (auto object = object_->load()) object->abort();
  return std::make_shared<Ending>(std::move(store), std::move(websocket), std::move(signal));
}

std::shared_ptr<process_exit::Shutdown> Account::begin_exit_shutdown() {
  auto ending = begin_shutdown();
  if (!ending) return nullptr;
  // No closing handshake: the relay learns of the end from the closed connection.
  if (ending->websocket()) ending->websocket()->stop_now();
  (void)ending->stop_tasks();
  return ending;
}

Result<void> Account::shutdown() {
  if (on_thread_of(*runtime_)) return fail(SdkErrorKind::TaskTransitionInvalid);
  const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  auto ending = begin_shutdown();
  if (!ending) return fail(SdkErrorKind::AccountNotConfigured);
  debug("account: shutdown started");
  debug("websocket disconnect");
  // Tells the application of a live connection's end itself, once. Bounded: past its wait the
  // relay client is left to end on its own, and its threads are joined with the runtime.
  if (ending->websocket()) ending->websocket()->disconnect();
  while (!ending->stop_tasks() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kLookAgain);
  // Closed and let go here, unless another user still holds the connection (a delivery whose
  // callback still runs, a task held past the wait): then by the last of them, a delivery once
  // it has retired the message it handed out.
  ending->release();
  // Whatever of the account still runs now is held, or waits behind a thread that is.
  abandoned_ = std::make_unique<abandoned::Work>(
      [runtime = runtime_.get(), websocket = ending->websocket().get()] {
        return on_thread_of(*runtime) || (websocket != nullptr && websocket->running_in_this_thread());
      });
  ending_ = std::move(ending);
  debug("account: shutdown complete");
  return {};
}

}  // namespace vumo::core::account
