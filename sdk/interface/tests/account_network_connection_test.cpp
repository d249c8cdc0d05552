// Two accounts through vumo.h against a devnet process: a connection set up through the relay
// and out of band, a message over it, notifications, and registration.

#include "account_network_support.hpp"
#include "encoding/base64.hpp"
#include "event/notification.hpp"
#include "keypair/keypair.hpp"
#include "message/content.hpp"
#include "storage/identity_queries.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "token/token.hpp"

namespace vumo::interface::testing {
namespace {

using core::keypair::ExchangeKeyPair;
using core::keypair::SigningKeyPair;

using AccountNetwork = NetworkAccounts;

// The address an export writes, which must answer STATUS_OK.
template <class Call>
std::unique_ptr<vumo_signing_public_key> address_from(Call call) {
  // Starts as null so that a failing export leads to an empty pointer, which callers catch with
  // ASSERT_TRUE. EXPECT_EQ records the failure but does not stop the function.
  vumo_signing_public_key* out = nullptr;
  EXPECT_EQ(call(&out), STATUS_OK);
  return std::unique_ptr<vumo_signing_public_key>(out);
}

// A count from the account's own store.
std::int64_t count_rows(vumo_account* account, const std::string& sql) {
  // Reads beneath the C interface, straight from the account's storage, so a test can check rows
  // that the exports do not report.
  auto connection = account->core->storage()->load();
  // An error from preparing, stepping or reading the column leaves the lambda as an unexpected
  // value and ends up in `counted`.
  auto counted = core::storage::Transaction::run(*connection, [&](core::storage::Connection& held)
                                                                  -> core::Result<std::int64_t> {
    auto statement = core::storage::statement::prepare(held, sql);
    if (!statement) return std::unexpected(statement.error());
    auto row = core::storage::statement::step_row(*statement);
    if (!row) return std::unexpected(row.error());
    auto value = core::storage::statement::column_integer_optional(*statement, 0);
    if (!value) return std::unexpected(value.error());
    // A NULL column becomes -1, a value that count(*) cannot produce, so it is never mistaken for
    // an empty table.
    return value->value_or(-1);
  });
  EXPECT_TRUE(counted.has_value());
  return counted.value_or(-1);
}

// The caller owns the returned content. The random id keeps two messages apart, while the issue
// time is a constant because no test here depends on it.
vumo_message_content* chat(const std::string& text) {
  core::message::Chat chat;
  chat.header.id = core::crypto::random_bytes(16);
  chat.header.issued = 1750000000;
  chat.message = text;
  return new vumo_message_content{core::message::Content(std::move(chat))};
}

// Fixed values, so the receiving test can compare the opened notification with them: the id is
// twenty bytes of 0x33.
core::message::ContentSummary summary_of_chat() {
  core::message::ContentSummary summary;
  summary.id = std::vector<std::uint8_t>(20, 0x33);
  summary.kind = core::message::SummaryKind::Chat;
  summary.descriptions = {core::message::ChatMessageDescription{"see you at noon"}};
  return summary;
}

vumo_message_content_summary* chat_summary() { return new vumo_message_content_summary{summary_of_chat()}; }

// The order matters: Alice's key package must reach Bob before he can establish, and his welcome
// must reach Alice before she can accept. Only then do both hold the group that the message and
// the notification rely on.
TEST_F(AccountNetwork, ConnectionThroughTheRelayCarriesAMessageAndNotifications) {
  vumo_account* alice = peer_account("alice", alice_);
  vumo_account* bob = peer_account("bob", bob_);
  auto alice_inbox = inbox(alice);
  auto bob_inbox = inbox(bob);

  ASSERT_EQ(vumo_account_connection_negotiate(alice, alice_inbox.get(), bob_inbox.get(), 0), STATUS_OK);
  // Delivery is asynchronous, and key_packages[0] is read right after this. The ASSERT ends the
  // test on a timeout instead of indexing an empty list.
  ASSERT_TRUE(bob_.wait([&] { return !bob_.key_packages.empty(); }));
  auto bob_group = address_from([&](vumo_signing_public_key** out) {
    return vumo_account_connection_establish(bob, bob_inbox.get(), bob_.key_packages[0].get(), out);
  });
  ASSERT_TRUE(alice_.wait([&] { return !alice_.welcomes.empty(); }));
  auto alice_group = address_from([&](vumo_signing_public_key** out) {
    return vumo_account_connection_accept(alice, alice_inbox.get(), alice_.welcomes[0].get(), out);
  });
  ASSERT_TRUE(bob_group && alice_group);
  // Both sides must arrive at one address for the group, since each later looks it up in its own
  // store.
  EXPECT_EQ(alice_group->bytes, bob_group->bytes);

  // Each side finds its own member of the group, and the group by the other's address.
  const std::vector<std::tuple<vumo_account*, const vumo_signing_public_key*, const vumo_signing_public_key*>> sides = {
      {alice, alice_inbox.get(), bob_inbox.get()}, {bob, bob_inbox.get(), alice_inbox.get()}};
  // Runs the same two lookups from each end with own and other swapped. On Alice's account the
  // member is her inbox and the group is found through Bob's; on Bob's it is the reverse.
  for (const auto& [account, own, other] : sides) {
    auto member = address_from(
        [&](vumo_signing_public_key** out) { return vumo_account_group_member_as(account, alice_group.get(), out); });
    ASSERT_TRUE(member);
    EXPECT_EQ(member->bytes, own->bytes);
    auto group =
        address_from([&](vumo_signing_public_key** out) { return vumo_account_group_with(account, other, out); });
    ASSERT_TRUE(group);
    EXPECT_EQ(group->bytes, alice_group->bytes);
  }
  auto stranger = key_of(SigningKeyPair::generate().public_key);
  // The value 0x1 is a marker and is never dereferenced. If a failing export wrote to its out
  // parameter, even a null, the check after the two calls would show it.
  auto* made = reinterpret_cast<vumo_signing_public_key*>(0x1);
  EXPECT_EQ(vumo_account_group_member_as(alice, stranger.get(), &made), STATUS_KEY_PAIR_NOT_FOUND);
  EXPECT_EQ(vumo_account_group_with(alice, stranger.get(), &made), STATUS_KEY_PAIR_NOT_FOUND);
  EXPECT_EQ(made, reinterpret_cast<vumo_signing_public_key*>(0x1));

  // The send answers once submitted; the relay's acknowledgement and the delivery follow.
  std::unique_ptr<vumo_message_content> content(chat("hello bob"));
  ASSERT_EQ(vumo_account_message_send(alice, alice_group.get(), content.get()), STATUS_OK);
  ASSERT_TRUE(bob_.wait([&] { return !bob_.messages.empty(); }));
  {
    // `received` points into the first stored message, so the lock is held until the last check on
    // it is done.
    std::lock_guard lock(bob_.mutex);
    const auto* received = bob_.messages[0]->message.content.get_if<core::message::Chat>();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->message, "hello bob");
    // Alice sent to the group address, yet the message must name her own inbox address as its
    // sender.
    EXPECT_EQ(bob_.messages[0]->message.sender, alice_inbox->bytes);
  }
  // Waited for separately, because the acknowledgement and the delivery to Bob may come in either
  // order.
  EXPECT_TRUE(alice_.wait([&] { return alice_.acknowledgements >= 1; }));

