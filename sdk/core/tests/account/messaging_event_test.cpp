// The messaging event handler on a real store: which callback each kind of event reaches
// with which record, what is dropped and logged, integrity entries, and responses that a
// persisted task takes over.

#include <openssl/evp.h>

#include <algorithm>

#include "../hashgraph/operation_builder.hpp"
#include "account/tasks.hpp"
#include "inbox_test_support.hpp"
#include "storage/task.hpp"

namespace inbox_test {
namespace {

using storage::InboxEventKind;
using storage::InboxMessage;
using Authorization = message::proto::Authorization;

// Feeds hand-built inbox events straight into the messaging event handler and checks what comes
// out: the records that reach recorder_, the warnings in a LogCapture and the status of stored
// tasks. Relay tables are built with FlatBuffers and decrypted messages as protobuf envelopes,
// some of them damaged on purpose. The recorder is shared by all events of a test, so its counts
// are cumulative, while a LogCapture covers only its own scope and must exist before the event is
// handled. Work that the handler posts runs only once context_ is run.
const std::string kTableError = "messaging event error: " + SdkError(SdkErrorKind::WebsocketProtocolEncodingInvalid).text();
// Expected both for an event whose own address is short and for an integrity entry with a short
// application address.
const std::string kShortAddress = "messaging event error: " + SdkError(SdkErrorKind::KeyPairPublicKeyInvalidLength).text();

// Goes to OpenSSL directly, so that the expected hash does not come from the code under test.
Bytes sha3_256(const Bytes& data) {
  Bytes digest(32);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha3_256(), nullptr), 1);
  return digest;
}

Bytes commit_body(const Bytes& commit) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(vumo::relay::CreateCommitBody(builder, builder.CreateVector(commit)));
  return finished(builder);
}

// FlatBuffers does not allow a vector to be created while a table is being built, so all three
// offsets are made before the table.
Bytes welcome_body(const Bytes& welcome, const Bytes& send, const Bytes& subscription) {
  flatbuffers::FlatBufferBuilder builder;
  auto welcome_offset = builder.CreateVector(welcome);
  auto send_offset = builder.CreateVector(send);
  auto subscription_offset = builder.CreateVector(subscription);
  builder.Finish(vumo::relay::CreateWelcomeBody(builder, welcome_offset, send_offset, subscription_offset));
  return finished(builder);
}

// `bytes` with the length prefix of the vector whose contents are `contents` made to run
// past the end of the buffer.
Bytes overrun_vector(Bytes bytes, const Bytes& contents) {
  // A FlatBuffers vector has its 4-byte little-endian length right before its elements. Setting
  // the two low bytes to 0xff turns a length of 8 (08 00 00 00) into 65535 (ff ff 00 00). The
  // first match is the one patched, so `contents` must not occur earlier in the buffer.
  auto at = std::search(bytes.begin(), bytes.end(), contents.begin(), contents.end());
  EXPECT_NE(at, bytes.end());
  const auto prefix = static_cast<std::size_t>(at - bytes.begin()) - 4;
  bytes[prefix] = 0xff;
  bytes[prefix + 1] = 0xff;
  return bytes;
}

