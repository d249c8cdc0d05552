// A callback that does not return, through vumo.h: it holds up the later messages of its own
// conversation and nothing else of the account (other conversations, sends and their
// acknowledgements, reconnecting after a relay restart), and destroy does not wait for it.
// Destroy abandons what is on the network and answers every _async call before it returns.
// The relay runs in this process so that the test can restart it; rpc and objects come from
// a devnet process.
#include <deque>
#include <iostream>
#include <latch>
#include <set>
#include <stdexcept>

#include "account_faults_support.hpp"
#include "account_still_proxy.hpp"
#include "relay_server.hpp"

namespace vumo::interface::testing {
namespace {

// An account whose on_message holds on each chat of `hold_on` until the test releases them;
// every other callback records as Conversant does. Guarded by Seen's mutex unless atomic.
struct Holding : Conversant {
  std::set<std::string> hold_on;
  int entered = 0;  // callbacks holding now, or held before
  std::latch release{1};
  vumo_account* account = nullptr;
  vumo_status listed_after_release = STATUS_UNKNOWN;
  vumo_status configured_after_destroy = STATUS_UNKNOWN;
  std::atomic<bool> destroyed{false};
  std::atomic<int> started_after_destroy{0};
  // After its release a held callback asks for an inbox with the _async export; what its
  // completion gets, and on which thread, against the held callback's own.
  bool open_after_release = false;
  std::vector<vumo_status> opened;
  std::vector<std::thread::id> opened_on;
  std::thread::id held_on;

  static Holding& of(void* user_data) { return *static_cast<Holding*>(static_cast<Seen*>(user_data)); }

  static void record_opened(void* user_data, vumo_status status, vumo_signing_public_key* key) {
    auto& self = of(user_data);
    vumo_signing_public_key_destroy(key);
    std::lock_guard lock(self.mutex);
    self.opened.push_back(status);
    self.opened_on.push_back(std::this_thread::get_id());
    self.changed.notify_all();
  }

  static vumo_account_callbacks callbacks() {
    vumo_account_callbacks made = Conversant::callbacks();
    made.on_message = [](void* user_data, vumo_message* message) {
      auto& self = of(user_data);
      if (self.destroyed) ++self.started_after_destroy;
      std::string text = chat_text_of(message);
      vumo_message_destroy(message);
      if (self.hold_on.contains(text)) {
        {
          std::lock_guard lock(self.mutex);
          ++self.entered;
          self.changed.notify_all();
        }
        self.release.wait();
        vumo_collection_signing_public_key* inboxes = nullptr;
        const vumo_status listed = vumo_account_inbox_list(self.account, &inboxes);
        vumo_collection_signing_public_key_destroy(inboxes);
        {
          // Several held callbacks may come here at once.
          std::lock_guard lock(self.mutex);
          self.listed_after_release = listed;
        }
        if (self.destroyed) {
          // Its handle is a destroyed account's: configure is refused like every other call.
          const vumo_account_callbacks again = Conversant::callbacks();
          std::uint8_t key[32] = {};
          const vumo_status configured =
              vumo_account_configure(self.account, "http://127.0.0.1:1/", "http://127.0.0.1:1/", "ws://127.0.0.1:1/",
                                     "unused.db", key, sizeof key, LOG_WARN, &again, user_data);
          std::lock_guard lock(self.mutex);
          self.configured_after_destroy = configured;
        }
        if (self.open_after_release) {
          // Waits for the completion: it cannot need this thread.
          self.held_on = std::this_thread::get_id();
          vumo_completion_signing_public_key_cb completion = record_opened;
          vumo_account_inbox_open_async(self.account, 0, &completion, user_data);
          self.wait([&] { return !self.opened.empty(); });
        }
      }
      std::lock_guard lock(self.mutex);
      self.texts.push_back(std::move(text));
      self.changed.notify_all();
    };
    made.on_connect = [](void* user_data) {
      auto& self = of(user_data);
      if (self.destroyed) ++self.started_after_destroy;
      record_connect(user_data);
    };
    return made;
  }

