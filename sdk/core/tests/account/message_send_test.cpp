// Message send on a configured account against the devnet relay: numbering per pair, the
// outbox row under the group's address, what the peer decrypts, and the failures that leave
// the store as it was.

#include <boost/asio/thread_pool.hpp>

#include <optional>

#include "../hashgraph/operation_builder.hpp"
#include "account/message_send.hpp"
#include "crypto/primitives.hpp"
#include "devnet_fixture.hpp"
#include "e2e/e2e.hpp"
#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "message/signing.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"

namespace vumo::core::account::testing {
namespace {

using keypair::SigningKeyPair;

// Sends messages from a configured account through the devnet relay and checks the outcome in the
// sender's store, on the relay and in a second store that plays the peer. start() creates the
// group in the sender's store and joins the peer's store to it, so it has to run before send(),
// metrics() or outbox_count(). send() blocks until the completion fires, so the store can be read
// right after it. Tests that inspect outbox rows make the relay withhold its acknowledgements
// first, because an acknowledged row is deleted.
message::Content chat(std::uint8_t id, std::string text) {
  message::Chat made;
  made.header = message::Header{Bytes(message::kContentIdSize, id), 1000};
  made.message = std::move(text);
  return made;
}

// One outbox row with its address already resolved: the table holds only an address id, and `to`
// is the address behind it.
struct OutboxRow {
  Bytes to;
  std::int64_t event = 0;
  Bytes reference;
  Bytes message;
  std::int64_t sequence = 0;
};

// Rows come back in insertion order, which the tests rely on to match them with their sends. A
// failed read is reported as a test failure and gives an empty vector, so check the size before
// indexing.
std::vector<OutboxRow> outbox_rows(storage::Connection& connection) {
  auto rows = storage::Transaction::run(connection, [](storage::Connection& held) -> Result<std::vector<OutboxRow>> {
    // The join is an inner one: an outbox row whose to_address matches no address would be missing
    // from the result instead of raising an error.
    auto statement = storage::statement::prepare(
        held, "SELECT a.address, event, reference, message, sequence FROM outbox JOIN addresses a ON "
              "a.id = outbox.to_address ORDER BY outbox.id;");
    if (!statement) return fail(statement.error());
    std::vector<OutboxRow> out;
    for (;;) {
      // Two layers to tell apart: an empty result is a storage error, while a result holding false
      // means that there are no more rows.
      auto row = storage::statement::step_row(*statement);
      if (!row) return fail(row.error());
      if (!*row) return out;
      OutboxRow read;
      // The first value() unwraps the read and the second the optional column, so a NULL cannot
      // pass as an empty value here.
      read.to = storage::statement::column_blob_optional(*statement, 0).value().value();
      read.event = storage::statement::column_integer_optional(*statement, 1).value().value();
      read.reference = storage::statement::column_blob_optional(*statement, 2).value().value();
      read.message = storage::statement::column_blob_optional(*statement, 3).value().value();
      read.sequence = storage::statement::column_integer_optional(*statement, 4).value().value();
      out.push_back(std::move(read));
    }
  });
  EXPECT_TRUE(rows.has_value());
  return rows.value_or(std::vector<OutboxRow>{});
}

// The peer has no account, only a store and direct calls into the e2e layer. What it decrypts is
// thus checked without the account's own receiving code.
class MessageSend : public DevnetFixture {
 protected:
  void SetUp() override {
    DevnetFixture::SetUp();
    auto opened = storage::Connection::open(store_path("peer.db"), store_key);
    ASSERT_TRUE(opened.has_value());
    peer_store_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The account goes before the base fixture is torn down. The peer's store is closed only if it
    // was opened, since a failed assertion in SetUp leaves the optional empty.
    account_.reset();
    if (peer_store_) storage::Connection::close(std::move(*peer_store_));
    DevnetFixture::TearDown();
  }