class MessagingEvent : public AccountInbox {
 protected:
  // Every event goes from the peer to the own address with a fixed timestamp, so a test spells out
  // only what it varies.
  InboxMessage inbox_message(InboxEventKind kind, Bytes message, std::int64_t sequence = 7) {
    return InboxMessage{kind, peer_.public_key, own_.public_key, std::move(message), 1'700'000'123, sequence};
  }
  // The handler is called directly on the test's thread, so callbacks and log lines can be checked
  // as soon as this returns.
  void handle(const InboxMessage& message) { account::handle_messaging_event(parts_, message); }
  void handle_envelope(const Bytes& envelope) { handle(inbox_message(InboxEventKind::DecryptedMessage, envelope)); }
};

TEST_F(MessagingEvent, RelayTablesReachTheirCallbacksWithTheirFields) {
  LogCapture log;
  // Each event has its own sequence, 3 to 6, so the recorded strings show both the order and which
  // event reached which callback.
  handle(inbox_message(InboxEventKind::Commit, commit_body({0xc0, 0x01}), 3));
  handle(inbox_message(InboxEventKind::KeyPackage, key_package_body({0x6b}, {0x53}), 4));
  handle(inbox_message(InboxEventKind::KeyPackage, key_package_body({0x6c}, {0x54}, Bytes{0x50}), 5));
  handle(inbox_message(InboxEventKind::Welcome, welcome_body({0x77}, {0x53}, {0x5b}), 6));
  EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"commit:3", "key package:4", "key package:5", "welcome:6"}));
  EXPECT_TRUE(log.messages_at(log::Level::Warn).empty());

  const auto& commit = recorder_.commits.at(0);
  EXPECT_EQ(commit.sender, peer_.public_key);
  EXPECT_EQ(commit.recipient, own_.public_key);
  EXPECT_EQ(commit.commit, (Bytes{0xc0, 0x01}));
  EXPECT_EQ(commit.timestamp, 1'700'000'123);
  const auto& without_push = recorder_.key_packages.at(0);
  EXPECT_EQ(without_push.package, Bytes{0x6b});
  EXPECT_EQ(without_push.send, Bytes{0x53});
  EXPECT_EQ(without_push.recipient, std::optional<Bytes>(own_.public_key));
  // An absent push field has to stay nullopt and not turn into empty bytes; the second key
  // package, built with 0x50, shows the other case.
  EXPECT_EQ(without_push.push, std::nullopt);
  EXPECT_EQ(recorder_.key_packages.at(1).push, std::optional<Bytes>(Bytes{0x50}));
  const auto& welcome = recorder_.welcomes.at(0);
  EXPECT_EQ(welcome.welcome, Bytes{0x77});
  EXPECT_EQ(welcome.subscription, Bytes{0x5b});
  EXPECT_EQ(welcome.sequence, 6u);
}

TEST_F(MessagingEvent, MalformedOrIncompleteRelayTablesAreDropped) {
  struct Case {
    std::string name;
    InboxEventKind kind;
    Bytes bytes;
    // Separates two kinds of drop: bytes that are no valid table are logged, while a valid table
    // without a needed field, or a kind that has no callback, is dropped silently.
    bool logged;
  };
  // Eight equal bytes that stand out from the rest of the table, so overrun_vector() finds the
  // right vector.
  const Bytes send(8, 0xee);
  // The proposal and invalid cases carry a well-formed commit body, so it can only be their kind
  // that stops them.
  const Case cases[] = {
      {"welcome whose unread send field overruns", InboxEventKind::Welcome,
       overrun_vector(welcome_body({0x77}, send, {0x5b}), send), true},
      {"commit of three bytes", InboxEventKind::Commit, Bytes{1, 2, 3}, true},
      {"key package of another table's bytes", InboxEventKind::KeyPackage, Bytes(16, 0xff), true},
      {"key package without send", InboxEventKind::KeyPackage, [] {
         flatbuffers::FlatBufferBuilder builder;
         // The send argument is left out. FlatBuffers accepts a table with an absent field, so
         // this passes as a table and fails only when the field is needed.
         builder.Finish(vumo::relay::CreateKeyPackageBody(builder, builder.CreateVector(Bytes{1})));
         return finished(builder);
       }(), false},
      {"welcome without subscription", InboxEventKind::Welcome, [] {
         flatbuffers::FlatBufferBuilder builder;
         auto welcome = builder.CreateVector(Bytes{1});
         builder.Finish(vumo::relay::CreateWelcomeBody(builder, welcome));
         return finished(builder);
       }(), false},
      {"commit without commit", InboxEventKind::Commit, [] {
         flatbuffers::FlatBufferBuilder builder;
         builder.Finish(vumo::relay::CreateCommitBody(builder));
         return finished(builder);
       }(), false},
      {"proposal", InboxEventKind::Proposal, commit_body({1}), false},
      {"invalid", InboxEventKind::Invalid, commit_body({1}), false},
  };
  for (const auto& [name, kind, bytes, logged] : cases) {
    // A new capture for each case keeps the warning of one from counting for the next.
    LogCapture log;
    handle(inbox_message(kind, bytes));
    EXPECT_TRUE(recorder_.seen().empty()) << name;
    EXPECT_EQ(log.messages_at(log::Level::Warn), logged ? std::vector<std::string>{kTableError} : std::vector<std::string>{})
        << name;
  }
}