  // The texts received so far that start with `prefix`, in order; under the mutex.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& text : texts) {
      if (text.starts_with(prefix)) found.push_back(text);
    }
    return found;
  }
  std::vector<std::string> received_starting(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return starting(prefix);
  }
};

// An account whose on_message throws the first time it gets `throw_on`, as a C++ handler
// may; everything else records as Conversant does.
struct Throwing : Conversant {
  std::string throw_on;
  std::atomic<int> thrown{0};

  static vumo_account_callbacks callbacks() {
    vumo_account_callbacks made = Conversant::callbacks();
    made.on_message = [](void* user_data, vumo_message* message) {
      auto& self = *static_cast<Throwing*>(static_cast<Seen*>(user_data));
      std::string text = chat_text_of(message);
      vumo_message_destroy(message);
      if (text == self.throw_on && self.thrown++ == 0) throw std::runtime_error("not now");
      std::lock_guard lock(self.mutex);
      self.texts.push_back(std::move(text));
      self.changed.notify_all();
    };
    return made;
  }
};

// The completions one _async call got, with the status of the last; its user data.
struct Answered : CompletionAdapters<Answered> {
  Seen* seen;
  std::string call;
  int count = 0;
  vumo_status status = STATUS_UNKNOWN;

  static void record(void* user_data, vumo_status status) {
    auto& self = *static_cast<Answered*>(user_data);
    std::lock_guard lock(self.seen->mutex);
    ++self.count;
    self.status = status;
    self.seen->changed.notify_all();
  }
};

class AccountCallbacks : public DevnetAccounts {
 protected:
  void SetUp() override {
    DevnetAccounts::SetUp();
    if (HasFatalFailure()) return;
    relay_ = std::make_unique<devnet::RelayServer>(devnet::RelayOptions{});
    relay_->start();
    relay_port_ = std::to_string(relay_->port());
  }
  void TearDown() override {
    // Whatever failed, the held callback returns before the accounts go.
    if (holding_) holding_->release.count_down();
    for (auto* account : accounts_) EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
    accounts_.clear();
    relay_.reset();
    DevnetAccounts::TearDown();
  }

  vumo_account* connected_account(const std::string& name, Conversant& seen, const vumo_account_callbacks& callbacks) {
    std::vector<std::uint8_t> key(32, 0x5a);
    vumo_account* account = vumo_account_init();
    accounts_.push_back(account);
    EXPECT_EQ(vumo_account_configure(account, rpc_endpoint().c_str(), object_endpoint().c_str(),
                                     message_endpoint().c_str(), store_path(name).c_str(), key.data(), key.size(),
                                     LOG_INFO, &callbacks, seen.user_data()),
              STATUS_OK);
    EXPECT_TRUE(seen.wait([&] { return seen.connects >= 1; })) << name;
    return account;
  }
  vumo_account* connected_account(const std::string& name, Conversant& seen) {
    return connected_account(name, seen, Conversant::callbacks());
  }
  vumo_account* holding_account(const std::string& name, Holding& holding) {
    holding_ = &holding;
    holding.account = connected_account(name, holding, Holding::callbacks());
    return holding.account;
  }

  static OwnedKey open_inbox(vumo_account* account) {
    vumo_signing_public_key* inbox = nullptr;
    EXPECT_EQ(vumo_account_inbox_open(account, 0, &inbox), STATUS_OK);
    return OwnedKey(inbox);
  }

