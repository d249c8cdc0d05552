// The callback bridge and the event records between binding accounts on the devnet. The
// account operations are driven through vumo.h with the accounts' native handles.

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "binding_devnet.hpp"
#include "event/event.hpp"
#include "support/contents.hpp"

namespace vumo::binding::testing {
namespace {

using account::Account;

// What one account's handlers received. Declared before the accounts, so that they are closed
// (and call no handler any more) before it goes.
struct Events : Recorder {
  // The handlers change these fields inside update, so each change happens under the inherited
  // mutex and wakes a test that waits in wait or first.
  int connects = 0;
  // Gets one entry in the same update that raises connects, so once connects is 1 the front entry
  // exists.
  std::vector<std::thread::id> threads;
  // An empty entry is a disconnect that came without a reason. A test that takes one with first
  // therefore has two optionals to check: the outer for arrival in time, the inner for the reason.
  std::vector<std::optional<status::Error>> disconnects;
  std::vector<event::KeyPackage> keyPackages;
  std::vector<event::Welcome> welcomes;
  std::vector<event::Message> messages;
  // Pushed in the same update as the message it describes, but first takes entries out of messages
  // only. The types therefore remain as a count of what OnMessage has received.
  std::vector<message::ContentType> types;
  std::vector<event::Reference> acknowledgements;
  std::vector<std::pair<Bytes, status::Error>> errors;