  // The account with a connection group of its own member and the peer, whom the peer's
  // store has joined from the welcome.
  void start(std::shared_ptr<const AccountCallbacks> callbacks) {
    account_ = std::make_unique<Account>();
    ASSERT_TRUE(configure(*account_, "own.db", std::move(callbacks)).has_value());
    // This is the account's own connection, so the queries of the tests see the database that the
    // sends write to.
    store_ = account_->storage()->load();
    // The key package has to be made in the peer's store, and before the group: its private part
    // stays there, and the welcome can be opened only with it.
    auto package = storage::Transaction::run(*peer_store_, [&](storage::Connection& held) {
      return crypto::e2e::mls_key_package_create(held, peer_);
    });
    ASSERT_TRUE(package.has_value()) << package.error().name();
    auto created = storage::Transaction::run(*store_, [&](storage::Connection& held) -> Result<crypto::e2e::GroupCreated> {
      if (auto made = storage::query::keypair_signing_create(held, own_, 128, 1); !made) return fail(made.error());
      // The group is recorded twice in one transaction, as MLS state here and as group and member
      // rows below. The member rows tie the peer's address to the group, which a send addressed to
      // the peer depends on.
      auto group = crypto::e2e::mls_group_create_with_members(held, group_, own_, package->key_package);
      if (!group) return fail(group.error());
      if (auto made = storage::query::group_create(held, group_); !made) return fail(made.error());
      if (auto made = storage::query::member_create(held, group_, own_.public_key); !made) return fail(made.error());
      if (auto made = storage::query::member_create(held, group_, peer_.public_key); !made) return fail(made.error());
      return group;
    });
    ASSERT_TRUE(created.has_value()) << created.error().name();
    // Without this join the peer's store has no state for the group and opened_by_peer() could
    // decrypt nothing.
    auto joined = storage::Transaction::run(*peer_store_, [&](storage::Connection& held) {
      return crypto::e2e::mls_group_create_from_welcome(held, created->welcome);
    });
    ASSERT_TRUE(joined.has_value()) << joined.error().name();
    // The first connect's pass over stored work resends whatever is in the outbox; sending
    // only after it has run keeps the relay's count to one copy per message.
    ASSERT_TRUE(seen_.wait([&] { return seen_.connects > 0; }));
  }

  // The content is taken by reference because a send can change it: signing appends payloads to
  // the caller's object. Waiting here also keeps that object alive until the send has completed.
  Result<void> send(Bytes recipient, message::Content& content) {
    auto [completion, receiver] = deliver_result<void>();
    Account::message_send(account_->parts(), std::move(recipient), content, std::move(completion));
    return receiver.wait();
  }

  // The envelope as the peer decrypts it.
  message::proto::Message opened_by_peer(const Bytes& ciphertext) {
    // Decrypting advances the peer's MLS state, hence the transaction. MLS message keys are for
    // single use, so open each ciphertext once per test.
    auto plaintext = storage::Transaction::run(*peer_store_, [&](storage::Connection& held) {
      return crypto::e2e::mls_group_decrypt(held, group_, ciphertext);
    });
    EXPECT_TRUE(plaintext.has_value());
    if (!plaintext) return {};
    // The sender is the member's own key as MLS authenticated it, not the group's address under
    // which the row is stored.
    EXPECT_EQ(plaintext->sender_address, own_.public_key);
    auto envelope = message::proto::Message::decode(plaintext->plaintext);
    EXPECT_TRUE(envelope.has_value());
    return envelope.value_or(message::proto::Message{});
  }

  std::int64_t outbox_count() { return count(*store_, "SELECT count(*) FROM outbox;"); }
  // Gives the sent and received counters as "tx/rx", so "2/0" after two sends and nothing
  // received. A failed read and a missing row both give "none". The pair is own_ and group_, even
  // for messages addressed to the peer.
  std::string metrics() {
    auto read = storage::Transaction::run(*store_, [&](storage::Connection& held) {
      return storage::query::metrics_sequences(held, own_.public_key, group_);
    });
    if (!read || !*read) return "none";
    return std::to_string((*read)->sequence_tx) + "/" + std::to_string((*read)->sequence_rx);
  }