  // `requester` offers a key package to `establisher`, which makes the group; the requester
  // joins it. The group's address.
  static OwnedKey converse(vumo_account* requester, Conversant& requester_seen, vumo_account* establisher,
                           Conversant& establisher_seen) {
    const OwnedKey requester_inbox = open_inbox(requester);
    const OwnedKey establisher_inbox = open_inbox(establisher);
    {
      std::lock_guard lock(requester_seen.mutex);
      requester_seen.welcome.reset();
    }
    {
      std::lock_guard lock(establisher_seen.mutex);
      establisher_seen.key_package.reset();
    }
    EXPECT_EQ(vumo_account_connection_negotiate(requester, requester_inbox.get(), establisher_inbox.get(), 0),
              STATUS_OK);
    EXPECT_TRUE(establisher_seen.wait([&] { return establisher_seen.key_package != nullptr; })) << "the key package";
    vumo_signing_public_key* made = nullptr;
    EXPECT_EQ(vumo_account_connection_establish(establisher, establisher_inbox.get(),
                                                establisher_seen.key_package.get(), &made),
              STATUS_OK);
    const OwnedKey established(made);
    EXPECT_TRUE(requester_seen.wait([&] { return requester_seen.welcome != nullptr; })) << "the welcome";
    vumo_signing_public_key* joined = nullptr;
    EXPECT_EQ(vumo_account_connection_accept(requester, requester_inbox.get(), requester_seen.welcome.get(), &joined),
              STATUS_OK);
    EXPECT_TRUE(joined && established && vumo_signing_public_key_matches(joined, established.get()));
    return OwnedKey(joined);
  }

  static std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> texts;
    for (int i = 1; i <= count; ++i) texts.push_back(prefix + " " + std::to_string(i));
    return texts;
  }
  // Sends every text and waits for the relay to acknowledge each.
  static void send_acknowledged(vumo_account* from, Conversant& seen, const vumo_signing_public_key* group,
                                const std::vector<std::string>& texts) {
    std::vector<std::string> ids;
    for (const auto& text : texts) ids.push_back(send_chat(from, group, text));
    EXPECT_TRUE(seen.wait_acknowledged(ids));
  }

  // Declared before the accounts, whose callbacks write into them.
  Holding receiver_;
  Throwing thrower_;
  Conversant first_peer_, second_peer_, receiver_again_;
  Holding* holding_ = nullptr;
  std::vector<vumo_account*> accounts_;
  std::unique_ptr<devnet::RelayServer> relay_;
};

// R's callback holds on the first message of conversation 1. Meanwhile conversation 2's
// messages reach R, R's sends are acknowledged, and R reconnects after the relay restarts;
// once released, conversation 1's messages follow in order, each once.
TEST_F(AccountCallbacks, AHeldCallbackHoldsUpOnlyItsOwnConversation) {
  receiver_.hold_on = {"one held"};
  vumo_account* r = holding_account("r.db", receiver_);
  vumo_account* p1 = connected_account("p1.db", first_peer_);
  vumo_account* p2 = connected_account("p2.db", second_peer_);
  const OwnedKey one = converse(r, receiver_, p1, first_peer_);
  const OwnedKey two = converse(r, receiver_, p2, second_peer_);
  ASSERT_TRUE(one && two);

  send_acknowledged(p1, first_peer_, one.get(), {"one held"});
  ASSERT_TRUE(receiver_.wait([&] { return receiver_.entered == 1; }));
  const auto one_after = numbered("one after", 3);
  send_acknowledged(p1, first_peer_, one.get(), one_after);

  const auto two_texts = numbered("two", 3);
  send_acknowledged(p2, second_peer_, two.get(), two_texts);
  EXPECT_TRUE(receiver_.wait([&] { return receiver_.starting("two").size() >= two_texts.size(); }))
      << "conversation 2 while conversation 1 is held";

  send_acknowledged(r, receiver_, two.get(), {"from r"});
  EXPECT_TRUE(second_peer_.wait([&] { return !second_peer_.texts.empty(); })) << "R's send reaches its peer";

  const int connects = receiver_.connect_count();
  relay_->restart();
  EXPECT_TRUE(receiver_.wait([&] { return receiver_.connects > connects; })) << "R reconnects";
  send_acknowledged(r, receiver_, two.get(), {"from r again"});
  EXPECT_TRUE(receiver_.received_starting("one").empty()) << "conversation 1 is still held";

  receiver_.release.count_down();
  // A last message of each conversation: anything repeated would come before it.
  send_acknowledged(p1, first_peer_, one.get(), {"one last"});
  send_acknowledged(p2, second_peer_, two.get(), {"two last"});
  EXPECT_TRUE(receiver_.wait([&] {
    return !receiver_.starting("one last").empty() && !receiver_.starting("two last").empty();
  }));
  std::vector<std::string> one_expected{"one held"};
  one_expected.insert(one_expected.end(), one_after.begin(), one_after.end());
  one_expected.push_back("one last");
  auto two_expected = two_texts;
  two_expected.push_back("two last");
  EXPECT_EQ(receiver_.received_starting("one"), one_expected);
  EXPECT_EQ(receiver_.received_starting("two"), two_expected);
  EXPECT_EQ(receiver_.listed_after_release, STATUS_OK);
}