  // Bob holds the push token Alice's key package carried: the network takes his notification.
  std::unique_ptr<vumo_message_content_summary> summary(chat_summary());
  // Addressed to Alice's inbox and not to the group; the stranger case further down fails because
  // no group links Bob to that address.
  EXPECT_EQ(vumo_account_notification_send(bob, alice_inbox.get(), summary.get()), STATUS_OK);
  StatusCompleted sent;
  vumo_completion_status_cb completion = StatusCompleted::status_only;
  vumo_account_notification_send_async(bob, alice_inbox.get(), summary.get(), &completion, &sent);
  ASSERT_TRUE(sent.wait_once());
  EXPECT_EQ(sent.status, STATUS_OK);
  EXPECT_NE(sent.thread, std::this_thread::get_id());
  // Nobody is a member of a group with a stranger.
  EXPECT_EQ(vumo_account_notification_send(bob, stranger.get(), summary.get()), STATUS_KEY_PAIR_NOT_FOUND);
  // Checked last, after another blocking send, so that a second completion of the earlier call has
  // had some time to show up.
  EXPECT_EQ(sent.calls, 1);
}

// Here Alice's key package is handed to Bob as an object instead of travelling through the relay.
// The rest is the usual path: Bob establishes, the welcome is delivered, Alice accepts.
TEST_F(AccountNetwork, OutOfBandKeyPackageStartsAConnection) {
  vumo_account* alice = peer_account("alice", alice_);
  vumo_account* bob = peer_account("bob", bob_);
  auto alice_inbox = inbox(alice);
  auto bob_inbox = inbox(bob);
  // Taken before the call to give the timestamp a lower bound; the upper bound is read afterwards
  // from the same clock. With 100 before and 101 after, only 100 and 101 pass.
  const std::int64_t before = core::account::operation::network_now_seconds();

  vumo_key_package* made = nullptr;
  ASSERT_EQ(vumo_account_connection_negotiate_out_of_band(alice, alice_inbox.get(), 0, &made), STATUS_OK);
  std::unique_ptr<vumo_key_package> key_package(made);
  EXPECT_EQ(key_package->key_package.sender, alice_inbox->bytes);
  // The package is made without knowing who will use it, so it has a sender but no recipient.
  EXPECT_FALSE(key_package->key_package.recipient.has_value());
  EXPECT_EQ(key_package->key_package.sequence, 0u);
  EXPECT_GE(key_package->key_package.timestamp, before);
  EXPECT_LE(key_package->key_package.timestamp, core::account::operation::network_now_seconds());
  auto token = core::token::Token::decode(key_package->key_package.send);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->kind(), core::token::TokenKind::Bearer);
  // An expiry of 0 means none, so no row may appear. The count covers the whole table, which works
  // only while nothing earlier in this test sets an expiry.
  EXPECT_EQ(count_rows(alice, "SELECT count(*) FROM ttls;"), 0);

