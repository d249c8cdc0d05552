// Two accounts through vumo.h, on real stores, under the faults that used to hold messages
// back for ever or burn a relay: a receiver killed while messages wait behind its slow
// callback, an accept long after the peer wrote to the group, a relay that closes every
// connection at once, one whose handshake never completes, and one that loses what it had
// acknowledged while the receiver was away. The relay runs in this process so that the tests
// can make it misbehave; rpc and objects come from a devnet process.
#include "account_faults_support.hpp"
#include "relay_server.hpp"

namespace vumo::interface::testing {
namespace {

using Clock = std::chrono::steady_clock;

class AccountFaults : public DevnetAccounts {
 protected:
  void SetUp() override {
    DevnetAccounts::SetUp();
    if (HasFatalFailure()) return;
    relay_ = start_relay();
    // message_endpoint() names this process's relay from here on.
    relay_port_ = std::to_string(relay_->port());
  }
  void TearDown() override {
    for (auto* account : accounts_) EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
    accounts_.clear();
    relays_.clear();
    relay_.reset();
    DevnetAccounts::TearDown();
  }

  static std::unique_ptr<devnet::RelayServer> start_relay() {
    auto relay = std::make_unique<devnet::RelayServer>(devnet::RelayOptions{});
    relay->start();
    return relay;
  }
  static std::string endpoint_of(const devnet::RelayServer& relay) {
    return "ws://127.0.0.1:" + std::to_string(relay.port()) + "/";
  }
  std::vector<std::string> endpoints() const { return {rpc_endpoint(), object_endpoint(), message_endpoint()}; }
  ChildAccount::Options child_on(const std::string& name) const {
    ChildAccount::Options options;
    options.store_path = store_path(name);
    return options;
  }

  // Configured on the store `name` (this process's relay unless another is named); not
  // waited for.
  vumo_account* account_on(const std::string& name, Conversant& seen, const std::string& relay = {}) {
    const vumo_account_callbacks callbacks = Conversant::callbacks();
    std::vector<std::uint8_t> key(32, 0x5a);
    vumo_account* account = vumo_account_init();
    accounts_.push_back(account);
    EXPECT_EQ(vumo_account_configure(account, rpc_endpoint().c_str(), object_endpoint().c_str(),
                                     (relay.empty() ? message_endpoint() : relay).c_str(), store_path(name).c_str(),
                                     key.data(), key.size(), LOG_INFO, &callbacks, seen.user_data()),
              STATUS_OK);
    return account;
  }
  vumo_account* connected_account(const std::string& name, Conversant& seen) {
    vumo_account* account = account_on(name, seen);
    EXPECT_TRUE(seen.wait([&] { return seen.connects >= 1; })) << name;
    return account;
  }
  void destroy(vumo_account* account) {
    std::erase(accounts_, account);
    EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
  }

  static OwnedKey open_inbox(vumo_account* account) {
    vumo_signing_public_key* inbox = nullptr;
    EXPECT_EQ(vumo_account_inbox_open(account, 0, &inbox), STATUS_OK);
    return OwnedKey(inbox);
  }
  // Joins the group of the first welcome that reached `account`.
  static OwnedKey accept_welcome(vumo_account* account, const vumo_signing_public_key* inbox, Conversant& seen) {
    EXPECT_TRUE(seen.wait([&] { return seen.welcome != nullptr; })) << "the welcome";
    vumo_signing_public_key* group = nullptr;
    EXPECT_EQ(vumo_account_connection_accept(account, inbox, seen.welcome.get(), &group), STATUS_OK);
    return OwnedKey(group);
  }

