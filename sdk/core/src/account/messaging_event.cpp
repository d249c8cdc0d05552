/*
 * Checks the two addresses of an inbox message and dispatches it by kind. Commit, key package and
 * welcome bodies are verified as flatbuffers tables, and their fields are copied into owned bytes
 * before the callback runs. Encrypted and decrypted messages take a longer path: envelope, then
 * content, then, for a response that names a request, the persisted tasks, and last the
 * application. No state is kept between calls, since storage and callbacks come in with the
 * AccountParts. A step that fails ends the event there, with at most a log line.
 */
#include "account/messaging_event.hpp"

#include <string>
#include <utility>

#include "account/account.hpp"
#include "account/tasks.hpp"
#include "credential/store.hpp"
#include "crypto/primitives.hpp"
#include "hashgraph/verify.hpp"
#include "log/log.hpp"
#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "transport/relay_generated.h"

namespace vumo::core::account {

namespace {

using storage::InboxEventKind;
using storage::InboxMessage;

constexpr std::string_view target = "vumo_sdk::account::account";
// A lower bound and not an exact length: the checks use `<`, so 32 bytes are refused while 33 or
// more pass.
constexpr std::size_t address_size = 33;

void warn(const std::string& text) { log::write(log::Level::Warn, target, text); }

// The error every malformed relay table reports.
void log_table_error() { warn("messaging event error: " + SdkError(SdkErrorKind::WebsocketProtocolEncodingInvalid).text()); }

// Copies the bytes out, so the result does not depend on the message buffer. A field missing from
// the table gives nullopt, but one that is present and empty gives empty Bytes, which the callers
// accept.
std::optional<Bytes> field(const flatbuffers::Vector<std::uint8_t>* vector) {
  if (vector == nullptr) return std::nullopt;
  return Bytes(vector->begin(), vector->end());
}

void handle_commit(const AccountCallbacks& callbacks, const InboxMessage& message) {
  const auto* body = hashgraph::verified_root<vumo::relay::CommitBody>(message.message);
  // The accessors below may run only on a non-null root; a body that fails verification ends here.
  if (body == nullptr) return log_table_error();
  auto commit = field(body->commit());
  // A table that verifies but has no commit is dropped without a log line, unlike one that does
  // not verify.
  if (!commit) return;
  if (callbacks.on_commit) {
    callbacks.on_commit(Commit{message.sender, message.recipient, std::move(*commit), message.timestamp,
                               static_cast<std::uint64_t>(message.sequence)});
  }
}

void handle_key_package(const AccountCallbacks& callbacks, const InboxMessage& message) {
  const auto* body = hashgraph::verified_root<vumo::relay::KeyPackageBody>(message.message);
  if (body == nullptr) return log_table_error();
  auto package = field(body->package());
  auto send = field(body->send());
  // Package and send are both required. The push reference is not: when absent it is handed on as
  // nullopt.
  if (!package || !send) return;
  if (callbacks.on_key_package) {
    callbacks.on_key_package(KeyPackage{message.sender, message.recipient, std::move(*package), std::move(*send),
                                        field(body->push_reference()), message.timestamp,
                                        static_cast<std::uint64_t>(message.sequence)});
  }
}

void handle_welcome(const AccountCallbacks& callbacks, const InboxMessage& message) {
  const auto* body = hashgraph::verified_root<vumo::relay::WelcomeBody>(message.message);
  if (body == nullptr) return log_table_error();
  auto welcome = field(body->welcome());
  auto subscription = field(body->subscription());
  // A welcome without its subscription is dropped as a whole, so the callback never gets one half
  // of the pair.
  if (!welcome || !subscription) return;
  if (callbacks.on_welcome) {
    callbacks.on_welcome(Welcome{message.sender, message.recipient, std::move(*welcome), std::move(*subscription),
                                 message.timestamp, static_cast<std::uint64_t>(message.sequence)});
  }
}

// The last well-formed attestation of the envelope; an entry with a short application
// address is logged and passed over, one without attestation passed over silently.
std::optional<message::proto::Authorization> attestation_of(const message::proto::Message& envelope) {
  std::optional<message::proto::Authorization> kept;
  for (const auto& entry : envelope.authorization) {
    // The length is tested before the kind, so an entry of kind None with a short address is still
    // logged.
    if (entry.application_address.size() < address_size) {
      warn("messaging event error: " + SdkError(SdkErrorKind::KeyPairPublicKeyInvalidLength).text());
      continue;
    }
    if (entry.kind == message::proto::Authorization::Kind::None) continue;
    // Later entries overwrite earlier ones: of a valid A, a short entry, a None entry and a valid
    // B, B is returned.
    kept = entry;
  }
  return kept;
}

// A response that names its request may belong to a persisted task. True when the task took
// the message over (the application is then not told of it), false when it goes on to the
// application, absent when the event is dropped.
std::optional<bool> run_task(const AccountParts& parts, const InboxMessage& message,
                             const message::proto::Message& envelope, const message::Content& content,
                             const Bytes& reference) {
  // Without a loaded storage no task can be looked up, and the event is dropped here without a log
  // line.
  auto connection = parts.storage->load();
  if (!connection) return std::nullopt;
  // The context carries the task's input in and its results out: reply, operation and
  // presentations are read from it once process_task has succeeded.
  TaskContext context{envelope.content, reference, content.kind(), message.recipient, message.sender, content, {}, {}, {}};
  if (auto processed = process_task(*connection, context); !processed) {
    warn("storage error loading tasks: " + processed.error().text());
    return std::nullopt;
  }
  if (context.reply) {
    // The completion ignores its result, so a reply that cannot be sent leaves no trace here and
    // does not change what this function returns.
    Account::message_send(parts, std::move(context.reply->recipient), context.reply->content, [](Result<void>) {});
  }
  if (context.operation) {
    Account::identity_execute(parts, context.operation->operation, log_operation_error);
  }
  for (const auto& presentation : context.presentations) {
    // Runs after the reply and the operation have been started. A presentation that cannot be
    // stored drops the message for the application but does not call those two back.
    if (auto stored = credential::presentation::store(*connection, presentation); !stored) {
      warn("failed to execute operation: " + stored.error().text());
      return std::nullopt;
    }
  }
  // Presentations alone do not count as taking over: a task that yielded only presentations
  // returns false, and the application still gets the message.
  return context.reply.has_value() || context.operation.has_value();
}

// The request a response names, for the two kinds that can complete a task.
std::optional<Bytes> task_reference(const message::Content& content) {
  // Points into `content`, which the caller keeps alive; the reference itself is returned as a
  // copy.
  const message::ResponseHeader* header = nullptr;
  if (const auto* discovery = content.get_if<message::DiscoveryResponse>()) header = &discovery->header;
  if (const auto* pairing = content.get_if<message::AccountPairingResponse>()) header = &pairing->header;
  // An empty response_to counts as naming no request, so such a response goes to the application
  // without storage being touched.
  if (header == nullptr || header->response_to.empty()) return std::nullopt;
  return header->response_to;
}

void handle_envelope(const AccountParts& parts, const InboxMessage& message) {
  auto envelope = message::proto::Message::decode(message.message);
  if (!envelope) return warn("received invalid protobuf message: " + envelope.error().text);
  const auto wire = message::wire_content_type_from_i32_or_unknown(envelope->content_type);
  const auto code = message::content_kind_code_from_wire(wire);
  // Taken over the content bytes as they came in the envelope, not over the decoded form, so the
  // hash handed to the application does not depend on how decoding represents them.
  const auto hash = crypto::sha3_256(envelope->content);
  auto content = message::decode_content(code, envelope->content);
  if (!content) return warn("received invalid protobuf content: " + content.error().text());
  auto attestation = attestation_of(*envelope);

  if (auto reference = task_reference(*content)) {
    auto taken = run_task(parts, message, *envelope, *content, *reference);
    // Absent means dropped and true means taken over, and both end here; only false goes on to the
    // callback.
    if (!taken || *taken) return;
  }

  const auto& callbacks = *parts.callbacks;
  // Both debug lines are written even when no callback is set. With one set, a first line without
  // the second points to a callback that has not returned.
  log::write(log::Level::Debug, target, "invoking on message callback");
  if (callbacks.on_message) {
    // Content and attestation are moved out here, which works only because the task step above
    // took them by const reference and nothing reads them afterwards.
    callbacks.on_message(ReceivedMessage{std::move(attestation), message.sender, message.recipient,
                                         std::move(*content), Bytes(hash.begin(), hash.end()), message.timestamp,
                                         static_cast<std::uint64_t>(message.sequence)});
  }
  log::write(log::Level::Debug, target, "invoked on message callback");
}

}  // namespace

void handle_messaging_event(const AccountParts& parts, const InboxMessage& message) {
  // Tested before the switch, so the handlers can pass sender and recipient on without checking
  // their length again.
  if (message.sender.size() < address_size || message.recipient.size() < address_size) {
    return warn("messaging event error: " + SdkError(SdkErrorKind::KeyPairPublicKeyInvalidLength).text());
  }
  switch (message.kind) {
    case InboxEventKind::Commit: return handle_commit(*parts.callbacks, message);
    case InboxEventKind::KeyPackage: return handle_key_package(*parts.callbacks, message);
    case InboxEventKind::Welcome: return handle_welcome(*parts.callbacks, message);
    // Both kinds hold the same envelope format and share one path.
    case InboxEventKind::EncryptedMessage:
    case InboxEventKind::DecryptedMessage: return handle_envelope(parts, message);
    // These kinds have no callback and are dropped without a log line.
    case InboxEventKind::Proposal:
    case InboxEventKind::Invalid: return;
  }
}

}  // namespace vumo::core::account