  // Moves the first of a list out once it holds one.
  template <class T>
  std::optional<T> first(std::vector<T> Events::*list) {
    // wait gives its lock back before the next one is taken. The entry it saw is still there
    // afterwards, because handlers only append and the test's own thread is the only one that
    // takes entries out. Keep it so: two threads calling first on the same list could both see its
    // last entry.
    if (!wait([&] { return !(this->*list).empty(); })) return std::nullopt;
    std::lock_guard lock(mutex);
    // The entry is moved to the caller and its emptied slot erased, so repeated calls give the
    // events in the order they arrived, and the caller decides how long each one lives.
    T taken = std::move((this->*list).front());
    (this->*list).erase((this->*list).begin());
    return taken;
  }
};

// Closes the accounts it holds when the test ends, however it ends.
struct Closer {
  std::vector<std::shared_ptr<Account>> accounts;
  ~Closer() {
    // A test may have closed an account itself, as the reopening test does with Bob's. That
    // account is closed a second time here, and this must succeed as well.
    for (auto& account : accounts) EXPECT_TRUE(account->Close());
  }
  // The function has to return a reference, so it can't use ASSERT, which needs a void function.
  // It throws instead when there is no account, and GoogleTest reports the exception as the
  // failure of the running test.
  Account& add(Result<std::shared_ptr<Account>> made) {
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) throw std::runtime_error("no account");
    // The reference returned below stays valid as more accounts are added: a growing vector moves
    // the shared pointers, not the accounts they point to.
    accounts.push_back(*made);
    return **made;
  }
};

// Opens an inbox through the flat interface and wraps the handle at once, so the raw pointer needs
// no clean-up here. EXPECT is used because the function returns a value.
signing::PublicKey inboxOf(Account& account) {
  vumo_signing_public_key* inbox = nullptr;
  EXPECT_EQ(vumo_account_inbox_open(account.native(), 0, &inbox), STATUS_OK);
  return signing::newSigningPublicKey(inbox);
}

// Inside this namespace, plain testing means vumo::binding::testing. GoogleTest's own namespace
// has to be written with leading colons.
message::Content chat(const char* text) { return testing::chatContent(text); }

// The flat interface gives an id as a bare pointer without a length, so the caller must pass one
// with 20 readable bytes behind it. Null becomes an empty value, which equals no 20-byte id, so a
// missing id shows up as a failed comparison.
Bytes copyFixedId(const std::uint8_t* id) { return id != nullptr ? Bytes(id, id + 20) : Bytes{}; }

// The first second of 2020 in UTC: 18262 days after 1970, times 86400. A timestamp taken from a
// running clock lies above it, while one left at zero does not.
const Time kYear2020{std::chrono::seconds(1577836800)};

// Alice's and Bob's inboxes and the group Bob made with Alice's key package, as each sees it.
struct Conversation {
  // Optional because makeConversation fills them one after another and can stop half-way.
  // Dereference them only after its call has passed ASSERT_NO_FATAL_FAILURE.
  std::optional<signing::PublicKey> aliceInbox, bobInbox, aliceGroup, bobGroup;
};

// Alice offers a key package to Bob, Bob makes the group, Alice accepts its welcome. Alice's
// recorder must keep her welcomes and Bob's his key packages.
void makeConversation(Account& a, Events& alice, Account& b, Events& bob, Conversation& out) {
  // Results go out through the parameter because ASSERT needs a void function. A failed ASSERT
  // ends only this function, so the callers wrap the call in ASSERT_NO_FATAL_FAILURE to end the
  // test too.
  out.aliceInbox = inboxOf(a);
  out.bobInbox = inboxOf(b);
  ASSERT_EQ(vumo_account_connection_negotiate(a.native(), out.aliceInbox->native(), out.bobInbox->native(), 0),
            STATUS_OK);
  // Blocks until the negotiation above has reached Bob's handler. The event is held in a local
  // variable so that the handle taken from it stays valid during the establish call.
  const auto keyPackage = bob.first(&Events::keyPackages);
  ASSERT_TRUE(keyPackage);
  vumo_signing_public_key* made = nullptr;
  ASSERT_EQ(vumo_account_connection_establish(b.native(), out.bobInbox->native(),
                                              keyPackage->CryptoKeyPackage().native(), &made),
            STATUS_OK);
  out.bobGroup = signing::newSigningPublicKey(made);
  const auto welcome = alice.first(&Events::welcomes);
  ASSERT_TRUE(welcome);
  // Bob's group handle now belongs to out.bobGroup. Clearing the pointer keeps the accept below
  // from starting with a handle that is already wrapped.
  made = nullptr;
  ASSERT_EQ(vumo_account_connection_accept(a.native(), out.aliceInbox->native(),
                                           welcome->CryptoWelcome().native(), &made),
            STATUS_OK);
  // Both sides get the same group address, but each account returned its own handle for it, so the
  // two are kept apart and each is used with the account it came from.
  out.aliceGroup = signing::newSigningPublicKey(made);
}

// Alice keeps her welcomes and Bob his key packages, as makeConversation needs; Bob's messages
// go to `onMessage`.
std::pair<Account*, Account*> openAliceAndBob(Closer& accounts, account::Config alice_cfg, Events& alice,
                                             account::Config bob_cfg, Events& bob,
                                             std::function<void(Account&, event::Message)> onMessage) {
  // Handlers have to be in the configuration before New, since events can arrive as soon as the
  // account connects. They hold the recorder by reference, so it must outlive the account. A
  // handler the caller had already put in this slot is replaced.
  alice_cfg.Callbacks.OnWelcome = [&alice](Account&, event::Welcome welcome) {
    alice.update([&] { alice.welcomes.push_back(std::move(welcome)); });
  };
  Account& a = accounts.add(Account::New(std::move(alice_cfg)));
  bob_cfg.Callbacks.OnKeyPackage = [&bob](Account&, event::KeyPackage keyPackage) {
    bob.update([&] { bob.keyPackages.push_back(std::move(keyPackage)); });
  };
  // Passed on unwrapped, so an exception thrown by the test's function reaches the bridge. The two
  // tests of refused messages depend on that.
  bob_cfg.Callbacks.OnMessage = std::move(onMessage);
  Account& b = accounts.add(Account::New(std::move(bob_cfg)));
  // Plain pointers, valid for as long as the Closer that was passed in holds the accounts.
  return {&a, &b};
}

using BindingAccountCallbacks = BindingDevnet;

TEST_F(BindingAccountCallbacks, ConnectOnACallbackThreadAndDisconnectWithAndWithoutReason) {
  Events closed, dropped;
  Closer accounts;
  // Builds the same two handlers for either recorder. The returned callbacks keep only a reference
  // to the recorder, so both recorders are declared ahead of the accounts.
  const auto handlers = [](Events& events) {
    account::Callbacks callbacks;
    callbacks.OnConnect = [&events](Account&) {
      events.update([&] {
        ++events.connects;
        events.threads.push_back(std::this_thread::get_id());
      });
    };
    callbacks.OnDisconnect = [&events](Account&, std::optional<status::Error> error) {
      events.update([&] { events.disconnects.push_back(std::move(error)); });
    };
    return callbacks;
  };
  auto cfg = config("closed");
  cfg.Callbacks = handlers(closed);
  // Kept out of the Closer because closing this account is itself a step of the test, checked
  // together with what it reports.
  auto first = Account::New(std::move(cfg));
  ASSERT_TRUE(first) << first.error().Message();
  // The configuration was moved into the first account, so it is assigned afresh as a whole before
  // it is filled again.
  cfg = config("dropped");
  cfg.Callbacks = handlers(dropped);
  Account& second = accounts.add(Account::New(std::move(cfg)));

  ASSERT_TRUE(closed.wait([&] { return closed.connects == 1; }));
  EXPECT_NE(closed.threads.front(), std::this_thread::get_id());
  // The end of the connection is reported before Close returns, with no reason.
  ASSERT_TRUE((*first)->Close());
  {
    // No wait here: the entry must already be in the list when Close returns. The lock is needed
    // only for reading it.
    std::lock_guard lock(closed.mutex);
    ASSERT_EQ(closed.disconnects.size(), 1u);
    EXPECT_FALSE(closed.disconnects.front());
  }

  // A relay that goes away ends the connection with a reason.
  ASSERT_TRUE(dropped.wait([&] { return dropped.connects == 1; }));
  // The first account is closed by now, so only the second one still has a connection to lose.
  stopDevnet();
  const auto reason = dropped.first(&Events::disconnects);
  ASSERT_TRUE(reason);
  // The check above proves that a disconnect arrived in time, this one that it carries an error.
  // Close, by contrast, produced an entry whose inner optional was empty.
  ASSERT_TRUE(*reason);
  EXPECT_TRUE((*reason)->IsStatus());
  EXPECT_NE((*reason)->Status(), 0u);
  // Losing the relay does not take readiness back: ready says that the account got through its
  // set-up, not that it is connected at this moment.
  EXPECT_TRUE(second.ready());
}

TEST_F(BindingAccountCallbacks, KeyPackageWelcomeAndMessageEventsBetweenTwoAccounts) {
  Events alice, bob;
  Closer accounts;
  auto cfg = config("alice");
  // Alice gets no OnKeyPackage handler, because in this test the key package travels from her to
  // Bob and only the welcome comes back.
  cfg.Callbacks.OnWelcome = [&](Account&, event::Welcome welcome) {
    alice.update([&] { alice.welcomes.push_back(std::move(welcome)); });
  };
  cfg.Callbacks.OnMessage = [&](Account&, event::Message message) {
    alice.update([&] { alice.messages.push_back(std::move(message)); });
  };
  cfg.Callbacks.OnAcknowledgement = [&](Account&, event::Reference reference) {
    alice.update([&] { alice.acknowledgements.push_back(std::move(reference)); });
  };
  Account& a = accounts.add(Account::New(std::move(cfg)));
  // Bob has no acknowledgement handler: his acknowledgements, and the commits nobody takes,
  // are released by the bridge.
  cfg = config("bob");
  cfg.Callbacks.OnKeyPackage = [&](Account&, event::KeyPackage keyPackage) {
    bob.update([&] { bob.keyPackages.push_back(std::move(keyPackage)); });
  };
  cfg.Callbacks.OnMessage = [&](Account&, event::Message message) {
    // The type has to be read before the message is moved into the list below. Type and message
    // are then stored in one update, so a waiting test never sees one without the other.
    const message::ContentType type = event::ContentTypeOf(message);
    bob.update([&] {
      bob.types.push_back(type);
      bob.messages.push_back(std::move(message));
    });
  };
  Account& b = accounts.add(Account::New(std::move(cfg)));

  const signing::PublicKey aliceInbox = inboxOf(a);
  const signing::PublicKey bobInbox = inboxOf(b);
  ASSERT_EQ(vumo_account_connection_negotiate(a.native(), aliceInbox.native(), bobInbox.native(), 0), STATUS_OK);

  // The copies outlive their events, which are released before the copies are used.
  std::optional<crypto::KeyPackage> keyPackage;
  {
    auto received = bob.first(&Events::keyPackages);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->FromAddress().Matches(aliceInbox));
    const auto to = received->ToAddress();
    // The recipient of a key package can be absent, so it is tested before use. The recipient of a
    // welcome, further down, is used directly.
    ASSERT_TRUE(to);
    EXPECT_TRUE(to->Matches(bobInbox));
    EXPECT_GT(received->Timestamp(), kYear2020);
    keyPackage.emplace(received->CryptoKeyPackage());
  }
  vumo_signing_public_key* made = nullptr;
  ASSERT_EQ(vumo_account_connection_establish(b.native(), bobInbox.native(), keyPackage->native(), &made), STATUS_OK);
  const signing::PublicKey bobGroup = signing::newSigningPublicKey(made);