TEST_F(MessagingEvent, AMessageReachesOnMessageWithItsContentAndHash) {
  LogCapture log;
  // The same content encoded on its own: the hash delivered with a message covers these bytes and
  // not the envelope around them.
  const auto content = message::proto::Content::encode(chat("hello"));
  handle_envelope(envelope_of(chat("hello")));
  ASSERT_EQ(recorder_.messages.size(), 1u);
  const auto& received = recorder_.messages[0];
  EXPECT_EQ(received.content, message::Content(chat("hello")));
  EXPECT_EQ(received.content_hash, sha3_256(content));
  EXPECT_EQ(received.sender, peer_.public_key);
  EXPECT_EQ(received.recipient, own_.public_key);
  EXPECT_EQ(received.timestamp, 1'700'000'123);
  EXPECT_EQ(received.sequence, 7u);
  EXPECT_EQ(received.attestation, std::nullopt);
  const auto debug = log.messages_at(log::Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "invoked on message callback"), debug.end());
}

TEST_F(MessagingEvent, TheLastWellFormedIntegrityEntryIsDelivered) {
  LogCapture log;
  // One byte short of the 33 that the other entries use, which is enough to have the entry skipped
  // with a warning.
  const Authorization short_address{Bytes(32, 1), Authorization::Kind::PlayIntegrity, {1}};
  const Authorization first{Bytes(33, 2), Authorization::Kind::PlayIntegrity, {2}};
  const Authorization without_attestation{Bytes(33, 3), Authorization::Kind::None, {}};
  const Authorization second{Bytes(33, 4), Authorization::Kind::DeviceCheck, {4}};
  // The order matters. `first` is replaced by `second`, then the short address and the entry of
  // kind None are passed over. Taking the first entry, or simply the last, would give a different
  // result.
  handle_envelope(envelope_of(chat("attested"), {first, second, short_address, without_attestation}));
  ASSERT_EQ(recorder_.messages.size(), 1u);
  EXPECT_EQ(recorder_.messages[0].attestation, std::optional(second));
  // One warning for four entries: the entry without an attestation is skipped without a log line.
  EXPECT_EQ(log.messages_at(log::Level::Warn), std::vector<std::string>{kShortAddress});
}

TEST_F(MessagingEvent, EnvelopesThatDoNotDecodeReachNoCallback) {
  const std::string unknown = "received invalid protobuf content: " + SdkError(SdkErrorKind::MessageContentUnknown).text();
  // The content is a valid chat each time, so the content type alone causes the refusal.
  for (std::int32_t content_type : {0, 15, 16, -1}) {
    LogCapture log;
    message::proto::Message envelope;
    envelope.content_type = content_type;
    envelope.content = message::proto::Content::encode(chat("typed"));
    handle_envelope(envelope.encode());
    EXPECT_EQ(log.messages_at(log::Level::Warn), std::vector<std::string>{unknown}) << content_type;
  }
  {
    LogCapture log;
    // Tag 0x0a announces field 1 with a length, 0x05 promises five bytes, and only one follows.
    handle_envelope(Bytes{0x0a, 0x05, 0x01});  // a field that runs past the end
    const auto warnings = log.messages_at(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind() with position 0 tests for a prefix, so the error text after it is left open.
    EXPECT_EQ(warnings[0].rfind("received invalid protobuf message: ", 0), 0u) << warnings[0];
  }
  {
    LogCapture log;
    message::proto::Message envelope;
    envelope.content_type = message::wire_content_type_of(message::ContentKind::Chat);
    // Tag 0x12 is field 2 with a length of one byte, 'x'. It is well-formed protobuf, so the
    // envelope decodes and the failure comes from the content.
    envelope.content = Bytes{0x12, 0x01, 'x'};  // a chat without header
    handle_envelope(envelope.encode());
    const auto warnings = log.messages_at(log::Level::Warn);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back().rfind("received invalid protobuf content: ", 0), 0u) << warnings.back();
  }
  EXPECT_TRUE(recorder_.seen().empty());
}

