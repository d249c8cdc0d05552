// Sequence counters, inbox, outbox, subscriptions and groups on a real store.

#include <gtest/gtest.h>

#include <algorithm>

#include "keypair/keypair.hpp"
#include "storage/connection.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/statement.hpp"
#include "store_test_support.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::storage;
using namespace storage_test;

// Adds three interned addresses to the open store, because several writers tested here refuse an
// address that is not interned. The tests use them in changing roles, so `group_` may also stand
// in as a plain sender or inbox.
class MessagingQueries : public OpenStore {
 protected:
  // The base must run first, since address_create needs its connection. A fatal failure inside
  // OpenStore::SetUp() returns from that function alone, so HasFatalFailure() is checked before
  // the connection is used.
  void SetUp() override {
    OpenStore::SetUp();
    if (HasFatalFailure()) return;
    for (const Bytes* address : {&own_, &peer_, &group_}) ASSERT_TRUE(query::address_create(connection(), *address));
  }

  // Each address is one byte repeated 33 times. The group test spells out the bytes of `group_` as
  // a hex literal in its SQL, so a new value here must be changed there too.
  Bytes own_ = Bytes(33, 0x01);
  Bytes peer_ = Bytes(33, 0x02);
  Bytes group_ = Bytes(33, 0x03);
};

TEST_F(MessagingQueries, SequenceMetricsPerAddressPair) {
  using Metrics = Result<std::optional<SequenceMetrics>>;
  // A pair without a row gives a successful nullopt, both for the two counters together and for
  // the receive counter alone.
  EXPECT_EQ(query::metrics_sequences(connection(), own_, peer_), Metrics(std::nullopt));
  EXPECT_EQ(query::metrics_sequence_rx(connection(), own_, peer_), Result<std::optional<std::int64_t>>(std::nullopt));

  // The send counter comes before the receive counter, and the order of the addresses matters: own
  // to peer and peer to own are two separate rows, here {1, 0} and {0, 41}.
  ASSERT_TRUE(query::metrics_create(connection(), own_, peer_, 1, 0));
  ASSERT_TRUE(query::metrics_create(connection(), peer_, own_, 0, 41));
  EXPECT_EQ(query::metrics_sequences(connection(), own_, peer_), Metrics(SequenceMetrics{1, 0}));
  EXPECT_EQ(query::metrics_sequence_rx(connection(), peer_, own_), Result<std::optional<std::int64_t>>(41));

  // The new value comes before the addresses in this call. Only the send counter of this direction
  // changes, so {1, 0} becomes {2, 0} while the opposite row keeps {0, 41}.
  ASSERT_TRUE(query::metrics_sequence_tx_update(connection(), 2, own_, peer_));
  EXPECT_EQ(query::metrics_sequences(connection(), own_, peer_), Metrics(SequenceMetrics{2, 0}));
  EXPECT_EQ(query::metrics_sequences(connection(), peer_, own_), Metrics(SequenceMetrics{0, 41}));
  EXPECT_TRUE(query::metrics_sequence_tx_update(connection(), 9, own_, group_));  // no row: no error

  // Creating a pair twice is refused even with other counters; an existing row is changed through
  // the update call.
  EXPECT_EQ(quietly([&] { return query::metrics_create(connection(), own_, peer_, 5, 5); }),
            Result<void>(fail(SdkErrorKind::StorageConstraint)));
  // metrics_create does not intern addresses. An unknown one leaves no id to refer to, which
  // surfaces as a constraint error.
  const Bytes never_interned(33, 0x7f);
  EXPECT_EQ(quietly([&] { return query::metrics_create(connection(), own_, never_interned, 1, 0); }),
            Result<void>(fail(SdkErrorKind::StorageConstraint)));
}

TEST_F(MessagingQueries, InboxEntriesAreUniquePerSequenceAndUpdatedInPlace) {
  ASSERT_TRUE(query::inbox_create(connection(), InboxEventKind::EncryptedMessage, peer_, own_, Bytes{0xEE}, 1000, 7));
  // Message and time differ, but sender, receiver and sequence 7 are the same, and that is enough
  // to be refused.
  EXPECT_EQ(quietly([&] {
              return query::inbox_create(connection(), InboxEventKind::EncryptedMessage, peer_, own_, Bytes{0xEF}, 1001, 7);
            }),
            Result<void>(fail(SdkErrorKind::StorageConstraint)));
  // Another sender may use the same sequence.
  ASSERT_TRUE(query::inbox_create(connection(), InboxEventKind::Welcome, group_, own_, Bytes{}, 1000, 7));

  // Finds the row by sender, receiver and sequence, then replaces the event and the message. The
  // timestamp is not passed and keeps its value of 1000.
  ASSERT_TRUE(query::inbox_update(connection(), InboxEventKind::DecryptedMessage, Bytes{'h', 'i'}, peer_, own_, 7));
  // Nothing is stored under sequence 8. The update still succeeds and adds no row, as the two-row
  // text below confirms.
  EXPECT_TRUE(query::inbox_update(connection(), InboxEventKind::DecryptedMessage, Bytes{1}, peer_, own_, 8));
  // The first row reads 3:6869:1000, event 3 with the bytes of "hi" in hex. The second has an
  // empty message, so nothing stands between its colons. The inner ORDER BY keeps the rows in
  // insertion order.
  EXPECT_EQ(query_text(connection(),
                       "SELECT group_concat(event || ':' || hex(message) || ':' || timestamp, ' ') FROM "
                       "(SELECT * FROM inbox ORDER BY id);"),
            "3:6869:1000 5::1000");
}