  // With an expiry the key package gets its expiry row; an address without key pair gets
  // nothing at all.
  made = nullptr;
  // The expiry is a point in time in seconds, not a duration, hence `before + 300` for five
  // minutes ahead.
  ASSERT_EQ(vumo_account_connection_negotiate_out_of_band(alice, alice_inbox.get(), before + 300, &made), STATUS_OK);
  delete made;
  EXPECT_EQ(count_rows(alice, "SELECT count(*) FROM ttls WHERE entity_type = 2;"), 1);
  // Taken after two successful calls, so the refused call below is judged by an unchanged count
  // and not by a fixed number.
  const std::int64_t packages = count_rows(alice, "SELECT count(*) FROM mls_key_packages;");
  auto stranger = key_of(SigningKeyPair::generate().public_key);
  made = reinterpret_cast<vumo_key_package*>(0x1);
  EXPECT_EQ(vumo_account_connection_negotiate_out_of_band(alice, stranger.get(), 0, &made), STATUS_KEY_PAIR_NOT_FOUND);
  EXPECT_EQ(made, reinterpret_cast<vumo_key_package*>(0x1));
  EXPECT_EQ(count_rows(alice, "SELECT count(*) FROM mls_key_packages;"), packages);

  // Bob establishes from what he was handed; the welcome reaches Alice's inbox; the twins
  // complete once, off the calling thread.
  Completed<vumo_signing_public_key> established;
  vumo_completion_signing_public_key_cb completion = Completed<vumo_signing_public_key>::with_result;
  // `established` is a local that the completion writes to from another thread, so the test has to
  // wait for it before reading it or leaving the scope.
  vumo_account_connection_establish_async(bob, bob_inbox.get(), key_package.get(), &completion, &established);
  ASSERT_TRUE(established.wait_once());
  ASSERT_EQ(established.status, STATUS_OK);
  EXPECT_NE(established.thread, std::this_thread::get_id());
  ASSERT_TRUE(alice_.wait([&] { return !alice_.welcomes.empty(); }));
  Completed<vumo_signing_public_key> accepted;
  // The same completion variable serves both calls, because the results are kept apart by the user
  // data pointer.
  vumo_account_connection_accept_async(alice, alice_inbox.get(), alice_.welcomes[0].get(), &completion, &accepted);
  ASSERT_TRUE(accepted.wait_once());
  ASSERT_EQ(accepted.status, STATUS_OK);
  EXPECT_EQ(accepted.result->bytes, established.result->bytes);