// Destroy returns while a callback is held, and none starts after it; the held callback still
// finds its handle (shut down). Messages queued behind it come, in order, to the account
// configured next on the same store.
TEST_F(AccountCallbacks, DestroyDoesNotWaitForARunningCallbackAndNoneStartsAfterIt) {
  receiver_.hold_on = {"held"};
  vumo_account* r = holding_account("r.db", receiver_);
  vumo_account* p1 = connected_account("p1.db", first_peer_);
  const OwnedKey group = converse(r, receiver_, p1, first_peer_);
  ASSERT_TRUE(group);
  send_acknowledged(p1, first_peer_, group.get(), {"held"});
  ASSERT_TRUE(receiver_.wait([&] { return receiver_.entered == 1; }));
  const auto behind = numbered("behind", 3);
  send_acknowledged(p1, first_peer_, group.get(), behind);

  std::erase(accounts_, r);
  EXPECT_EQ(vumo_account_destroy(r), STATUS_OK);
  receiver_.destroyed = true;
  {
    std::lock_guard lock(receiver_.mutex);
    EXPECT_TRUE(receiver_.texts.empty()) << "the held callback has not returned";
  }
  receiver_.release.count_down();
  EXPECT_TRUE(receiver_.wait([&] { return receiver_.texts.size() == 1; }));
  // The ended account lets the store go once the held message is retired, after its callback.
  ASSERT_TRUE(store_freed(store_path("r.db"), vumo::test::scaled(5s))) << "the store stayed held";

  connected_account("r.db", receiver_again_);
  EXPECT_TRUE(receiver_again_.wait([&] { return receiver_again_.texts.size() >= behind.size(); }));
  EXPECT_EQ(receiver_again_.received(), behind);
  EXPECT_EQ(receiver_.listed_after_release, STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_EQ(receiver_.configured_after_destroy, STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_EQ(receiver_.started_after_destroy.load(), 0);
  EXPECT_EQ(receiver_.received(), std::vector<std::string>{"held"});
}


// The library under test lets 4 conversation deliveries run at once. R holds on_message in 6
// conversations: 4 hold their threads, 2 wait their turn. Meanwhile R's sends are
// acknowledged, an _async call completes and R reconnects after the relay restarts; once
// released, every conversation arrives complete, in order, once.
TEST_F(AccountCallbacks, MoreHeldConversationsThanDeliveryThreadsHoldUpNoConnectionEventNorCompletion) {
  constexpr int limit = 4;
  constexpr int per_peer = 3;
  for (int i = 1; i <= 2 * per_peer; ++i) receiver_.hold_on.insert("c" + std::to_string(i) + " held");
  vumo_account* r = holding_account("r.db", receiver_);
  vumo_account* p1 = connected_account("p1.db", first_peer_);
  vumo_account* p2 = connected_account("p2.db", second_peer_);
  struct Conversation {
    vumo_account* peer;
    Conversant* peer_seen;
    OwnedKey group;
    std::string name;
  };
  std::vector<Conversation> conversations;
  for (int i = 0; i < 2 * per_peer; ++i) {
    auto* peer = i < per_peer ? p1 : p2;
    auto* seen = i < per_peer ? &first_peer_ : &second_peer_;
    conversations.push_back({peer, seen, converse(r, receiver_, peer, *seen), "c" + std::to_string(i + 1)});
    ASSERT_TRUE(conversations.back().group);
  }

  for (auto& c : conversations) send_acknowledged(c.peer, *c.peer_seen, c.group.get(), {c.name + " held"});
  ASSERT_TRUE(receiver_.wait([&] { return receiver_.entered == limit; }));
  for (auto& c : conversations) send_acknowledged(c.peer, *c.peer_seen, c.group.get(), numbered(c.name + " after", 2));

  send_acknowledged(r, receiver_, conversations[0].group.get(), {"from r"});
  vumo_completion_signing_public_key_cb completion = Holding::record_opened;
  vumo_account_inbox_open_async(r, 0, &completion, receiver_.user_data());
  EXPECT_TRUE(receiver_.wait([&] { return receiver_.opened.size() == 1; })) << "a completion while all are held";
  const int connects = receiver_.connect_count();
  relay_->restart();
  EXPECT_TRUE(receiver_.wait([&] { return receiver_.connects > connects; })) << "R reconnects";
  send_acknowledged(r, receiver_, conversations[0].group.get(), {"from r again"});
  {
    std::lock_guard lock(receiver_.mutex);
    EXPECT_EQ(receiver_.entered, limit);
    EXPECT_TRUE(receiver_.starting("c").empty()) << "every conversation is still held";
  }

  receiver_.release.count_down();
  for (auto& c : conversations) send_acknowledged(c.peer, *c.peer_seen, c.group.get(), {c.name + " last"});
  EXPECT_TRUE(receiver_.wait([&] {
    return std::ranges::all_of(conversations, [&](const Conversation& c) { return !receiver_.starting(c.name + " last").empty(); });
  }));
  for (auto& c : conversations) {
    std::vector<std::string> expected{c.name + " held"};
    for (auto& text : numbered(c.name + " after", 2)) expected.push_back(text);
    expected.push_back(c.name + " last");
    EXPECT_EQ(receiver_.received_starting(c.name + " "), expected) << c.name;
  }
}

// A callback held across destroy asks for an inbox with the _async export once released and
// waits for the answer: its completion comes once, with what the blocking export answers, on
// another callback thread.
TEST_F(AccountCallbacks, AnAsyncCallFromACallbackThatOutlivesDestroyGetsExactlyOneCompletion) {
  receiver_.hold_on = {"held"};
  receiver_.open_after_release = true;
  vumo_account* r = holding_account("r.db", receiver_);
  vumo_account* p1 = connected_account("p1.db", first_peer_);
  const OwnedKey group = converse(r, receiver_, p1, first_peer_);
  ASSERT_TRUE(group);
  send_acknowledged(p1, first_peer_, group.get(), {"held"});
  ASSERT_TRUE(receiver_.wait([&] { return receiver_.entered == 1; }));

  std::erase(accounts_, r);
  EXPECT_EQ(vumo_account_destroy(r), STATUS_OK);
  receiver_.release.count_down();
  EXPECT_TRUE(receiver_.wait([&] { return !receiver_.opened.empty(); })) << "the completion";
  // The held callback keeps the store until it has returned. Once the store is configured
  // again, anything late of the old handle would be in by now.
  ASSERT_TRUE(store_freed(store_path("r.db"), vumo::test::scaled(5s))) << "the store stayed held";
  connected_account("r.db", receiver_again_);
  std::lock_guard lock(receiver_.mutex);
  EXPECT_EQ(receiver_.opened, std::vector<vumo_status>{STATUS_ACCOUNT_NOT_CONFIGURED});
  ASSERT_EQ(receiver_.opened_on.size(), 1u);
  EXPECT_NE(receiver_.opened_on[0], receiver_.held_on) << "not on the calling thread";
}

// The network stalls (every link to the relay, rpc and object services holds what it gets)
// while _async calls wait on it; destroy abandons them rather than waiting for their
// timeouts, and answers each exactly once before it returns, also while the application
// holds a callback, which destroy does not wait for. Once the network answers again and the
// held callback has returned, nothing more of the account starts.
TEST_F(AccountCallbacks, DestroyAbandonsWhatIsOnTheNetworkAndAnswersEveryCallBeforeItReturns) {
  TcpProxy rpc_link(static_cast<std::uint16_t>(std::stoi(rpc_port_)));
  TcpProxy object_link(static_cast<std::uint16_t>(std::stoi(object_port_)));
  TcpProxy relay_link(relay_->port());
  rpc_port_ = std::to_string(rpc_link.port());
  object_port_ = std::to_string(object_link.port());
  relay_port_ = std::to_string(relay_link.port());
  TcpProxy* const links[] = {&rpc_link, &object_link, &relay_link};
  Conversant witness_seen;
  vumo_account* witness = connected_account("witness.db", witness_seen);
  // The witness goes before its recorder and the links: the links' end would otherwise reach
  // its on_disconnect once the recorder is gone.
  struct DestroyFirst {
    std::vector<vumo_account*>& accounts;
    vumo_account* account;
    ~DestroyFirst() {
      std::erase(accounts, account);
      EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
    }
  } witness_goes_first{accounts_, witness};
  // An address whose identity the accounts under test have never synced.
  const OwnedKey elsewhere = open_inbox(witness);
  ASSERT_TRUE(elsewhere);

  enum Kind { Relay = 1, Rpc = 2, Object = 4, Scan = 8 };
  struct Case {
    const char* name;
    bool hold_connect;
    int kinds;
  };
  const Case cases[] = {
      {"on_connect held, calls of every kind in flight", true, Relay | Rpc | Object},
      {"relay calls in flight", false, Relay},
      {"an rpc call in flight", false, Rpc},
      {"an object upload in flight", false, Object},
      // Its answer comes from the rpc client's thread as the account goes: run under the
      // address sanitizer, it shows whether that answer lands on a runtime already freed.
      {"a document scan in flight", false, Scan},
      {"on_connect held, a document scan in flight", true, Scan},
  };
  // Outlive every account: a held callback writes into its own until it returns.
  std::deque<HoldingConnect> seens;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingConnect& seen = seens.emplace_back();
    seen.hold = c.hold_connect;
    struct Release {
      HoldingConnect& seen;
      ~Release() {
        if (seen.hold) seen.release.count_down();
      }
    } release_at_the_end{seen};
    vumo_account* r = connected_account("r" + std::to_string(seens.size()) + ".db", seen, HoldingConnect::callbacks());
    vumo_object* made = nullptr;
    const std::string plaintext = "held on the way";
    ASSERT_EQ(vumo_object_create(&made, "text/plain", reinterpret_cast<const uint8_t*>(plaintext.data()),
                                 plaintext.size()),
              STATUS_OK);
    const Owned<vumo_object, vumo_object_destroy> object(made);

    for (auto* link : links) link->set_stalled(true);
    std::deque<Answered> calls;
    auto answered = [&](const char* name) { return &calls.emplace_back(Answered{{}, &seen, name}); };
    if (c.kinds & Relay) {
      // Each waits for the relay's answer (a send completes once queued, before any answer).
      vumo_completion_signing_public_key_cb opened = Answered::with_key;
      vumo_account_inbox_open_async(r, 0, &opened, answered("first inbox open"));
      vumo_account_inbox_open_async(r, 0, &opened, answered("second inbox open"));
      EXPECT_TRUE(relay_link.wait_holding(1, 20s)) << "the relay link holds them";
    }
    if (c.kinds & Rpc) {
      vumo_completion_identity_document_cb resolved = Answered::with_document;
      vumo_account_identity_resolve_async(r, elsewhere.get(), &resolved, answered("identity resolve"));
      EXPECT_TRUE(rpc_link.wait_holding(1, 20s)) << "the rpc link holds it";
    }
    if (c.kinds & Scan) {
      vumo_completion_document_scan_result_cb scanned = Answered::with_scan;
      vumo_account_document_scan_async(r, object.get(), &scanned, answered("document scan"));
      EXPECT_TRUE(rpc_link.wait_holding(1, 20s)) << "the rpc link holds it";
    }
    if (c.kinds & Object) {
      vumo_completion_status_cb uploaded = Answered::with_status;
      vumo_account_object_upload_async(r, object.get(), false, &uploaded, answered("object upload"));
      EXPECT_TRUE(object_link.wait_holding(1, 20s)) << "the object link holds it";
    }

    std::erase(accounts_, r);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(vumo_account_destroy(r), STATUS_OK);
    const auto took = std::chrono::steady_clock::now() - started;
    {
      // Destroy waits for the completions it queued (none of them is held), so they are all
      // in by the time it returns.
      std::lock_guard lock(seen.mutex);
      for (const auto& call : calls) {
        EXPECT_EQ(call.count, 1) << call.call << " answered before destroy returned";
        EXPECT_EQ(call.status, STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT) << call.call;
      }
    }
    std::cout << "[ measured ] destroy with " << c.name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // Far above the prompt destroy, far below a network timeout; a bound, not a benchmark.
    EXPECT_LT(took, 3s);

    // The network answers again and the held callback returns: whatever of the old account
    // could still run would start now.
    for (auto* link : links) link->set_stalled(false);
    if (c.hold_connect) {
      seen.release.count_down();
      EXPECT_TRUE(seen.wait([&] { return seen.returned; }));
    }
    for (auto* link : links) EXPECT_TRUE(link->wait_holding(0, 20s));
    // A round trip of each kind on the same links: the services have answered what came
    // before it.
    vumo_signing_public_key* inbox = nullptr;
    EXPECT_EQ(vumo_account_inbox_open(witness, 0, &inbox), STATUS_OK);
    vumo_signing_public_key_destroy(inbox);
    vumo_identity_document* document = nullptr;
    EXPECT_NE(vumo_account_identity_resolve(witness, elsewhere.get(), &document), STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT);
    vumo_identity_document_destroy(document);
    EXPECT_EQ(vumo_account_object_upload(witness, object.get(), false), STATUS_OK);
    std::lock_guard lock(seen.mutex);
    for (const auto& call : calls) EXPECT_EQ(call.count, 1) << call.call << " once the network answered";
  }
}

// on_message throws once: the same message is handed out again after a short pause, the
// conversation's later messages follow without a reconnect, and an error line names the
// callback and the conversation, not the content.
TEST_F(AccountCallbacks, ACallbackThatThrowsIsCalledAgainAndItsConversationGoesOnWithoutAReconnect) {
  thrower_.throw_on = "throws";
  vumo_account* r = connected_account("r.db", thrower_, Throwing::callbacks());
  vumo_account* p1 = connected_account("p1.db", first_peer_);
  const OwnedKey group = converse(r, thrower_, p1, first_peer_);
  ASSERT_TRUE(group);
  const int connects = thrower_.connect_count();
  std::vector<std::string> texts{"throws"};
  for (auto& text : numbered("after", 3)) texts.push_back(text);
  send_acknowledged(p1, first_peer_, group.get(), texts);
  EXPECT_TRUE(thrower_.wait([&] { return thrower_.texts.size() >= texts.size(); }));
  EXPECT_EQ(thrower_.received(), texts);
  EXPECT_EQ(thrower_.thrown.load(), 2) << "called twice with it: it threw, then took it";
  EXPECT_EQ(thrower_.connect_count(), connects) << "no reconnect";
  std::lock_guard lock(log_lines().mutex);
  const auto failures = std::ranges::count_if(log_lines().lines, [](const auto& line) {
    return line.first == LOG_ERROR && line.second.find("on_message of conversation") != std::string::npos;
  });
  EXPECT_EQ(failures, 1);
  for (const auto& line : log_lines().lines) EXPECT_EQ(line.second.find("throws"), std::string::npos) << line.second;
}

}  // namespace
}  // namespace vumo::interface::testing