  std::optional<crypto::Welcome> welcome;
  {
    auto received = alice.first(&Events::welcomes);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->ToAddress().Matches(aliceInbox));
    EXPECT_GT(received->Timestamp(), kYear2020);
    welcome.emplace(received->CryptoWelcome());
  }
  made = nullptr;
  ASSERT_EQ(vumo_account_connection_accept(a.native(), aliceInbox.native(), welcome->native(), &made), STATUS_OK);
  const signing::PublicKey aliceGroup = signing::newSigningPublicKey(made);
  // Stops the test here if the two sides disagree, since the messages below are sent to each
  // side's own handle of the group.
  ASSERT_TRUE(aliceGroup.Matches(bobGroup));

  const message::Content hello = chat("hello Bob");
  ASSERT_EQ(vumo_account_message_send(a.native(), aliceGroup.native(), hello.native()), STATUS_OK);
  auto message = bob.first(&Events::messages);
  ASSERT_TRUE(message);
  const auto id = message->ID();
  ASSERT_TRUE(id);
  // The id Bob reads equals the id of the content object Alice built, so it travels with the
  // message and can be used to match the two ends.
  EXPECT_EQ(*id, copyFixedId(vumo_message_content_id(hello.native())));
  EXPECT_TRUE(message->FromAddress().Matches(aliceInbox));
  const auto hash = message->ContentHash();
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 32u);
  EXPECT_FALSE(message->Integrity());
  const message::Content content = message->Content();
  EXPECT_EQ(vumo_message_content_type_of(content.native()), CONTENT_CHAT);
  {
    std::lock_guard lock(bob.mutex);
    // Exactly one entry, although the message itself was taken out above: setting up the group has
    // not called OnMessage with anything else.
    EXPECT_EQ(bob.types, std::vector<message::ContentType>{message::ContentType::ContentTypeChat});
  }

  // The relay's acknowledgement names the sent message.
  const auto acknowledged = alice.first(&Events::acknowledgements);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->ID(), *id);

  // Bob answers; Alice's handler gets it, Bob's acknowledgement goes unhandled.
  const message::Content answer = chat("hello Alice");
  ASSERT_EQ(vumo_account_message_send(b.native(), bobGroup.native(), answer.native()), STATUS_OK);
  const auto back = alice.first(&Events::messages);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->FromAddress().Matches(bobInbox));
  EXPECT_EQ(event::ContentTypeOf(*back), message::ContentType::ContentTypeChat);
}

