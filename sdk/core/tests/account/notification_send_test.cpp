// Push notification send between the stores of two real accounts: the sender's holds the
// connection group with the peer's push tokens, the devnet's rpc service captures what it is
// asked to push, and the receiver opens it with the push exchange key its store holds.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "common/credentials.hpp"
#include "devnet_fixture.hpp"
#include "encoding/base64.hpp"
#include "event/notification.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/transaction.hpp"
#include "time/ntp.hpp"
#include "token/token.hpp"

namespace {

using namespace vumo::core;
using account::Account;
using account::deliver_result;
using account::testing::Seen;
using Bytes = std::vector<std::uint8_t>;
using keypair::ExchangeKeyPair;
using keypair::SigningKeyPair;

// Role under which the own member's signing key pair is written to the sender's store.
constexpr std::int64_t inbox_role = 128;
// Role under which the push exchange key pairs are written to the receiver's store.
constexpr std::int64_t push_exchange_role = 1024;

// Unwraps a result whose success the test takes for granted. It uses EXPECT because ASSERT returns
// without a value and compiles only in a void function. The value is dereferenced either way, so
// pass only results that must hold one.
template <class T>
T checked(Result<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error();
  return std::move(*result);
}

// Runs `body` in one transaction on the account's store, which must be configured by then. A
// failed ASSERT ends only this helper: the failure is recorded and the caller goes on.
void store(Account& account, const std::function<Result<void>(storage::Connection&)>& body) {
  auto written = storage::Transaction::run(*account.storage()->load(), body);
  ASSERT_TRUE(written.has_value()) << written.error();
}

// Fixed bytes and texts, so that the opened notification can be compared field by field. The text
// comes first and the attachment second, and the test reads them back by position with std::get,
// which throws if the order changes.
message::ContentSummary chat_summary() {
  crypto::aead::Object attachment;
  attachment.mime_type = "image/png";
  attachment.id = Bytes(32, 0x11);
  attachment.key = Bytes(44, 0x22);
  message::ContentSummary summary;
  summary.id = Bytes(20, 0x33);
  summary.kind = message::SummaryKind::Chat;
  summary.descriptions = {message::ChatMessageDescription{"see you at noon"},
                          message::ChatAttachmentDescription{attachment}};
  return summary;
}

// A connection group in the sender's store: the own member with its key pair, the peer's
// inbox, and the tokens asked for.
struct Group {
  // The group's own key pair: its public key is the group address, and it issues the subscription
  // and send tokens. The peer's key issues the push tokens.
  SigningKeyPair address = SigningKeyPair::generate();
  SigningKeyPair member = SigningKeyPair::generate();
  SigningKeyPair peer = SigningKeyPair::generate();
  // Empty when the group was made without a subscription; no row is stored then.
  std::optional<Bytes> subscription;
  // Runs parallel to `push_keys`: the token at an index names the key at the same index.
  std::vector<Bytes> push_tokens;
  std::vector<ExchangeKeyPair> push_keys;  // kept in the receiver's store
};

class NotificationSendTest : public account::testing::DevnetFixture {
 protected:
  // Each account gets its own database, so a key kept for the receiver is not in the sender's
  // store. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    DevnetFixture::SetUp();
    auto sender = configure(sender_, "sender.db", sender_seen_.callbacks());
    ASSERT_TRUE(sender.has_value()) << sender.error();
    auto receiver = configure(receiver_, "receiver.db", receiver_seen_.callbacks());
    ASSERT_TRUE(receiver.has_value()) << receiver.error();
  }

