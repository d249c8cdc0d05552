// A peer's key package handed to the account's connection establishing, as the account's
// application does with a key package event: the account checks that the package is the
// sender's, makes the group's inbox (opened on a real relay, the devnet's, in process on an
// ephemeral loopback port), adds the peer to a new MLS group from the package on a real store,
// and sends the commit and the welcome. The first byte picks the sender: the peer who made the
// seed key packages, or another identity; the rest is the key package. Every input starts
// from the same store. Whatever the package, nothing crashes, and the account either answers
// with the new group's address or with an error.
#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../working_store.hpp"
#include "account/account.hpp"
#include "account/inbox.hpp"
#include "keypackage_fixture.hpp"
#include "relay_server.hpp"
#include "storage/identity_queries.hpp"
#include "storage/transaction.hpp"

namespace {

using namespace keypackage_fuzz;
using namespace vumo::core;
namespace ws = transport::websocket;

struct Target {
  SigningKeyPair own = keypackage_fuzz::own();
  Bytes senders[2] = {peer().public_key, other().public_key};
  std::unique_ptr<fuzz_store::WorkingStore> store;
  std::unique_ptr<vumo::devnet::RelayServer> relay;
  account::SharedSlot<ws::Websocket> websocket = account::make_slot<ws::Websocket>();
  boost::asio::thread_pool runtime{1};
  std::shared_ptr<const account::AccountCallbacks> callbacks = std::make_shared<account::AccountCallbacks>();
};

Target& target() {
  static Target* instance = [] {
    freeze_clock();
    auto* t = new Target;  // lives until the process ends
    const std::filesystem::path& directory = fuzz_store::process_directory("vumo-keypackage-fuzz");

    const auto at_rest = directory / "account.db";
    {
      auto made = storage::Connection::open(at_rest.string(), store_key());
      if (!made) std::abort();
      auto stored = storage::Transaction::run(*made, [&](storage::Connection& c) {
        return storage::query::keypair_signing_create(c, t->own, 128, static_cast<std::int64_t>(mls_fuzz::fixed_now));
      });
      if (!stored) std::abort();
      storage::Connection::close(std::move(*made));
    }
    t->store = std::make_unique<fuzz_store::WorkingStore>(at_rest, directory / "work.db", store_key());

    vumo::devnet::RelayOptions options;
    options.now = [] { return static_cast<std::int64_t>(mls_fuzz::fixed_now); };
    options.threads = 1;
    t->relay = std::make_unique<vumo::devnet::RelayServer>(std::move(options));
    t->relay->start();

    auto connected = std::make_shared<std::promise<void>>();
    auto handlers = std::make_shared<ws::WebsocketHandlers>();
    handlers->connect = [connected, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] { connected->set_value(); });
    };
    handlers->disconnect = [](const Result<void>&) {};
    handlers->acknowledgement = [](ws::EventReceipt) {};
    handlers->error = [](ws::EventError) {};
    handlers->message = [](ws::InboundMessage) {};
    auto made = ws::Websocket::create("ws://127.0.0.1:" + std::to_string(t->relay->port()) + "/", {}, nullptr,
                                      handlers);
    if (!made) std::abort();
    t->websocket->store(*made);
    (*made)->connect();
    connected->get_future().wait();
    return t;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Target& t = target();
  t.store->reset();
  account::AccountParts parts{t.runtime.get_executor(), t.store->storage, t.websocket,
                              account::make_slot<transport::rpc::Rpc>(), nullptr, t.callbacks,
                              std::make_shared<account::inbox::InboxState>()};
  account::KeyPackage offered;
  offered.sender = t.senders[data[0] % 2];
  offered.recipient = t.own.public_key;
  offered.package.assign(data + 1, data + size);
  std::promise<Result<Bytes>> done;
  account::Account::connection_establish(parts, t.own.public_key, offered,
                                         [&done](Result<Bytes> group) { done.set_value(std::move(group)); });
  const Result<Bytes> group = done.get_future().get();
  if (group && group->size() != keypair::kPublicKeySize) std::abort();
  return 0;
}