// These codes are what the inbox table holds in its event column, so changing one would alter the
// meaning of rows already stored.
TEST_F(MessagingQueries, InboxKindsMapToTheirCodesAndBack) {
  const std::vector<std::pair<InboxEventKind, std::int64_t>> codes = {
      {InboxEventKind::Commit, 0},           {InboxEventKind::KeyPackage, 1}, {InboxEventKind::EncryptedMessage, 2},
      {InboxEventKind::DecryptedMessage, 3}, {InboxEventKind::Proposal, 4},   {InboxEventKind::Welcome, 5},
      {InboxEventKind::Invalid, 255},
  };
  for (const auto& [kind, code] : codes) {
    // Adds the code to any failure message, since the checks in this loop look the same for every
    // entry.
    SCOPED_TRACE(code);
    EXPECT_EQ(inbox_event_code(kind), code);
    EXPECT_EQ(inbox_event_kind_from_code(code), kind);
  }
  // Codes without a kind, such as 7 and 254, map to Invalid instead of failing. For -1 the low 8
  // bits are 255, the code of Invalid itself.
  EXPECT_EQ(inbox_event_kind_from_code(7), InboxEventKind::Invalid);
  EXPECT_EQ(inbox_event_kind_from_code(254), InboxEventKind::Invalid);
  EXPECT_EQ(inbox_event_kind_from_code(-1), InboxEventKind::Invalid);
  // 258 & 0xFF = 2, the code of EncryptedMessage.
  EXPECT_EQ(inbox_event_kind_from_code(256 + 2), InboxEventKind::EncryptedMessage);  // low 8 bits only
  EXPECT_EQ(inbox_event_kind_name(InboxEventKind::DecryptedMessage), "DecryptedMessage");
  EXPECT_EQ(inbox_event_kind_name(InboxEventKind::Invalid), "Invalid");
}

TEST_F(MessagingQueries, OutboxStoresTheReferenceOnlyWhenGiven) {
  const Bytes reference = {0xAB, 0xCD};
  ASSERT_TRUE(query::outbox_create(connection(), 2, reference, own_, group_, Bytes{1}, 50, 1));
  ASSERT_TRUE(query::outbox_create(connection(), 2, std::nullopt, own_, group_, Bytes{2}, 51, 2));
  // The message and time are new, but sequence 2 is already used between these two addresses, so
  // the entry is refused.
  EXPECT_EQ(quietly([&] { return query::outbox_create(connection(), 2, std::nullopt, own_, group_, Bytes{3}, 52, 2); }),
            Result<void>(fail(SdkErrorKind::StorageConstraint)));
  // The CASE is needed because SQLite's hex() returns an empty string for NULL, which would look
  // the same as an empty reference. It lets the second row show that the column really is NULL.
  EXPECT_EQ(query_text(connection(),
                       "SELECT group_concat(event || ':' || CASE WHEN reference IS NULL THEN 'NULL' ELSE hex(reference) END || ':' || hex(message) || ':' "
                       "|| sequence, ' ') FROM (SELECT * FROM outbox ORDER BY id);"),
            "2:ABCD:01:1 2:NULL:02:2");
}