  // `requester` offers a key package from a new inbox to a new inbox of `establisher`, which
  // makes the group; the requester joins it. The requester's group address.
  OwnedKey converse(vumo_account* requester, Conversant& requester_seen, vumo_account* establisher,
                    Conversant& establisher_seen) {
    const OwnedKey requester_inbox = open_inbox(requester);
    const OwnedKey establisher_inbox = open_inbox(establisher);
    EXPECT_EQ(vumo_account_connection_negotiate(requester, requester_inbox.get(), establisher_inbox.get(), 0),
              STATUS_OK);
    EXPECT_TRUE(establisher_seen.wait([&] { return establisher_seen.key_package != nullptr; })) << "the key package";
    vumo_signing_public_key* made = nullptr;
    EXPECT_EQ(vumo_account_connection_establish(establisher, establisher_inbox.get(),
                                                establisher_seen.key_package.get(), &made),
              STATUS_OK);
    const OwnedKey established(made);
    OwnedKey joined = accept_welcome(requester, requester_inbox.get(), requester_seen);
    EXPECT_TRUE(joined && established && vumo_signing_public_key_matches(joined.get(), established.get()));
    return joined;
  }

  // A discovery request carrying a new key package of `inbox`, as an anonymous message in text.
  static std::string discovery_request(vumo_account* account, const vumo_signing_public_key* inbox) {
    vumo_key_package* made = nullptr;
    EXPECT_EQ(vumo_account_connection_negotiate_out_of_band(account, inbox, 0, &made), STATUS_OK);
    const OwnedKeyPackage key_package(made);
    auto* builder = vumo_message_content_discovery_request_builder_init();
    vumo_message_content_discovery_request_builder_key_package(builder, key_package.get());
    vumo_message_content_discovery_request_builder_expires(builder, vumo_ntp_now() + 300);
    vumo_message_content* finished = nullptr;
    EXPECT_EQ(vumo_message_content_discovery_request_builder_finish(builder, &finished), STATUS_OK);
    vumo_message_content_discovery_request_builder_destroy(builder);
    const OwnedContent content(finished);
    vumo_anonymous_message* message = vumo_anonymous_message_init(content.get());
    vumo_string_buffer* text = nullptr;
    EXPECT_EQ(vumo_anonymous_message_encode_as_string(message, &text), STATUS_OK);
    vumo_anonymous_message_destroy(message);
    std::string encoded = text == nullptr ? std::string() : vumo_string_buffer_ptr(text);
    vumo_string_buffer_destroy(text);
    return encoded;
  }

  // Sends `<prefix> 1` … `<prefix> <count>` and waits for every acknowledgement; their texts.
  static std::vector<std::string> send_acknowledged(vumo_account* from, Conversant& seen,
                                                    const vumo_signing_public_key* group, const std::string& prefix,
                                                    int count) {
    std::vector<std::string> texts, ids;
    for (int i = 1; i <= count; ++i) {
      texts.push_back(prefix + " " + std::to_string(i));
      ids.push_back(send_chat(from, group, texts.back()));
    }
    EXPECT_TRUE(seen.wait_acknowledged(ids)) << prefix;
    return texts;
  }