  SigningKeyPair own_ = SigningKeyPair::generate();
  SigningKeyPair peer_ = SigningKeyPair::generate();
  // Only the public half is kept: the group needs an address here, not a signing key.
  Bytes group_ = SigningKeyPair::generate().public_key;
  std::optional<storage::Connection> peer_store_;
  // Declared before the account, whose callbacks write into it until the account is gone.
  Seen seen_;
  std::unique_ptr<Account> account_;
  std::shared_ptr<storage::Connection> store_;
};

TEST_F(MessageSend, MessagesAreNumberedPerPairAndStoredUnderTheGroupForThePeer) {
  // Set before the first send, so that both rows are still in the outbox when they are read below.
  relay_->set_withhold_acknowledgements(true);
  start(seen_.callbacks());
  auto first = chat(1, "first");
  auto second = chat(2, "second");
  // Once through a member of the group, once through the group's own address.
  ASSERT_TRUE(send(peer_.public_key, first).has_value());
  EXPECT_EQ(metrics(), "1/0");
  ASSERT_TRUE(send(group_, second).has_value());
  // The second send names the group instead of the member and still continues the same count.
  // Numbering by the given recipient would have left this at "1/0".
  EXPECT_EQ(metrics(), "2/0");

  const auto rows = outbox_rows(*store_);
  ASSERT_EQ(rows.size(), 2u);
  const std::string texts[] = {"first", "second"};
  // Index 0 has to be sequence 1, a reference filled with byte 1 and the text "first"; index 1 has
  // to be sequence 2, byte 2 and "second".
  for (std::size_t index = 0; index < rows.size(); ++index) {
    EXPECT_EQ(rows[index].to, group_);
    EXPECT_EQ(rows[index].event, 2);
    EXPECT_EQ(rows[index].sequence, static_cast<std::int64_t>(index + 1));
    EXPECT_EQ(rows[index].reference, Bytes(message::kContentIdSize, static_cast<std::uint8_t>(index + 1)));
    const auto envelope = opened_by_peer(rows[index].message);
    EXPECT_EQ(envelope.content_type, 1);
    EXPECT_TRUE(envelope.authorization.empty());
    auto content = message::decode_content(message::kind_code_of(message::ContentKind::Chat), envelope.content);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->get_if<message::Chat>()->message, texts[index]);
  }
  // Polled, because the relay may store a message after the send has returned. The count of
  // exactly two also shows that nothing was sent twice.
  EXPECT_TRUE(eventually([&] { return relay_->stored_message_count() == 2; }));
}

TEST_F(MessageSend, TheRelaysAnswerFindsTheRowOfAMessageSentThroughAMember) {
  start(seen_.callbacks());
  auto content = chat(9, "hello");
  ASSERT_TRUE(send(peer_.public_key, content).has_value());
  ASSERT_TRUE(seen_.wait([&] { return !seen_.acknowledged.empty(); }));
  EXPECT_EQ(seen_.read([&] { return seen_.acknowledged.front(); }), Bytes(message::kContentIdSize, 9));
  // The row lies under the group's address although the send named the member, so an
  // acknowledgement looked up by the member's address would leave it behind. Polled, as the
  // deletion may follow the callback.
  EXPECT_TRUE(eventually([&] { return outbox_count() == 0; }));
}

TEST_F(MessageSend, AFailedSendLeavesMetricsAndOutboxAsTheyWere) {
  relay_->set_withhold_acknowledgements(true);
  start(seen_.callbacks());
  // One good message sets the baseline of "1/0" and one row, so a failure that removes a row shows
  // up as well as one that adds a row.
  auto sent = chat(1, "kept");
  ASSERT_TRUE(send(group_, sent).has_value());

  const auto owner = SigningKeyPair::generate();  // its key is not stored
  namespace hgt = hashgraph::testing;
  hgt::OperationFields fields;
  fields.timestamp = 100;
  fields.actions = {hgt::grant_embedded(owner.public_key, hashgraph::kRoleInvocation)};
  // The empty signer list yields an operation without signatures; the owner is named as its signer
  // only in the OperationToSign below.
  auto operation = hashgraph::Operation::decode(owner.public_key,
                                                hgt::sign_operation(owner.public_key, hgt::build_operation(fields), {}));
  ASSERT_TRUE(operation.has_value());
  message::SigningResponse unsigned_response;
  unsigned_response.header.id = Bytes(message::kContentIdSize, 3);
  unsigned_response.operations = {
      message::OperationToSign{message::DocumentOperation{owner.public_key, *operation}, {owner.public_key}}};
  message::Chat headerless;
  headerless.message = "no header";

  struct Case {
    std::string name;
    Bytes recipient;
    message::Content content;
    SdkErrorKind error;
  };
  std::vector<Case> cases;
  cases.push_back({"recipient in no group", SigningKeyPair::generate().public_key, chat(2, "lost"),
                   SdkErrorKind::KeyPairNotFound});
  cases.push_back({"content without its header", group_, headerless, SdkErrorKind::MessageHeaderMissing});
  cases.push_back({"signer without a stored key", group_, unsigned_response, SdkErrorKind::KeyPairNotFound});
  // The bindings are references, so each send works on the content inside `cases`, which the check
  // after the loop reads again.
  for (auto& [name, recipient, content, error] : cases) {
    auto result = send(recipient, content);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), error) << name;
    // A number used up by a failed send would show as "2/0" and leave a gap in the sequence.
    EXPECT_EQ(metrics(), "1/0") << name;
    EXPECT_EQ(outbox_count(), 1) << name;
  }
  // Case 2 is the signing response: a signing that fails must not leave payloads in the caller's
  // content.
  EXPECT_TRUE(cases[2].content.get_if<message::SigningResponse>()->payloads.empty());
}