TEST_F(MessagingQueries, OutboxDeleteRemovesOnlyTheAnsweredRow) {
  ASSERT_TRUE(query::outbox_create(connection(), 2, std::nullopt, own_, group_, Bytes{1}, 50, 1));
  // This row and the two after it each differ from the first in one part of the key: the sequence,
  // the sender, then the receiver. A delete that ignored any of the three would remove too much.
  ASSERT_TRUE(query::outbox_create(connection(), 2, std::nullopt, own_, group_, Bytes{2}, 51, 2));
  ASSERT_TRUE(query::outbox_create(connection(), 2, std::nullopt, peer_, group_, Bytes{3}, 52, 1));
  ASSERT_TRUE(query::outbox_create(connection(), 2, std::nullopt, own_, peer_, Bytes{4}, 53, 1));
  // Each row has its own message byte, so the joined hex text shows exactly which rows are left.
  const std::string rows = "SELECT group_concat(hex(message), ' ') FROM (SELECT * FROM outbox ORDER BY id);";
  ASSERT_TRUE(query::outbox_delete(connection(), own_, group_, 1));
  EXPECT_EQ(query_text(connection(), rows), "02 03 04");
  // Already answered, or never stored (an unknown address included): nothing changes.
  ASSERT_TRUE(query::outbox_delete(connection(), own_, group_, 1));
  ASSERT_TRUE(query::outbox_delete(connection(), Bytes(33, 0x09), group_, 2));
  EXPECT_EQ(query_text(connection(), rows), "02 03 04");
}

TEST_F(MessagingQueries, SubscriptionDeleteRemovesEveryRowOfTheInboxOnly) {
  ASSERT_TRUE(query::subscription_create(connection(), own_, peer_, 1));
  ASSERT_TRUE(query::subscription_create(connection(), own_, group_, 2));
  // Here `own_` is the second address and not the inbox. The row must survive the delete, which
  // shows that only the inbox column is compared.
  ASSERT_TRUE(query::subscription_create(connection(), peer_, own_, 3));
  ASSERT_TRUE(query::subscription_delete(connection(), own_));
  // Both inbox rows of `own_`, offsets 1 and 2, are gone after one call, and offset 3 remains.
  EXPECT_EQ(query_text(connection(), "SELECT group_concat(offset, ' ') FROM subscriptions;"), "3");
  ASSERT_TRUE(query::subscription_delete(connection(), Bytes(33, 0x09)));
  EXPECT_EQ(query_text(connection(), "SELECT count(*) FROM subscriptions;"), "1");
}

TEST_F(MessagingQueries, SubscriptionsComeBackOncePerMatchingToken) {
  const auto key_a = keypair::SigningKeyPair::generate();
  const auto key_b = keypair::SigningKeyPair::generate();
  // Both keys are stored without any role, so the listing cannot depend on role bits. Storing them
  // also interns their public keys, which the subscriptions refer to.
  ASSERT_TRUE(query::keypair_signing_create(connection(), key_a, 0, 0));
  ASSERT_TRUE(query::keypair_signing_create(connection(), key_b, 0, 0));
  const Bytes inbox_a = own_;
  const Bytes inbox_b = peer_;
  ASSERT_TRUE(query::subscription_create(connection(), inbox_a, key_a.public_key, 100));
  ASSERT_TRUE(query::subscription_create(connection(), inbox_b, key_b.public_key, 200));
  // A subscription whose key pair is not stored cannot be resumed and is not listed.
  ASSERT_TRUE(query::subscription_create(connection(), group_, own_, 300));
  // A different offset does not make a new subscription; the pair of inbox and key must be unique.
  EXPECT_EQ(quietly([&] { return query::subscription_create(connection(), inbox_a, key_a.public_key, 101); }),
            Result<void>(fail(SdkErrorKind::StorageConstraint)));

  // The inbox fills two address arguments of insert_token, so the tokens below differ only in
  // kind, inbox, key and token byte.
  const auto add_token = [&](std::int64_t kind, const Bytes& inbox, const Bytes& key, std::uint8_t token) {
    insert_token(connection(), kind, key, inbox, inbox, Bytes{token});
  };
  // Two tokens for the same inbox and key, so this subscription must be listed twice, once with
  // each token.
  add_token(3, inbox_b, key_b.public_key, 0xB1);
  add_token(3, inbox_b, key_b.public_key, 0xB2);
  add_token(2, inbox_a, key_a.public_key, 0xA9);  // a send token is not a subscription token
  add_token(3, inbox_a, key_b.public_key, 0xC1);  // for another key

  auto listed = query::subscription_list(connection());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> rows;
  // Packs each row into one text: first byte of the inbox address, key letter, offset and token.
  // For example, 2b200:177 is inbox 0x02, key b, offset 200 and token 0xB1. A key that is neither
  // a nor b would show as "?".
  for (const auto& row : *listed) {
    auto decoded = keypair::decode_stored_keypair(row.keypair);
    ASSERT_TRUE(decoded);
    const char* key = decoded->first == key_a.public_key ? "a" : decoded->first == key_b.public_key ? "b" : "?";
    rows.push_back(std::to_string(row.inbox_address[0]) + key + std::to_string(row.offset) +
                   (row.token ? ":" + std::to_string((*row.token)[0]) : ":none"));
  }
  // Sorted so that the comparison does not depend on the order of the listing.
  std::sort(rows.begin(), rows.end());
  // Inbox 1 is listed with no token, because its two tokens have the wrong kind or the wrong key.
  // The `group_` subscription would start with 3 and must be absent.
  EXPECT_EQ(rows, (std::vector<std::string>{"1a100:none", "2b200:177", "2b200:178"}));
}