// Bob's OnMessage throws on the first message: nothing reaches the native side, the handler is
// called again with the same message after a short pause, the next message follows it in
// order, and an error line names the handler and the conversation.
TEST_F(BindingAccountCallbacks, AHandlerThatThrowsIsCalledAgainWithTheSameMessageAndTheNextFollows) {
  Events alice, bob;
  Closer accounts;
  // Atomic because it is raised on a callback thread and read by the test's thread.
  std::atomic<int> calls{0};
  auto [aliceAccount, bobAccount] = openAliceAndBob(accounts, config("alice"), alice, config("bob"), bob,
                                [&](Account&, event::Message message) {
                                  // Throws before anything is recorded, so the refused attempt
                                  // leaves no trace in bob.messages and shows only in the number
                                  // of calls.
                                  if (++calls == 1) throw std::runtime_error("not now");
                                  bob.update([&] { bob.messages.push_back(std::move(message)); });
                                });

  Account& a = *aliceAccount;
  Account& b = *bobAccount;
  Conversation conversation;
  ASSERT_NO_FATAL_FAILURE(makeConversation(a, alice, b, bob, conversation));
  const signing::PublicKey& aliceInbox = *conversation.aliceInbox;
  const signing::PublicKey& bobGroup = *conversation.bobGroup;
  const signing::PublicKey& aliceGroup = *conversation.aliceGroup;

  const message::Content first = chat("first");
  const message::Content second = chat("second");
  ASSERT_EQ(vumo_account_message_send(a.native(), aliceGroup.native(), first.native()), STATUS_OK);
  ASSERT_EQ(vumo_account_message_send(a.native(), aliceGroup.native(), second.native()), STATUS_OK);
  ASSERT_TRUE(bob.wait([&] { return bob.messages.size() == 2; }));
  // Taken after the accounts were created, so it is released before the Closer closes them, and no
  // handler can be left waiting for this mutex during the close.
  std::lock_guard lock(bob.mutex);
  EXPECT_EQ(bob.messages[0].ID(), copyFixedId(vumo_message_content_id(first.native())));
  EXPECT_EQ(bob.messages[1].ID(), copyFixedId(vumo_message_content_id(second.native())));
  // Call 1 is the first message and throws, call 2 is the first message again, call 3 is the
  // second message. Three calls for two recorded messages mean one retry and no duplicate.
  EXPECT_EQ(calls.load(), 3);
  // The recorder of the log has its own mutex, so logged can be called while Bob's is held.
  EXPECT_TRUE(log_.logged(LOG_ERROR, "OnMessage handler of conversation " + aliceInbox.String() + " to " +
                                         bobGroup.String()));
}