TEST_F(MessagingEvent, RemoteTextWithNulOrInvalidUtf8NeverAborts) {
  // The length is given because a plain C string would end at the NUL: 6 bytes, the NUL and 5 more
  // make 12.
  const std::string with_nul("before\0after", 12);
  handle_envelope(envelope_of(chat(with_nul)));
  ASSERT_EQ(recorder_.messages.size(), 1u);
  EXPECT_EQ(recorder_.messages[0].content.get_if<message::Chat>()->message, with_nul);

  // Bytes that are not UTF-8 (a NUL among them) where the chat's text goes.
  LogCapture log;
  // The text is a placeholder of four bytes, overwritten below with four others. The protobuf
  // lengths therefore stay right and only the encoding of the text is wrong.
  Bytes content = message::proto::Content::encode(chat("XXXX"));
  const Bytes marker{'X', 'X', 'X', 'X'};
  auto at = std::search(content.begin(), content.end(), marker.begin(), marker.end());
  ASSERT_NE(at, content.end());
  // 0xff and 0xc0 cannot occur in valid UTF-8 at all.
  const Bytes invalid{0xff, 0xc0, 0x00, 0xed};
  std::copy(invalid.begin(), invalid.end(), at);
  message::proto::Message envelope;
  envelope.content_type = message::wire_content_type_of(message::ContentKind::Chat);
  envelope.content = content;
  handle_envelope(envelope.encode());
  // Refused as content that does not decode; the process goes on.
  EXPECT_EQ(recorder_.messages.size(), 1u);
  EXPECT_EQ(log.messages_at(log::Level::Warn).back(),
            "received invalid protobuf content: " + SdkError(SdkErrorKind::MessageEncodingInvalid).text());
}

TEST_F(MessagingEvent, EventsWithShortAddressesAreDroppedWithAWarning) {
  // The unary plus turns each lambda into a function pointer, which gives both the one type that
  // the list needs. One cuts the sender to 32 bytes, the other empties the recipient.
  for (auto shorten : {+[](InboxMessage& m) { m.sender.resize(32); }, +[](InboxMessage& m) { m.recipient.clear(); }}) {
    LogCapture log;
    auto message = inbox_message(InboxEventKind::KeyPackage, key_package_body({1}, {2}));
    shorten(message);
    handle(message);
    EXPECT_EQ(log.messages_at(log::Level::Warn), std::vector<std::string>{kShortAddress});
  }
  EXPECT_TRUE(recorder_.seen().empty());
}

// Responses that name a request: a task that waits for them takes them over.
class MessagingEventTasks : public MessagingEvent {
 protected:
  // Stores a task in status 1, waiting for a response that names `reference`. The id is read after
  // the insert; if there is none, -1 is returned, which makes a later status query miss instead of
  // hitting another task.
  std::int64_t store_task(std::int64_t type, std::int64_t flags, const Bytes& reference) {
    auto task = storage::Task::create(type);
    task.flags = flags;
    task.status = 1;
    task.reference = reference;
    EXPECT_TRUE(in_transaction([&](Connection& c) { return storage::query::task_create(c, task); }));
    return task.id.value_or(-1);
  }
  std::int64_t status_of(std::int64_t id) { return integer("SELECT status FROM tasks WHERE id = " + std::to_string(id) + ";"); }