TEST_F(MessageSend, ASigningResponseGoesOutSignedWithTheStoredKeys) {
  relay_->set_withhold_acknowledgements(true);
  start(seen_.callbacks());
  const auto owner = SigningKeyPair::generate();
  // The stored key is what sets this apart from the failing signer case above.
  ASSERT_TRUE(storage::Transaction::run(*store_, [&](storage::Connection& held) {
    return storage::query::keypair_signing_create(held, owner, 1, 1);
  }));
  namespace hgt = hashgraph::testing;
  hgt::OperationFields fields;
  fields.timestamp = 100;
  fields.actions = {hgt::grant_embedded(owner.public_key, hashgraph::kRoleInvocation)};
  auto operation = hashgraph::Operation::decode(owner.public_key,
                                                hgt::sign_operation(owner.public_key, hgt::build_operation(fields), {}));
  ASSERT_TRUE(operation.has_value());
  // Makes sure that the one signature found later was added by the send.
  ASSERT_TRUE(operation->signatures.empty());
  message::SigningResponse response;
  response.header.id = Bytes(message::kContentIdSize, 4);
  response.operations = {
      message::OperationToSign{message::DocumentOperation{owner.public_key, *operation}, {owner.public_key}}};
  // `content` holds a copy, so the signed payloads have to be read from it; `response` stays as
  // built.
  message::Content content(response);

  ASSERT_TRUE(send(group_, content).has_value());
  // The caller's content comes back with the signed operation appended.
  const auto& payloads = content.get_if<message::SigningResponse>()->payloads;
  ASSERT_EQ(payloads.size(), 1u);
  auto signed_back = message::signed_operations(*content.get_if<message::SigningResponse>());
  ASSERT_TRUE(signed_back.has_value());
  ASSERT_EQ(signed_back->front().operation.signatures.size(), 1u);
  EXPECT_EQ(signed_back->front().operation.signatures.front().signer, owner.public_key);
  // And so does what the peer reads.
  const auto envelope = opened_by_peer(outbox_rows(*store_).front().message);
  auto received = message::decode_content(message::kind_code_of(message::ContentKind::SigningResponse), envelope.content);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->get_if<message::SigningResponse>()->payloads, payloads);
}