  // `pushes` push tokens of the peer, each pointing at a push key of the receiver's store;
  // `other_kind_two` are stored beside them as tokens of the same stored kind.
  Group make_group(bool subscription, int pushes, std::vector<Bytes> other_kind_two = {}) {
    // All key pairs are new on every call, so one test can make several groups in the same two
    // stores without their addresses meeting.
    Group group;
    const std::int64_t now = time::ntp::network_now_unix_seconds();
    for (int i = 0; i < pushes; ++i) {
      group.push_keys.push_back(ExchangeKeyPair::generate());
      // A push token takes two exchange keys. Only the second pair is kept, so a payload sealed to
      // the first could not be opened and the test would fail.
      const auto discarded = ExchangeKeyPair::generate();
      group.push_tokens.push_back(checked(token::issue_push_token(
          group.peer, group.member.public_key, discarded.public_key, group.push_keys.back().public_key, now,
          now + 604800, false, {})));
    }
    if (subscription) {
      group.subscription = checked(token::issue_subscription_token(group.address, group.member.public_key, now));
    }
    const Bytes send_token = checked(token::issue_bearer_token(group.address, group.member.public_key, now, now + 600));
    // Addresses go in first, so the key pair, group, member and token rows name only addresses
    // already stored. The return type is spelled out because the bare `{}` at the end gives the
    // lambda nothing to deduce from.
    store(sender_, [&](storage::Connection& connection) -> Result<void> {
      const Bytes& g = group.address.public_key;
      for (const Bytes& address : {g, group.member.public_key, group.peer.public_key}) {
        if (auto made = storage::query::address_create(connection, address); !made) return made;
      }
      // Only the own member has a key pair here; the peer is known by its address alone.
      if (auto made = storage::query::keypair_signing_create(connection, group.member, inbox_role, now); !made) {
        return made;
      }
      if (auto made = storage::query::group_create(connection, g); !made) return made;
      for (const Bytes* member : {&group.member.public_key, &group.peer.public_key}) {
        if (auto made = storage::query::member_create(connection, g, *member); !made) return made;
      }
      if (group.subscription) {
        if (auto made = storage::query::token_create(connection, g, group.member.public_key, g,
                                                     token::TokenKind::Subscription, *group.subscription);
            !made) {
          return made;
        }
      }
      // A copy, so `group.push_tokens` stays the exact list the test expects to be pushed. The
      // send token is stored with the same addresses and kind, so only its content tells it apart:
      // two pushes make three rows, and none still leaves one.
      std::vector<Bytes> kind_two = group.push_tokens;
      kind_two.push_back(send_token);
      kind_two.insert(kind_two.end(), other_kind_two.begin(), other_kind_two.end());
      for (const auto& bytes : kind_two) {
        if (auto made = storage::query::token_create(connection, group.peer.public_key, group.member.public_key, g,
                                                     token::TokenKind::Bearer, bytes);
            !made) {
          return made;
        }
      }
      return {};
    });
    store(receiver_, [&](storage::Connection& connection) -> Result<void> {
      for (const auto& key : group.push_keys) {
        if (auto made = storage::query::keypair_exchange_create(connection, key, push_exchange_role, now); !made) {
          return made;
        }
      }
      return {};
    });
    return group;
  }

  // Turns the completion-based call into a blocking one and hands back what the completion was
  // given. An unconfigured account can be passed too, its error arriving the same way.
  Result<void> send(Account& account, const Bytes& recipient, const message::ContentSummary& summary) {
    auto [completion, receiver] = deliver_result<void>();
    Account::notification_send(account.parts(), recipient, summary, std::move(completion));
    return receiver.wait();
  }

  // What the receiving side does with a pushed payload: base64url text, sealed to one of its
  // stored push exchange keys, then the signed notification.
  Result<event::Notification> open(const std::string& text, const Bytes& push_key_address) {
    auto sealed = encoding::base64url_decode(text);
    if (!sealed) return fail(SdkErrorKind::MessageEncodingInvalid);
    // Two layers to check: the outer result tells whether the read worked, the inner optional
    // whether the key exists.
    auto pair = storage::Transaction::run(*receiver_.storage()->load(), [&](storage::Connection& connection) {
      return storage::query::keypair_exchange_by_address(connection, push_key_address);
    });
    if (!pair) return fail(pair.error());
    if (!*pair) return fail(SdkErrorKind::KeyPairNotFound);
    // Must precede the subtraction below, which is unsigned: with a seal of 48 bytes, an input of
    // 47 would wrap to a huge size. Exactly 48 is let through and gives an empty plaintext.
    if (sealed->size() < crypto_box_SEALBYTES) return fail(SdkErrorKind::CryptoBoxOpenFailed);
    Bytes plain(sealed->size() - crypto_box_SEALBYTES);
    // libsodium takes the bare 32-byte public key, while the stored one has a byte in front of it,
    // hence the + 1. The secret key is passed from its start.
    if (crypto_box_seal_open(plain.data(), sealed->data(), sealed->size(), (*pair)->public_key.data() + 1,
                             (*pair)->secret_key.data()) != 0) {
      return fail(SdkErrorKind::CryptoBoxOpenFailed);
    }
    return event::Notification::decode(plain);
  }

  // Declared before the accounts, and so destroyed after them: each account is configured with
  // callbacks taken from its Seen.
  Seen sender_seen_;
  Seen receiver_seen_;
  Account sender_;
  Account receiver_;
};

