/*
 * Sets up what the bridge tests share: a migrated console database, clients opened over it, and
 * peer accounts that reach those clients through the devnet endpoints. Account callbacks push
 * messages and welcomes into a PeerInbox, and the test thread takes them out with blocking waits,
 * so one mutex guards both queues. A peer has to be opened with its inbox before connect can pair
 * it with a client. Steps that fail inside must throw, which abandons the test body at that point.
 */
#pragma once

// The bridge over a devnet process of the test's own, with a real console database and a peer
// made of binding accounts (the administrator's app or an SDK instance) in the test process.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "devnet_accounts.hpp"
#include "event/event.hpp"
#include "internal/database/database.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/vumo/client.hpp"
#include "message/discovery.hpp"
#include "vumo/test/scaled.hpp"

namespace bridge_test {

namespace bnd = ::vumo::binding;
using namespace std::chrono_literals;
using bnd::message::ContentType;
using zub::vumo::Client;

// Picks the accessor for the error text at compile time, since the binding, the console and plain
// strings each expose it differently. A type outside the three named ones must have a `message`
// member, or the last branch does not compile.
template <class E>
std::string describe(const E& error) {
  if constexpr (std::is_same_v<E, bnd::status::Error>) {
    return error.Message();
  } else if constexpr (std::is_same_v<E, zub::errors::Error>) {
    return error.text();
  } else if constexpr (std::is_same_v<E, std::string>) {
    return error;
  } else {
    return error.message;
  }
}

// Takes the result by value so that the held value can be moved out to the caller. For a void
// result the return is compiled away and only the throw on error remains.
template <class T, class E>
T must(std::expected<T, E> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + describe(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// What a peer account's callbacks received; they run on the account's callback threads.
struct PeerInbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bnd::event::Message> messages;
  std::vector<bnd::event::Welcome> welcomes;

  bnd::account::Callbacks callbacks() {
    bnd::account::Callbacks made;
    made.OnMessage = [this](bnd::account::Account&, bnd::event::Message item) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(item));
      changed.notify_all();
    };
    made.OnWelcome = [this](bnd::account::Account&, bnd::event::Welcome item) {
      std::lock_guard lock(mutex);
      welcomes.push_back(std::move(item));
      changed.notify_all();
    };
    return made;
  }

  // Waits up to 20 scaled seconds and takes the earliest message of the wanted kind. Messages of
  // other kinds stay queued for a later call, so a test may ask for kinds in another order than
  // they arrived.
  bnd::event::Message next(ContentType kind) {
    std::unique_lock lock(mutex);
    std::optional<bnd::event::Message> found;
    const bool arrived = changed.wait_for(lock, vumo::test::scaled(20s), [&] {
      const auto at = std::find_if(messages.begin(), messages.end(),
                                   [&](const bnd::event::Message& m) { return bnd::event::ContentTypeOf(m) == kind; });
      if (at == messages.end()) return false;
      // The predicate runs with the lock held, so finding, moving out and erasing happen as one
      // step that no callback can interrupt.
      found.emplace(std::move(*at));
      messages.erase(at);
      return true;
    });
    if (!arrived) throw std::runtime_error("no message of kind " + std::to_string(static_cast<long long>(kind)));
    return std::move(*found);
  }

  // Hands out welcomes oldest first, one per call. With two groups opened in turn, each call
  // therefore belongs to the earlier of those not yet taken.
  bnd::event::Welcome welcome() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, vumo::test::scaled(20s), [&] { return !welcomes.empty(); })) throw std::runtime_error("no welcome");
    bnd::event::Welcome taken = std::move(welcomes.front());
    welcomes.erase(welcomes.begin());
    return taken;
  }
};

// A peer account with its inbox address.
struct Peer {
  std::shared_ptr<bnd::account::Account> account;
  // Empty only while peer() is still building the value; pairingCode and connect dereference it
  // without a check.
  std::optional<bnd::signing::PublicKey> inbox;
};

// Expiry times, timestamps and the client's Clock all come from here, so console and peer measure
// against the same clock.
inline bnd::TimePoint networkNow() { return bnd::TimePoint(std::chrono::seconds(vumo_ntp_now())); }

inline std::string hexOf(const bnd::Bytes& bytes) { return zub::encoding::HexEncode(bytes); }