  // Declared before the accounts, whose callbacks write into them.
  Conversant alice_, bob_, bob_back_;
  std::array<Conversant, 3> others_;
  std::vector<vumo_account*> accounts_;
  std::vector<std::unique_ptr<devnet::RelayServer>> relays_;
  std::unique_ptr<devnet::RelayServer> relay_;
};

// B's callback for m1 never returns while m2 and m3 arrive and B's socket goes on receiving;
// B is killed once its metrics tracker has written offsets with the group idle. Started again
// on its store, B still receives m2 and m3, in order.
TEST_F(AccountFaults, MessagesWaitingBehindAStalledCallbackArriveAfterTheReceiverIsKilled) {
  vumo_account* a = connected_account("a.db", alice_);
  const OwnedKey a_inbox = open_inbox(a);
  auto stalling = child_on("b.db");
  stalling.stall_on = "m1";
  stalling.log_filter = "metrics:";
  std::optional<ChildAccount> b(std::in_place, VUMO_FAULTS_CHILD, endpoints(), stalling);
  ASSERT_TRUE(b->wait_line("connected"));
  b->command("open");
  const auto b_inbox = b->wait_line("inbox ");
  ASSERT_TRUE(b_inbox);
  ASSERT_EQ(vumo_account_connection_negotiate(a, a_inbox.get(), key_of_hex(*b_inbox).get(), 0), STATUS_OK);
  b->command("establish");
  const auto group_hex = b->wait_line("group ");
  ASSERT_TRUE(group_hex);
  const OwnedKey group = accept_welcome(a, a_inbox.get(), alice_);
  ASSERT_TRUE(group);
  ASSERT_EQ(hex_of(group.get()), *group_hex);

  send_chat(a, group.get(), "m1");
  ASSERT_TRUE(b->wait_line("stalled m1"));
  ASSERT_TRUE(alice_.wait_acknowledged({send_chat(a, group.get(), "m2"), send_chat(a, group.get(), "m3")}));
  // The answer to another inbox open reaches B while the group stays idle, more than the 5 s
  // that a resubscription reaches back after m2 was stamped: an offset taken from that answer
  // would have the relay replay neither m2 nor m3.
  const std::int64_t sent_by = vumo_ntp_now();
  while (vumo_ntp_now() <= sent_by + 5) std::this_thread::sleep_for(10ms);
  const std::size_t mark = b->line_count();
  b->command("open");
  const auto answered = b->find([](const std::string& line) { return line.starts_with("inbox "); }, "inbox", mark);
  ASSERT_TRUE(answered);
  // A tracker pass after that answer that found the group idle, then the next one, which
  // starts only after the first has written its offsets.
  const std::size_t idle = b->log_after("metrics: subscription " + *group_hex + " not active", *answered + 1);
  b->log_after("metrics: updating subscription metrics", idle);
  b->kill_now();
  b.reset();

  ChildAccount restarted(VUMO_FAULTS_CHILD, endpoints(), child_on("b.db"));
  ASSERT_TRUE(restarted.wait_line("message m3"));
  auto texts = restarted.lines_starting("message ");
  // m1 was handed out but not retired when B died: it may come once more, first.
  if (!texts.empty() && texts.front() == "m1") texts.erase(texts.begin());
  EXPECT_EQ(texts, (std::vector<std::string>{"m2", "m3"}));
}

// The peer makes the group and writes to it; the requester accepts 8 s, or a minute, after
// the peer's first message. The lateness is the peer's network clock running that far behind
// the requester's, set through VUMO_NTP in the peer's own process: to the relay, the group's
// messages and the accept's subscription are exactly that far apart. Nothing goes from the
// requester to the peer over the relay (the peer would refuse its times as from the future):
// the key package is handed over out of band, as a scanned discovery request is.
TEST_F(AccountFaults, ALateAcceptReceivesEveryMessageSentBeforeIt) {
  for (std::size_t round = 0; const int lateness : {8, 60}) {
    SCOPED_TRACE(std::to_string(lateness) + " s late");
    const std::string name = std::to_string(lateness);
    Conversant& requester_seen = others_[round++];
    const ShiftedTimeServer behind(-lateness);
    auto shifted = child_on("peer_" + name + ".db");
    shifted.clock_shift = -lateness;
    shifted.ntp_server = behind.address();
    ChildAccount peer(VUMO_FAULTS_CHILD, endpoints(), shifted);
    ASSERT_TRUE(peer.wait_line("connected"));
    peer.command("open");
    ASSERT_TRUE(peer.wait_line("inbox "));
    vumo_account* requester = connected_account("requester_" + name + ".db", requester_seen);
    const OwnedKey requester_inbox = open_inbox(requester);
    peer.command("establish " + discovery_request(requester, requester_inbox.get()));
    ASSERT_TRUE(peer.wait_line("group "));
    ASSERT_TRUE(requester_seen.wait([&] { return requester_seen.welcome != nullptr; }));

    const std::vector<std::string> texts{"one", "two", "three"};
    for (const auto& text : texts) {
      peer.command("send " + text);
      const auto sent = peer.wait_line("sent ");
      ASSERT_TRUE(sent);
      ASSERT_TRUE(peer.wait_line("acknowledged " + sent->substr(0, 40)));
    }
    ASSERT_TRUE(accept_welcome(requester, requester_inbox.get(), requester_seen));
    EXPECT_TRUE(requester_seen.wait([&] { return requester_seen.texts.size() >= texts.size(); }));
    EXPECT_EQ(requester_seen.received(), texts);
    destroy(requester);
  }
}

// A relay that ends every connection as soon as its handshake is done, with a normal close,
// a policy close or a close frame without a code, gets at most 10 connects in 20 s.
TEST_F(AccountFaults, ARelayThatClosesEveryConnectionAtOnceIsNotStormed) {
  struct Case {
    const char* name;
    std::uint16_t code;
  };
  const std::array<Case, 3> cases{{{"1000", 1000}, {"1008", 1008}, {"no code", 0}}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    relays_.push_back(start_relay());
    relays_.back()->set_close_on_open(cases[i].code);
    account_on("closed_" + std::to_string(i) + ".db", others_[i], endpoint_of(*relays_.back()));
  }
  // The window is the reconnect rate under test, in the account's own real time: a slower
  // build does not make it any longer.
  const auto until = Clock::now() + 20s;
  const auto stormed = [&] {
    return std::ranges::any_of(relays_, [](const auto& relay) { return relay->accepted_connection_count() > 10; });
  };
  while (Clock::now() < until && !stormed()) std::this_thread::sleep_for(100ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_LE(relays_[i]->accepted_connection_count(), 10u);
    EXPECT_GE(relays_[i]->accepted_connection_count(), 2u) << "the account keeps trying";
  }
}

// A relay that accepts the TCP connection and never answers the handshake is given up on
// and tried again within 40 s.
TEST_F(AccountFaults, AHandshakeThatNeverCompletesIsTriedAgain) {
  relay_->set_stall_handshakes(true);
  account_on("stalled.db", alice_);
  const auto until = Clock::now() + vumo::test::scaled(20s);
  while (relay_->stalled_handshake_count() == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay_->stalled_handshake_count(), 1u);
  const auto stalled_at = Clock::now();
  relay_->set_stall_handshakes(false);
  EXPECT_TRUE(alice_.wait_for(40s, [&] { return alice_.connects >= 1; }));
  EXPECT_LE(Clock::now() - stalled_at, 40s);
}

// While B is away the relay restarts and loses 20 messages it had acknowledged to A. The 20
// A sends after it reach B, in order, within the gap window (60 s) and 10 s more of B's
// return.
TEST_F(AccountFaults, MessagesTheRelayLostDoNotStopLaterOnes) {
  vumo_account* a = connected_account("a.db", alice_);
  vumo_account* b = connected_account("b.db", bob_);
  const OwnedKey group = converse(a, alice_, b, bob_);
  ASSERT_TRUE(group);
  send_chat(a, group.get(), "before");
  ASSERT_TRUE(bob_.wait([&] { return bob_.texts.size() == 1; }));
  destroy(b);

  send_acknowledged(a, alice_, group.get(), "lost", 20);
  const int connects = alice_.connect_count();
  relay_->restart_forgetting_messages();
  ASSERT_TRUE(alice_.wait([&] { return alice_.connects > connects; }));
  const auto kept = send_acknowledged(a, alice_, group.get(), "kept", 20);

  const auto back_at = Clock::now();
  connected_account("b.db", bob_back_);
  EXPECT_TRUE(bob_back_.wait_for(70s, [&] { return bob_back_.texts.size() >= kept.size(); }));
  EXPECT_LE(Clock::now() - back_at, 70s);
  EXPECT_EQ(bob_back_.received(), kept);
}

}  // namespace
}  // namespace vumo::interface::testing