  StatusCompleted negotiated;
  vumo_completion_status_cb status_completion = StatusCompleted::status_only;
  // Now Bob negotiates with Alice through the relay. Her key_packages list had no reason to fill
  // before this, since her own package was handed over directly.
  vumo_account_connection_negotiate_async(bob, bob_inbox.get(), alice_inbox.get(), 0, &status_completion, &negotiated);
  ASSERT_TRUE(negotiated.wait_once());
  EXPECT_EQ(negotiated.status, STATUS_OK);
  EXPECT_TRUE(alice_.wait([&] { return !alice_.key_packages.empty(); }));
  // Each call was already waited for and so counts at least one; a sum of 3 therefore means
  // exactly one completion each.
  EXPECT_EQ(established.calls + accepted.calls + negotiated.calls, 3);
}

// A push payload as the network would deliver it: a signed notification sealed to `to`.
std::string sealed_notification(const SigningKeyPair& sender, const std::vector<std::uint8_t>& to_address,
                                const std::vector<std::uint8_t>& exchange_key) {
  // The sender's address is its public key, and the same pair signs the encoding, so the recipient
  // can read from the opened payload who sent it.
  core::event::Notification notification{sender.public_key, to_address, summary_of_chat()};
  auto encoded = notification.encode(sender);
  EXPECT_TRUE(encoded.has_value());
  auto key = core::keypair::ExchangePublicKey::from_bytes(exchange_key);
  auto sealed = key->seal_anonymous(*encoded);
  // The payload crosses the C interface as a NUL-terminated string, so the sealed bytes need a
  // text form. The URL alphabet has no '+' or '/', which the first failing case uses.
  return core::encoding::base64url_encode(*sealed);
}

TEST_F(AccountNetwork, NotificationReceiveOpensOnlyWhatIsSealedToAHeldExchangeKey) {
  vumo_account* alice = peer_account("alice", alice_);
  auto alice_inbox = inbox(alice);
  const ExchangeKeyPair held = ExchangeKeyPair::generate();
  auto connection = alice->core->storage()->load();
  // Puts the exchange pair directly into Alice's store, because receive is given only the public
  // key and must find the private half there.
  ASSERT_TRUE(core::storage::Transaction::run(*connection, [&](core::storage::Connection& store) {
    return core::storage::query::keypair_exchange_create(store, held, 1024, 1);
  }));
  // Gives up the test's handle on the store before the exports work on the same account.
  connection.reset();
  const SigningKeyPair sender = SigningKeyPair::generate();
  const std::string good = sealed_notification(sender, alice_inbox->bytes, held.public_key);
  // This pair is never stored. It serves two cases: a payload sealed to it but opened with the
  // held key, and a lookup of the key itself.
  const ExchangeKeyPair other = ExchangeKeyPair::generate();
  const std::vector<std::uint8_t> short_box(47, 1);
  const vumo_exchange_public_key held_key{held.public_key};
  const vumo_exchange_public_key other_key{other.public_key};
  // A signing key pair stored at these bytes is no exchange key.
  const vumo_exchange_public_key signing_key{alice_inbox->bytes};

  vumo_notification* out = nullptr;
  ASSERT_EQ(vumo_account_notification_receive(alice, &held_key, good.c_str(), &out), STATUS_OK);
  std::unique_ptr<vumo_notification> notification(out);
  EXPECT_EQ(notification->notification.from_address, sender.public_key);
  EXPECT_EQ(notification->notification.to_address, alice_inbox->bytes);
  EXPECT_EQ(notification->notification.summary.id, std::vector<std::uint8_t>(20, 0x33));

  struct Case {
    const char* name;
    const vumo_exchange_public_key* key;
    std::string payload;
    vumo_status status;
  };
  // Each case breaks one thing. For "key not held" the payload is correctly sealed to that very
  // key, so only the missing private half can make it fail.
  const Case cases[] = {
      {"standard alphabet", &held_key, "ab+/cd", STATUS_MESSAGE_ENCODING_INVALID},
      {"invalid UTF-8 is read, not refused", &held_key, "\xff\xfe", STATUS_MESSAGE_ENCODING_INVALID},
      {"sealed to another key", &held_key, sealed_notification(sender, alice_inbox->bytes, other.public_key),
       STATUS_CRYPTO_BOX_OPEN_FAILED},
      {"shorter than the seal", &held_key, core::encoding::base64url_encode(short_box), STATUS_CRYPTO_BOX_OPEN_FAILED},
      {"key not held", &other_key, sealed_notification(sender, alice_inbox->bytes, other.public_key),
       STATUS_KEY_PAIR_NOT_FOUND},
      {"signing key at the address", &signing_key, good, STATUS_KEY_PAIR_NOT_FOUND},
  };
  for (const auto& test : cases) {
    // Set again for each case, so a write to the out parameter is blamed on the case that made it.
    out = reinterpret_cast<vumo_notification*>(0x1);
    EXPECT_EQ(vumo_account_notification_receive(alice, test.key, test.payload.c_str(), &out), test.status)
        << test.name;
    EXPECT_EQ(out, reinterpret_cast<vumo_notification*>(0x1)) << test.name;
  }

  vumo_account* idle = unconfigured();
  // The two calls fix the order of the checks: a malformed payload is reported even without a
  // configured account, and only a well-formed one gets as far as the configuration check.
  EXPECT_EQ(vumo_account_notification_receive(idle, &held_key, "ab+/", &out), STATUS_MESSAGE_ENCODING_INVALID);
  EXPECT_EQ(vumo_account_notification_receive(idle, &held_key, good.c_str(), &out), STATUS_ACCOUNT_NOT_CONFIGURED);
}