class BridgeTest : public ::vumo::interface::testing::DevnetAccounts {
 protected:
  // The inherited set-up runs before store_path is asked for the database path. All four
  // repositories share the one database, so a row written through one is visible to the others.
  void SetUp() override {
    DevnetAccounts::SetUp();
    db = must(zub::database::open_and_migrate(store_path("console.db")), "database");
    inboxRepo = std::make_shared<zub::repositories::InboxAddressRepository>(db);
    setupRepo = std::make_shared<zub::repositories::SetupRepository>(db);
    sdkRepo = std::make_shared<zub::repositories::SDKRepository>(db);
    appRepo = std::make_shared<zub::repositories::AppRepository>(db);
  }

  // Each account must close without error for the test to pass. The inherited tear-down comes
  // last, after both lists have been emptied.
  void TearDown() override {
    for (auto& client : clients) EXPECT_TRUE(client->Close().has_value());
    clients.clear();
    for (auto& peer : peers) EXPECT_TRUE(peer->Close().has_value());
    peers.clear();
    DevnetAccounts::TearDown();
  }

  // The key is 32 bytes in standard base64, the only form the bridge takes. The store path is the
  // same on each call, so a test can reopen a store by reusing a config.
  zub::vumo::Config config() {
    zub::vumo::Config made;
    made.StorageKey = zub::encoding::Base64Encode(std::string(32, '\x42'), zub::encoding::Base64::Standard);
    made.StoragePath = store_path("console");
    made.Environment = "test";
    made.InboxAddressRepo = inboxRepo;
    made.SetupRepo = setupRepo;
    made.SDKRepo = sdkRepo;
    made.AppRepo = appRepo;
    made.LoopbackEndpoints = bnd::account::Target{rpc_endpoint(), object_endpoint(), message_endpoint()};
    made.Clock = networkNow;
    return made;
  }

  // The list keeps the client alive, so the returned reference holds until `clients` is cleared.
  Client& open(zub::vumo::Config made) {
    clients.push_back(must(Client::NewClient(std::move(made)), "client"));
    return *clients.back();
  }
  Client& open() { return open(config()); }

  // The callbacks capture the address of `inbox`, so it must outlive the account, which `peers`
  // keeps until tear-down.
  Peer peer(const std::string& name, PeerInbox& inbox) {
    bnd::account::Config made;
    made.SkipSetup = true;
    made.Environment = bnd::account::Target{rpc_endpoint(), object_endpoint(), message_endpoint()};
    made.StorageKey = bnd::Bytes(32, 0x17);
    made.StoragePath = store_path(name);
    made.LogLevel = LOG_WARN;
    made.Callbacks = inbox.callbacks();
    peers.push_back(must(bnd::account::Account::New(std::move(made)), "peer account"));
    Peer opened{peers.back(), std::nullopt};
    opened.inbox.emplace(must(opened.account->InboxOpen(), "peer inbox"));
    return opened;
  }

  // The pairing code a peer shows: an anonymous message of a discovery request for its inbox.
  static bnd::event::AnonymousMessage pairingCode(const Peer& peer) {
    const auto expires = networkNow() + 1h;
    const auto offer = must(peer.account->ConnectionNegotiateOutOfBand(*peer.inbox, expires), "offer");
    const auto request = must(bnd::message::NewDiscoveryRequest().KeyPackage(offer).Expires(expires).Finish(), "request");
    return bnd::event::NewAnonymousMessage(request);
  }

  // The console reads the peer's pairing code and opens a group with it; the peer accepts.
  // Gives the peer's side of the group.
  bnd::signing::PublicKey connect(Client& client, const Peer& peer, PeerInbox& inbox, zub::models::SDK& sdk) {
    // Fills the ID and Code of the record; the client then sets its Address and RequestID. The
    // welcome can only be awaited after that call, because processing the code is what opens the
    // group.
    const auto code = pairingCode(peer);
    sdk.ID = must(zub::models::Uuid::random(), "uuid");
    sdk.Code = must(code.EncodeToString(), "code text");
    must(client.ProcessSDKPairingRequest(sdk), "process pairing request");
    const auto welcome = inbox.welcome();
    return must(peer.account->ConnectionAccept(*peer.inbox, welcome.CryptoWelcome()), "accept");
  }

  // Outlive the peers, whose callbacks fill them until they are closed.
  PeerInbox appInbox, sdkInbox;
  std::shared_ptr<zub::database::Database> db;
  std::shared_ptr<zub::repositories::InboxAddressRepository> inboxRepo;
  std::shared_ptr<zub::repositories::SetupRepository> setupRepo;
  std::shared_ptr<zub::repositories::SDKRepository> sdkRepo;
  std::shared_ptr<zub::repositories::AppRepository> appRepo;
  // Clients first: they are closed before the peers.
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::shared_ptr<bnd::account::Account>> peers;
};

}  // namespace bridge_test