TEST_F(MessageSend, AVerificationRequestThatRequiresIntegrityCarriesOneAttestation) {
  relay_->set_withhold_acknowledgements(true);
  std::vector<std::array<std::uint8_t, 32>> asked;
  // Set before start(), which takes the callbacks from seen_. The provider records each digest it
  // is asked about and answers with a fixed attestation that is easy to recognise in the envelope.
  seen_.integrity = std::make_shared<const transport::rpc::IntegrityProvider>(
      [&](const std::array<std::uint8_t, 32>& digest) -> Result<transport::rpc::Attestation> {
        asked.push_back(digest);
        return transport::rpc::Attestation{transport::rpc::AttestationKind::PlayIntegrity, Bytes(33, 0x0a),
                                           Bytes{'t', 'o', 'k'}};
      });
  start(seen_.callbacks());
  // The requests differ in their id and the flag only, so row 0 is the attested one and row 1 the
  // plain one.
  for (const bool require : {true, false}) {
    message::CredentialVerificationRequest request;
    request.header.id = Bytes(message::kContentIdSize, require ? 5 : 6);
    request.credential_type = {"EmailCredential"};
    request.require_integrity = require;
    message::Content content(request);
    ASSERT_TRUE(send(group_, content).has_value());
  }
  const auto rows = outbox_rows(*store_);
  ASSERT_EQ(rows.size(), 2u);
  const auto attested = opened_by_peer(rows[0].message);
  EXPECT_EQ(attested.content_type, 8);
  ASSERT_EQ(attested.authorization.size(), 1u);
  EXPECT_EQ(attested.authorization[0].kind, message::proto::Authorization::Kind::PlayIntegrity);
  EXPECT_EQ(attested.authorization[0].application_address, Bytes(33, 0x0a));
  EXPECT_EQ(attested.authorization[0].credential, (Bytes{'t', 'o', 'k'}));
  ASSERT_EQ(asked.size(), 1u);
  // The digest covers the encoded content alone, not the envelope, which could not contain an
  // attestation over itself. One entry for two sends shows that the provider is not asked when
  // integrity is not required.
  EXPECT_EQ(asked[0], crypto::sha3_256(attested.content));
  EXPECT_TRUE(opened_by_peer(rows[1].message).authorization.empty());
}

TEST_F(MessageSend, WithoutARelayClientTheSendIsNotConfiguredAndItsRowStays) {
  start(seen_.callbacks());
  boost::asio::thread_pool runtime(1);
  // A copy of the parts: replacing its slots leaves the account with its own client and store. The
  // send() helper would use the account's parts, hence the direct calls below.
  AccountParts parts = account_->parts();
  parts.runtime = runtime.get_executor();
  parts.websocket = make_slot<transport::websocket::Websocket>();
  auto content = chat(7, "waits for the next connect");
  auto [completion, receiver] = deliver_result<void>();
  Account::message_send(parts, group_, content, std::move(completion));
  auto result = receiver.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SdkErrorKind::AccountNotConfigured);
  // The row and its number are committed although the send reports an error, so this error does
  // not mean that the message is gone.
  EXPECT_EQ(outbox_count(), 1);
  EXPECT_EQ(metrics(), "1/0");

  // Without a store nothing is started at all.
  parts.storage = make_slot<storage::Connection>();
  auto [no_store, no_store_receiver] = deliver_result<void>();
  Account::message_send(parts, group_, content, std::move(no_store));
  EXPECT_EQ(no_store_receiver.wait().error(), SdkErrorKind::AccountNotConfigured);
  // Waits for the work on the pool to end while the content and parts it may use still exist.
  runtime.join();
}

}  // namespace
}  // namespace vumo::core::account::testing