TEST_F(MessagingQueries, GroupQueriesFindTheConnectionGroupAndTheOwnMember) {
  const auto own_key = keypair::SigningKeyPair::generate();
  // Storing the key pair also interns its public key, which add_member below relies on to find the
  // member's address id.
  ASSERT_TRUE(query::keypair_signing_create(connection(), own_key, 64, 0));
  const Bytes other_group(33, 0x04);
  ASSERT_TRUE(query::address_create(connection(), other_group));
  // The two literals are the bytes of `group_` and `other_group`. The groups get purposes 1 and 2
  // and the same members, so the purpose alone explains any difference between them.
  ASSERT_TRUE(statement::execute(connection(),
      "INSERT INTO groups (address, purpose) VALUES "
      "((SELECT id FROM addresses WHERE address = x'030303030303030303030303030303030303030303030303030303030303030303'), 1), "
          "((SELECT id FROM addresses WHERE address = x'040404040404040404040404040404040404040404040404040404040404040404'), 2);"));
  // Looks up both ids inside the insert, so the group row and the member address must already
  // exist.
  const auto add_member = [&](const Bytes& group, const Bytes& member) {
    auto insert = statement::prepare(connection(),
                                     "INSERT INTO members (group_id, member_address) VALUES ("
                                     "(SELECT groups.id FROM groups JOIN addresses ON addresses.id = groups.address "
                                     "WHERE addresses.address = ?1), (SELECT id FROM addresses WHERE address = ?2));");
    ASSERT_TRUE(statement::bind_blob(*insert, 1, group));
    ASSERT_TRUE(statement::bind_blob(*insert, 2, member));
    ASSERT_TRUE(statement::step(*insert));
  };
  // The peer joined first, so a query that ignored the key pair join would find it.
  add_member(group_, peer_);
  add_member(group_, own_key.public_key);
  add_member(other_group, peer_);
  add_member(other_group, own_key.public_key);

  using Address = Result<std::optional<Bytes>>;
  // The peer belongs to both groups, and only the one with purpose 1 is returned.
  EXPECT_EQ(query::group_by_member_and_purpose(connection(), peer_), Address(group_));
  EXPECT_EQ(query::group_by_member_and_purpose(connection(), own_), Address(std::nullopt));
  // The own member is the one whose address has a stored key pair, so the peer is passed over
  // although it was added first.
  EXPECT_EQ(query::group_member_by_group_and_purpose(connection(), group_), Address(own_key.public_key));
  // The same group gives nothing here but a member on the next line, because only this query
  // checks the purpose.
  EXPECT_EQ(query::group_member_by_group_and_purpose(connection(), other_group), Address(std::nullopt));
  EXPECT_EQ(query::group_member_by_group(connection(), other_group), Address(own_key.public_key));
  EXPECT_EQ(query::group_member_by_group(connection(), peer_), Address(std::nullopt));
}

TEST_F(MessagingQueries, GroupAndMemberWritersInternAndRefuseRepeats) {
  const auto own_key = keypair::SigningKeyPair::generate();
  ASSERT_TRUE(query::keypair_signing_create(connection(), own_key, 128, 0));
  const Bytes group(33, 0x07);
  // The group address was not interned in advance, so group_create has to do it.
  ASSERT_TRUE(query::group_create(connection(), group));
  ASSERT_TRUE(query::member_create(connection(), group, own_key.public_key));
  ASSERT_TRUE(query::member_create(connection(), group, peer_));  // interned by the writer

  using Address = Result<std::optional<Bytes>>;
  // Both lookups filter by purpose, so they also show that group_create writes the purpose they
  // search for.
  EXPECT_EQ(query::group_member_by_group_and_purpose(connection(), group), Address(own_key.public_key));
  EXPECT_EQ(query::group_by_member_and_purpose(connection(), peer_), Address(group));

  // Checks the kind of error as well as the failure, so a repeat that failed for another reason
  // would not pass as refused.
  const auto refused = [](const Result<void>& result) {
    return !result && result.error() == SdkErrorKind::StorageConstraint;
  };
  EXPECT_TRUE(refused(query::group_create(connection(), group)));
  EXPECT_TRUE(refused(query::member_create(connection(), group, peer_)));
  // A member of a group that is not stored has no group id to point at.
  EXPECT_TRUE(refused(query::member_create(connection(), Bytes(33, 0x08), peer_)));
}

}  // namespace
