// Destroy while name lookups hang, through vumo.h: the devnet is reached by a host name that
// getaddrinfo answers ("localhost." with its root dot, which libcurl does not answer itself),
// and this executable's own getaddrinfo, which the library's calls reach, holds every lookup
// of that name once told to, as a resolver does on a machine that lost its network. Accounts
// whose relay reconnects and whose object upload waits on a lookup are destroyed: destroy
// returns at once, every call is answered once before it returns, and nothing of the account
// starts once the lookups have ended.
#include <deque>
#include <iostream>
#include <latch>

#include "account_faults_support.hpp"
#include "account_still_proxy.hpp"
#include "held_lookups.hpp"

namespace vumo::interface::testing {
namespace {

using vumo::test::HeldLookups;
using Count = HeldLookups::Count;
constexpr std::string_view kHost = vumo::test::kHeldHost;

HeldLookups& lookups() { return HeldLookups::instance(); }

// gRPC reads its resolver setting when it starts: its native resolver asks getaddrinfo too
// (its default one would send the name to the host's DNS server instead).
const bool grpc_uses_getaddrinfo = [] { return ::setenv("GRPC_DNS_RESOLVER", "native", 1) == 0; }();

// One account's callbacks and the completions of its calls; `destroyed` set once its destroy
// returned, after which nothing may start. On_connect holds, when `hold` is set, until the
// test releases it. Guarded by Seen's mutex unless atomic.
struct Watched : HoldingConnect, CompletionAdapters<Watched> {
  std::atomic<bool> destroyed{false};
  std::atomic<int> started_after_destroy{0};

  struct Call {
    Watched* account;
    std::string name;
    int completions = 0;
    vumo_status status = STATUS_UNKNOWN;
  };
  std::deque<Call> calls;

  static Watched& of(void* user_data) { return *static_cast<Watched*>(static_cast<Seen*>(user_data)); }

  Call* call(std::string name) { return &calls.emplace_back(Call{this, std::move(name)}); }

  static void record(void* user_data, vumo_status status) {
    auto& call = *static_cast<Call*>(user_data);
    auto& self = *call.account;
    if (self.destroyed) ++self.started_after_destroy;
    std::lock_guard lock(self.mutex);
    ++call.completions;
    call.status = status;
    self.changed.notify_all();
  }
  static vumo_account_callbacks callbacks() {
    vumo_account_callbacks made = HoldingConnect::callbacks();
    made.on_connect = [](void* user_data) {
      if (of(user_data).destroyed) ++of(user_data).started_after_destroy;
      connected(user_data);
    };
    made.on_disconnect = [](void* user_data, vumo_status status) {
      if (of(user_data).destroyed) ++of(user_data).started_after_destroy;
      record_disconnect(user_data, status);
    };
    return made;
  }
};

class AccountLookups : public DevnetAccounts {
 protected:
  void TearDown() override {
    lookups().hold(false);
    for (auto& account : watched_) {
      if (account.hold) account.release.count_down();
    }
    for (auto* account : accounts_) EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
    accounts_.clear();
    DevnetAccounts::TearDown();
  }

  std::string named(const std::string& scheme, std::uint16_t port) const {
    return scheme + "://" + std::string(kHost) + ":" + std::to_string(port) + "/";
  }

  vumo_account* account(const std::string& name, Watched& seen, std::uint16_t rpc, std::uint16_t relay) {
    std::vector<std::uint8_t> key(32, 0x5a);
    const vumo_account_callbacks callbacks = Watched::callbacks();
    vumo_account* made = vumo_account_init();
    accounts_.push_back(made);
    EXPECT_EQ(vumo_account_configure(made, named("http", rpc).c_str(),
                                     named("http", static_cast<std::uint16_t>(std::stoi(object_port_))).c_str(),
                                     named("ws", relay).c_str(), store_path(name).c_str(), key.data(), key.size(),
                                     LOG_INFO, &callbacks, seen.user_data()),
              STATUS_OK);
    EXPECT_TRUE(seen.wait([&] { return seen.connects >= 1; })) << name;
    return made;
  }