  static message::DiscoveryResponse discovery_response(const Bytes& response_to) {
    return discovery_response_to(response_to);
  }
  message::AccountPairingResponse pairing_response(const Bytes& response_to, message::ResponseStatus status) {
    return pairing_response_from(peer_, response_to, status);
  }
};

TEST_F(MessagingEventTasks, ResponsesGoToTheApplicationUnlessATaskTakesThemOver) {
  const Bytes reference(20, 0x71);
  // Without a reference, and with one that no task has.
  handle_envelope(envelope_of(discovery_response({})));
  // A reference that matches no task is no error: the response is delivered like any other, which
  // makes two messages so far.
  handle_envelope(envelope_of(discovery_response(Bytes(20, 0x70))));
  EXPECT_EQ(recorder_.messages.size(), 2u);

  // A discovery task without the automatic flag is completed, and the response still reaches
  // the application: nothing was produced for it.
  const auto discovery = store_task(1, 0, reference);
  handle_envelope(envelope_of(discovery_response(reference)));
  // Status 3 is completed. The count of three below shows that completing a task does not by
  // itself keep the response from the application.
  EXPECT_EQ(status_of(discovery), 3);
  EXPECT_EQ(recorder_.messages.size(), 3u);

  // An accepted pairing yields an identity operation: the task takes the message over.
  LogCapture log;
  const Bytes pairing_reference(20, 0x72);
  // Same steps with a pairing task and flag 1. The message count has to stay at three, since this
  // task keeps the response for itself.
  const auto pairing = store_task(3, 1, pairing_reference);
  handle_envelope(envelope_of(pairing_response(pairing_reference, message::ResponseStatus::Accepted)));
  EXPECT_EQ(status_of(pairing), 3);
  EXPECT_EQ(recorder_.messages.size(), 3u);
  // The operation is handed to identity execute, whose task finds no rpc client here; its
  // failure is only logged.
  EXPECT_TRUE(log.messages_at(log::Level::Warn).empty());
  // The execution was only queued by the handler, which is why no warning exists before this call
  // and exactly one after it.
  context_.run();
  EXPECT_EQ(log.messages_at(log::Level::Warn),
            std::vector<std::string>{"failed to execute operation: " + SdkError(SdkErrorKind::AccountNotConfigured).text()});
}

TEST_F(MessagingEventTasks, AFailingTaskDropsTheResponse) {
  LogCapture log;
  const Bytes reference(20, 0x73);
  const auto pairing = store_task(3, 1, reference);
  handle_envelope(envelope_of(pairing_response(reference, message::ResponseStatus::NotFound)));
  // The refused pairing makes the task's transition fail, so its status remains 1 and the task is
  // not used up by the rejection.
  EXPECT_EQ(status_of(pairing), 1) << "still waiting";
  EXPECT_TRUE(recorder_.messages.empty());
  // Two warnings in this order: the task names the rejection, then the handler reports the failed
  // transition. The response is dropped even though no task completed with it.
  EXPECT_EQ(log.messages_at(log::Level::Warn),
            (std::vector<std::string>{"pairing request rejected",
                                      "storage error loading tasks: " + SdkError(SdkErrorKind::TaskTransitionInvalid).text()}));
}

TEST_F(MessagingEventTasks, ADiscoveryResponseToAnAutomaticTaskIsAnsweredNotDelivered) {
  // Needed before the event: the answer goes out as a message of its own, and the event below is
  // addressed to this group.
  connect_group();
  const Bytes reference(20, 0x74);
  const auto discovery = store_task(1, 1, reference);
  // Built by hand because inbox_message() would set the own address as the recipient instead of
  // the group.
  InboxMessage message{InboxEventKind::DecryptedMessage, peer_.public_key, group_,
                       envelope_of(discovery_response(reference)), 1, 1};
  handle(message);
  EXPECT_EQ(status_of(discovery), 3);
  // The answer leaves a new pairing task waiting for its own response, next to the completed
  // discovery task.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM tasks WHERE type = 3 AND status = 1;"), 1);
  EXPECT_TRUE(recorder_.messages.empty());
}

}  // namespace
}  // namespace inbox_test