// Bob's OnMessage still throws for the first message when his account is closed: the message
// is not taken for accepted, and no error line claims it is handed out again. The account
// opened next on Bob's store gets it once, first, and then the message that waited behind it.
TEST_F(BindingAccountCallbacks, AMessageItsHandlerStillRefusedAtCloseComesOnceAfterReopening) {
  Events alice, bob, reopened;
  Closer accounts;
  // Raised inside update although it is atomic: without the notification that update sends, the
  // wait for two refusals would sleep through the change.
  std::atomic<int> refusals{0};
  auto [aliceAccount, bobAccount] = openAliceAndBob(accounts, config("alice"), alice, config("bob"), bob,
                                [&](Account&, event::Message) {
                                  bob.update([&] { ++refusals; });
                                  throw std::runtime_error("not now");
                                });

  Account& a = *aliceAccount;
  Account& b = *bobAccount;
  Conversation conversation;
  ASSERT_NO_FATAL_FAILURE(makeConversation(a, alice, b, bob, conversation));
  const signing::PublicKey& aliceGroup = *conversation.aliceGroup;

  const message::Content first = chat("first");
  const message::Content second = chat("second");
  ASSERT_EQ(vumo_account_message_send(a.native(), aliceGroup.native(), first.native()), STATUS_OK);
  ASSERT_EQ(vumo_account_message_send(a.native(), aliceGroup.native(), second.native()), STATUS_OK);
  // Called again with it and still throwing: the binding is between two tries when it closes.
  ASSERT_TRUE(bob.wait([&] { return refusals.load() >= 2; }));
  // The account has to be closed before another one opens the same store. The Closer closes it
  // once more at the end, which must succeed too.
  ASSERT_TRUE(b.Close());
  // The predicate searches the lines itself because wait already holds the recorder's mutex.
  // Calling logged here would lock that mutex a second time on the same thread.
  EXPECT_TRUE(log_.wait([&] {
    return std::ranges::any_of(log_.lines, [](const auto& line) {
      return line.second.find("not taken before the account closed") != std::string::npos;
    });
  })) << "the held conversation is left stored";
  EXPECT_FALSE(log_.logged(LOG_ERROR, "handing it out again"));

  // The same name gives the same store path and storage key, and that is how the new account finds
  // what the closed one left behind.
  auto cfg = config("bob");
  cfg.Callbacks.OnMessage = [&](Account&, event::Message message) {
    reopened.update([&] { reopened.messages.push_back(std::move(message)); });
  };
  accounts.add(Account::New(std::move(cfg)));
  const Bytes secondId = copyFixedId(vumo_message_content_id(second.native()));
  // Waits for the second message, not for a count. By then the first must have come as well, and
  // the full comparison below shows whether it came once and in front.
  ASSERT_TRUE(reopened.wait([&] {
    return std::ranges::any_of(reopened.messages, [&](const event::Message& m) { return m.ID() == secondId; });
  }));
  std::vector<std::optional<Bytes>> ids;
  {
    std::lock_guard lock(reopened.mutex);
    for (const auto& message : reopened.messages) ids.push_back(message.ID());
  }
  // Two ids and no more: a first message handed out twice would give three entries, a lost one
  // only a single entry.
  EXPECT_EQ(ids, (std::vector<std::optional<Bytes>>{copyFixedId(vumo_message_content_id(first.native())), secondId}));
}