TEST_F(AccountNetwork, RegistrationNeedsTheIntegrityCallback) {
  vumo_account* alice = peer_account("alice", alice_);
  // Bob is set up with `false` for the last argument; registration must refuse him and leave his
  // integrity counter at 0.
  vumo_account* bob = peer_account("bob", bob_, false);
  auto alice_inbox = inbox(alice);

  vumo_token* out = reinterpret_cast<vumo_token*>(0x1);
  EXPECT_EQ(vumo_account_sdk_register(bob, alice_inbox.get(), &out), STATUS_ACCOUNT_NOT_CONFIGURED);
  // Unlike the group lookups and notification receive, which leave the out parameter alone on
  // failure, registration clears it to null.
  EXPECT_EQ(out, nullptr);
  Completed<vumo_token> refused;
  vumo_completion_token_cb completion = Completed<vumo_token>::with_result;
  vumo_account_sdk_register_async(bob, alice_inbox.get(), &completion, &refused);
  EXPECT_EQ(refused.calls, 1);  // before the export returned, on this thread
  EXPECT_EQ(refused.status, STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_EQ(refused.result, nullptr);
  EXPECT_EQ(refused.thread, std::this_thread::get_id());
  // Covers both the blocking call and the twin: each must refuse before asking for an attestation.
  EXPECT_EQ(bob_.integrity_calls.load(), 0);

  ASSERT_EQ(vumo_account_sdk_register(alice, alice_inbox.get(), &out), STATUS_OK);
  std::unique_ptr<vumo_token> token(out);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->token.kind(), core::token::TokenKind::Registration);
  EXPECT_GE(alice_.integrity_calls.load(), 1);

  // A new inbox gives the twin an address of its own that the blocking call has not registered.
  auto second = inbox(alice);
  Completed<vumo_token> registered;
  vumo_account_sdk_register_async(alice, second.get(), &completion, &registered);
  ASSERT_TRUE(registered.wait_once());
  EXPECT_EQ(registered.status, STATUS_OK);
  ASSERT_NE(registered.result, nullptr);
  EXPECT_EQ(registered.result->token.kind(), core::token::TokenKind::Registration);
  EXPECT_NE(registered.thread, std::this_thread::get_id());
  EXPECT_EQ(registered.calls, 1);
}

}  // namespace
}  // namespace vumo::interface::testing