  // Declared before the accounts, whose callbacks write into them; they outlive a held one.
  std::deque<Watched> watched_;
  std::vector<vumo_account*> accounts_;
};

// Accounts with and without a held on_connect: the relay link drops, so each reconnects and
// its lookup hangs; an upload waits on its own lookup; the rpc link drops too and an identity
// resolve goes out (gRPC connects again to the address it has: it asks for the name again at
// most every 30 s); an inbox open goes to the relay. Every destroy returns within 1 s (scaled
// for sanitizer builds), having answered each call once; once the lookups return and their
// threads have ended, no call is answered again and no callback starts.
TEST_F(AccountLookups, DestroyAbandonsHangingNameLookupsAndAnswersEveryCallBeforeItReturns) {
  constexpr int kAccounts = 4;
  TcpProxy rpc_link(static_cast<std::uint16_t>(std::stoi(rpc_port_)));
  TcpProxy relay_link(static_cast<std::uint16_t>(std::stoi(relay_port_)));
  const std::string relay_service = std::to_string(relay_link.port());
  const std::string object_service = object_port_;

  std::vector<vumo_account*> accounts;
  std::vector<OwnedKey> inboxes;
  for (int i = 0; i < kAccounts; ++i) {
    Watched& seen = watched_.emplace_back();
    seen.hold = i % 2 == 0;
    accounts.push_back(account("a" + std::to_string(i) + ".db", seen, rpc_link.port(), relay_link.port()));
    vumo_signing_public_key* inbox = nullptr;
    ASSERT_EQ(vumo_account_inbox_open(accounts.back(), 0, &inbox), STATUS_OK);
    inboxes.emplace_back(inbox);
  }
  vumo_object* made = nullptr;
  const std::string plaintext = "waits on a lookup";
  ASSERT_EQ(vumo_object_create(&made, "text/plain", reinterpret_cast<const uint8_t*>(plaintext.data()),
                               plaintext.size()),
            STATUS_OK);
  const Owned<vumo_object, vumo_object_destroy> object(made);

  lookups().hold(true);
  relay_link.reset();
  rpc_link.reset();
  for (int i = 0; i < kAccounts; ++i) {
    Watched& seen = watched_[static_cast<std::size_t>(i)];
    vumo_completion_status_cb uploaded = Watched::with_status;
    vumo_account_object_upload_async(accounts[static_cast<std::size_t>(i)], object.get(), false, &uploaded,
                                     seen.call("object upload"));
    vumo_completion_identity_document_cb resolved = Watched::with_document;
    vumo_account_identity_resolve_async(accounts[static_cast<std::size_t>(i)],
                                        inboxes[static_cast<std::size_t>((i + 1) % kAccounts)].get(), &resolved,
                                        seen.call("identity resolve"));
    vumo_completion_signing_public_key_cb opened = Watched::with_key;
    vumo_account_inbox_open_async(accounts[static_cast<std::size_t>(i)], 0, &opened, seen.call("inbox open"));
  }
  // Every relay reconnect and every upload waits on its lookup now.
  ASSERT_TRUE(lookups().wait_for(Count::Running, relay_service, kAccounts))
      << "relay lookups " << lookups().count(Count::Running, relay_service);
  ASSERT_TRUE(lookups().wait_for(Count::Running, object_service, kAccounts))
      << "object lookups " << lookups().count(Count::Running, object_service);

  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < kAccounts; ++i) {
    Watched& seen = watched_[static_cast<std::size_t>(i)];
    vumo_account* account = accounts[static_cast<std::size_t>(i)];
    std::erase(accounts_, account);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    seen.destroyed = true;
    std::lock_guard lock(seen.mutex);
    for (const auto& call : seen.calls) EXPECT_EQ(call.completions, 1) << call.name << " of account " << i;
  }
  for (int i = 0; i < kAccounts; ++i) {
    std::cout << "[ measured ] destroy of account " << i << (i % 2 == 0 ? " (on_connect held)" : "") << ": "
              << took[static_cast<std::size_t>(i)].count() << " ms\n";
    EXPECT_LT(took[static_cast<std::size_t>(i)], vumo::test::scaled(std::chrono::milliseconds(1000))) << "account " << i;
  }
  std::cout << "[ measured ] lookups held: relay " << lookups().count(Count::Held, relay_service) << ", object "
            << lookups().count(Count::Held, object_service) << ", rpc "
            << lookups().count(Count::Held, std::to_string(rpc_link.port())) << "\n";
  // The relay's and the object store's lookups all run on the SDK's own lookup threads, which
  // nothing waits on; none on a thread that libcurl started and would join or race.
  for (const auto& service : {relay_service, object_service}) {
    EXPECT_EQ(lookups().count(Count::OnLookupThread, service), lookups().count(Count::Started, service)) << service;
  }

  // The lookups return and the held callbacks too: whatever of the accounts could still run
  // would start now. Once the threads that ran the abandoned lookups have ended, it has.
  lookups().hold(false);
  for (auto& seen : watched_) {
    if (!seen.hold) continue;
    seen.release.count_down();
    EXPECT_TRUE(seen.wait([&] { return seen.returned; }));
  }
  EXPECT_TRUE(lookups().wait_all_ended({relay_service, object_service})) << "the lookups and their threads end";
  for (auto& seen : watched_) {
    EXPECT_EQ(seen.started_after_destroy.load(), 0);
    std::lock_guard lock(seen.mutex);
    for (const auto& call : seen.calls) EXPECT_EQ(call.completions, 1) << call.name << " once the lookups returned";
  }
  EXPECT_EQ(relay_link.accepted(), static_cast<std::size_t>(kAccounts)) << "no account connected again";
}

}  // namespace
}  // namespace vumo::interface::testing