TEST_F(NotificationSendTest, EveryPushTokenGetsItsOwnSealedNotification) {
  const Group group = make_group(true, 2);
  const auto summary = chat_summary();
  ASSERT_TRUE(send(sender_, group.peer.public_key, summary).has_value());

  // The group's send token shares the push tokens' stored kind and is passed over.
  const auto pushed = rpc_->push_notifications();
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_NE(pushed[0].payload, pushed[1].payload);
  // Collected and sorted before the comparison, so the test does not depend on the order in which
  // the pushes were sent.
  std::vector<Bytes> seen_push_tokens;
  for (const auto& push : pushed) {
    ASSERT_EQ(push.tokens.size(), 3u);
    seen_push_tokens.push_back(push.tokens[0]);
    EXPECT_EQ(push.tokens[1], *group.subscription);

    // The third token is the own member's, bound to exactly the sealed bytes.
    const Bytes sealed = *encoding::base64url_decode(push.payload);
    EXPECT_EQ(vumo::devnet::check_authentication_token(push.tokens[2], sealed, time::ntp::network_now_unix_seconds()),
              "");
    const auto issuer = vumo::devnet::authentication_token_issuer(push.tokens[2]);
    EXPECT_EQ(Bytes(issuer.begin(), issuer.end()), group.member.public_key);

    // The key address is read from the token pushed with this payload, so opening it proves that
    // token and seal belong together.
    auto opened = open(push.payload, checked(token::Token::push_key_bytes(push.tokens[0])));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The notification goes from the own member to the group address, although the send named the
    // peer as recipient.
    EXPECT_EQ(opened->from_address, group.member.public_key);
    EXPECT_EQ(opened->to_address, group.address.public_key);
    EXPECT_EQ(opened->summary.id, summary.id);
    EXPECT_EQ(opened->summary.kind, message::SummaryKind::Chat);
    ASSERT_EQ(opened->summary.descriptions.size(), 2u);
    EXPECT_EQ(std::get<message::ChatMessageDescription>(opened->summary.descriptions[0]).message, "see you at noon");
    const auto& attachment = std::get<message::ChatAttachmentDescription>(opened->summary.descriptions[1]).object;
    EXPECT_EQ(attachment.id, Bytes(32, 0x11));
    EXPECT_EQ(attachment.key, Bytes(44, 0x22));
    EXPECT_EQ(attachment.mime_type, "image/png");
  }
  // Each token is bound to its own sealed bytes, and those differ, so one token cannot serve both
  // pushes.
  EXPECT_NE(pushed[0].tokens[2], pushed[1].tokens[2]);
  std::sort(seen_push_tokens.begin(), seen_push_tokens.end());
  auto expected = group.push_tokens;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen_push_tokens, expected);

  // The other account's store cannot open what was sealed to this one's push key.
  auto elsewhere = storage::Transaction::run(*sender_.storage()->load(), [&](storage::Connection& connection) {
    return storage::query::keypair_exchange_by_address(connection, group.push_keys[0].public_key);
  });
  // The read itself must succeed, so that the empty optional below means an absent key and not a
  // failed query.
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->has_value());
}

TEST_F(NotificationSendTest, WhatTheStoreLacksDecidesTheOutcome) {
  // Issued as a valid token first, so that the overwritten first byte is all that is wrong with
  // it.
  Bytes undecodable = checked(token::issue_subscription_token(SigningKeyPair::generate(),
                                                              SigningKeyPair::generate().public_key, 1));
  undecodable[0] = 9;  // a version no token has
  struct Case {
    const char* name;
    bool subscription;
    int pushes;
    std::vector<Bytes> other_kind_two;
    bool to_group;      // the recipient is the group address itself
    bool to_stranger;   // the recipient is in no group of this store
    std::optional<SdkErrorKind> error;
    std::size_t pushed;
  };
  // No push tokens is a success with nothing sent. A missing subscription or one undecodable row
  // fails the whole send: that case also stores a good push token, yet 0 pushes are expected.
  const Case cases[] = {
      {"recipient is the group", true, 1, {}, true, false, std::nullopt, 1},
      {"no push tokens", true, 0, {}, false, false, std::nullopt, 0},
      {"no subscription token", false, 2, {}, false, false, SdkErrorKind::TokenEncodingInvalid, 0},
      {"kind-2 token that does not decode", true, 1, {undecodable}, false, false, SdkErrorKind::TokenVersionInvalid, 0},
      {"recipient in no group", true, 1, {}, false, true, SdkErrorKind::KeyPairNotFound, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Group group = make_group(c.subscription, c.pushes, c.other_kind_two);
    const Bytes recipient = c.to_stranger ? SigningKeyPair::generate().public_key
                            : c.to_group  ? group.address.public_key
                                          : group.peer.public_key;
    // The rpc service keeps the pushes of earlier cases, so each case counts only the growth:
    // after the first case has pushed 1, the second starts from 1 and expects 0 more.
    const std::size_t before = rpc_->push_notifications().size();
    auto result = send(sender_, recipient, chat_summary());
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), SdkError(*c.error));
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    EXPECT_EQ(rpc_->push_notifications().size() - before, c.pushed);
  }

  // Never configured, so it has no store to look in, and the send must report that instead of a
  // missing key pair.
  Account unconfigured;
  auto result = send(unconfigured, SigningKeyPair::generate().public_key, chat_summary());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SdkError(SdkErrorKind::AccountNotConfigured));
}

}  // namespace