TEST_F(BindingAccountCallbacks, ErrorAndDisconnectReasonsReachOnlyTheHandlersThatAreSet) {
  // The devnet relay does not refuse a well-formed message, so these callbacks are driven
  // through the record the bridge gives the flat interface.
  Events withError, withAcknowledgement;
  Closer accounts;
  auto cfg = config("error");
  // The reference is ignored because the direct calls below pass null for it. The Bytes half of
  // the entry is left empty and not checked.
  cfg.Callbacks.OnError = [&](Account&, event::Reference, status::Error error) {
    withError.update([&] { withError.errors.emplace_back(Bytes{}, std::move(error)); });
  };
  cfg.Callbacks.OnDisconnect = [&](Account&, std::optional<status::Error> error) {
    withError.update([&] { withError.disconnects.push_back(std::move(error)); });
  };
  Account& erring = accounts.add(Account::New(std::move(cfg)));
  cfg = config("acknowledgement");
  cfg.Callbacks.OnAcknowledgement = [&](Account&, event::Reference reference) {
    withAcknowledgement.update([&] { withAcknowledgement.acknowledgements.push_back(std::move(reference)); });
  };
  Account& acknowledging = accounts.add(Account::New(std::move(cfg)));

  // One record serves both accounts. The first argument of each call is the address of an account,
  // and it tells the bridge whose handlers to run.
  const auto record = account::account_callbacks(false);
  record->record.on_error(&erring, nullptr, static_cast<vumo_status>(120));
  // This account has no OnError handler. The call must pass without effect and must not end up in
  // its OnAcknowledgement handler instead, which the last check confirms.
  record->record.on_error(&acknowledging, nullptr, static_cast<vumo_status>(120));
  record->record.on_disconnect(&erring, static_cast<vumo_status>(97));
  // STATUS_OK stands for an end without a reason and has to become an empty optional, while 97 in
  // the call before becomes an error with that status.
  record->record.on_disconnect(&erring, STATUS_OK);

  // The callbacks were called on this thread, so the entries are expected without waiting.
  std::lock_guard lock(withError.mutex);
  ASSERT_EQ(withError.errors.size(), 1u);
  EXPECT_EQ(withError.errors[0].second.Message(), "delivery failed, status: 120");
  // A failed delivery carries its status only in the text, here 120. The disconnect below keeps
  // its number readable through Status.
  EXPECT_FALSE(withError.errors[0].second.IsStatus());
  ASSERT_EQ(withError.disconnects.size(), 2u);
  ASSERT_TRUE(withError.disconnects[0]);
  EXPECT_EQ(withError.disconnects[0]->Status(), 97u);
  EXPECT_FALSE(withError.disconnects[1]);
  std::lock_guard other(withAcknowledgement.mutex);
  EXPECT_TRUE(withAcknowledgement.acknowledgements.empty());
}

TEST_F(BindingAccountCallbacks, DiscoveryRequestBecomesAQrCodeAndTheSameTextAsTheInterfaceWrites) {
  Closer accounts;
  Account& a = accounts.add(Account::New(config("a")));
  const signing::PublicKey inbox = inboxOf(a);
  vumo_key_package* keyPackage = nullptr;
  ASSERT_EQ(vumo_account_connection_negotiate_out_of_band(a.native(), inbox.native(), 0, &keyPackage), STATUS_OK);
  // The second argument makes the wrapper the owner of the handle. It must live until the builder
  // has finished, since the builder is given only the native pointer.
  const crypto::KeyPackage owned = crypto::newKeyPackage(keyPackage, true);
  vumo_message_content_discovery_request_builder* builder = vumo_message_content_discovery_request_builder_init();
  vumo_message_content_discovery_request_builder_key_package(builder, owned.native());
  vumo_message_content* content = nullptr;
  ASSERT_EQ(vumo_message_content_discovery_request_builder_finish(builder, &content), STATUS_OK);
  // The finished content is separate from the builder, so the builder is destroyed here while the
  // content lives on inside the request.
  vumo_message_content_discovery_request_builder_destroy(builder);
  const event::AnonymousMessage request = event::NewAnonymousMessage(message::newContent(content));

  const auto svg = request.EncodeToQR(event::QREncoding::QR_SVG);
  ASSERT_TRUE(svg) << svg.error().Message();
  const std::string svgText(svg->begin(), svg->end());
  EXPECT_NE(svgText.find("<svg"), std::string::npos);
  const auto unicode = request.EncodeToQR(event::QREncoding::QR_UNICODE);
  ASSERT_TRUE(unicode) << unicode.error().Message();
  const std::string unicodeText(unicode->begin(), unicode->end());
  EXPECT_FALSE(unicodeText.empty());
  // The same call with the other encoding must not fall back to SVG.
  EXPECT_EQ(unicodeText.find("<svg"), std::string::npos);

  vumo_string_buffer* written = nullptr;
  ASSERT_EQ(vumo_anonymous_message_encode_as_string(request.native(), &written), STATUS_OK);
  // Copied into a string first, because the pointer belongs to the buffer destroyed on the next
  // line.
  const std::string expected = vumo_string_buffer_ptr(written);
  vumo_string_buffer_destroy(written);
  const auto text = request.EncodeToString();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, expected);
  const auto decoded = event::AnonymousMessageDecodeFromString(*text);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // Decoding must give back the same message and not just a similar one, so the id is compared as
  // well as the content type.
  EXPECT_EQ(decoded->ID(), request.ID());
  EXPECT_EQ(vumo_message_content_type_of(decoded->Content().native()), CONTENT_DISCOVERY_REQUEST);
}

}  // namespace
}  // namespace vumo::binding::testing
