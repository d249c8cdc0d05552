// Received messages, notifications and the group events of connection setup.

#include "content2/records.hpp"

namespace content2 = vumo::interface::content2;
namespace message = vumo::core::message;

namespace {

// The SHA3-256 a message carries of its content.
constexpr std::size_t kContentHashSize = 32;

}  // namespace

extern "C" {

// The id is that of the content inside the message. It is handed out only at its full 20 bytes, as
// the caller learns no length.
VUMO_EXPORT const uint8_t* vumo_message_id(const vumo_message* received) {
  return vumo::interface::fixed_length(received->message.content.id(), message::kContentIdSize);
}

// Addresses are stored raw in the records, and address_key turns them into key handles. The
// address readers in the rest of these functions take the same route.
VUMO_EXPORT vumo_signing_public_key* vumo_message_from_address(const vumo_message* received) {
  return content2::address_key(received->message.sender);
}

VUMO_EXPORT vumo_signing_public_key* vumo_message_to_address(const vumo_message* received) {
  return content2::address_key(received->message.recipient);
}

VUMO_EXPORT vumo_message_content* vumo_message_message_content(const vumo_message* received) {
  return content2::content_handle(received->message.content);
}

// Gives the hash stored with the message; nothing is computed or compared here. A stored value of
// any length other than 32 gives null.
VUMO_EXPORT const uint8_t* vumo_message_message_content_hash(const vumo_message* received) {
  return vumo::interface::fixed_length(received->message.content_hash, kContentHashSize);
}

// Translates the authorization kept with the message into the attestation record that the
// interface exposes. The result is a new handle with its own field values, owned by the caller.
VUMO_EXPORT vumo_platform_attestation* vumo_message_message_integrity(const vumo_message* received) {
  using Kind = message::proto::Authorization::Kind;
  using vumo::core::transport::rpc::AttestationKind;
  const auto& attestation = received->message.attestation;
  // Two cases count as having no attestation: the field is absent, or it is present with kind
  // None. Both give null, and the kind may be read only after the first test.
  if (!attestation || attestation->kind == Kind::None) return nullptr;
  auto* copy = new vumo_platform_attestation{};
  // None is already ruled out, so whatever is not PlayIntegrity is reported as DeviceCheck. A
  // further kind added to Authorization would fall into that branch too, until it gets a case of
  // its own.
  copy->attestation.kind =
      attestation->kind == Kind::PlayIntegrity ? AttestationKind::PlayIntegrity : AttestationKind::DeviceCheck;
  // The same data has other names on each side: the application address becomes `application`, and
  // the credential becomes `token`.
  copy->attestation.application = attestation->application_address;
  copy->attestation.token = attestation->credential;
  return copy;
}

VUMO_EXPORT int64_t vumo_message_timestamp(const vumo_message* received) { return received->message.timestamp; }

VUMO_EXPORT uint64_t vumo_message_sequence(const vumo_message* received) { return received->message.sequence; }

VUMO_EXPORT const uint8_t* vumo_notification_id(const vumo_notification* notification) {
  // A notification has no content, only a summary, so the id is taken from there, under the same
  // 20-byte rule as for a message.
  return vumo::interface::fixed_length(notification->notification.summary.id, message::kContentIdSize);
}

VUMO_EXPORT vumo_signing_public_key* vumo_notification_from_address(const vumo_notification* notification) {
  return content2::address_key(notification->notification.from_address);
}

VUMO_EXPORT vumo_signing_public_key* vumo_notification_to_address(const vumo_notification* notification) {
  return content2::address_key(notification->notification.to_address);
}

// Each call makes a new summary handle for the caller to release. It is constructed from the
// stored summary, not a pointer into the notification.
VUMO_EXPORT vumo_message_content_summary* vumo_notification_content_summary(const vumo_notification* notification) {
  return new vumo_message_content_summary{notification->notification.summary};
}

// Ends the life of the id pointer handed out above, which leads into the notification. Summary
// handles taken from it are separate objects and must be released on their own.
VUMO_EXPORT void vumo_notification_destroy(vumo_notification* notification) { delete notification; }

// Commits, proposals, key packages and welcomes offer the same four readers: sender, recipient,
// sequence and timestamp. Each type wraps its own record, so a change to one reader has to be
// repeated in the others.
VUMO_EXPORT vumo_signing_public_key* vumo_commit_from_address(const vumo_commit* commit) {
  return content2::address_key(commit->commit.sender);
}
VUMO_EXPORT vumo_signing_public_key* vumo_commit_to_address(const vumo_commit* commit) {
  return content2::address_key(commit->commit.recipient);
}
// Sequences are unsigned and timestamps signed across these event types, matching the message
// readers above.
VUMO_EXPORT uint64_t vumo_commit_sequence(const vumo_commit* commit) { return commit->commit.sequence; }
VUMO_EXPORT int64_t vumo_commit_timestamp(const vumo_commit* commit) { return commit->commit.timestamp; }

// Both addresses of a proposal are plain fields, so they are converted without a presence test, as
// for a commit.
VUMO_EXPORT vumo_signing_public_key* vumo_proposal_from_address(const vumo_proposal* proposal) {
  return content2::address_key(proposal->proposal.sender);
}
VUMO_EXPORT vumo_signing_public_key* vumo_proposal_to_address(const vumo_proposal* proposal) {
  return content2::address_key(proposal->proposal.recipient);
}
VUMO_EXPORT uint64_t vumo_proposal_sequence(const vumo_proposal* proposal) { return proposal->proposal.sequence; }
VUMO_EXPORT int64_t vumo_proposal_timestamp(const vumo_proposal* proposal) { return proposal->proposal.timestamp; }

VUMO_EXPORT vumo_signing_public_key* vumo_key_package_from_address(const vumo_key_package* key_package) {
  return content2::address_key(key_package->key_package.sender);
}
// Null is a normal answer here and callers must expect it, since a key package may name no
// recipient.
VUMO_EXPORT vumo_signing_public_key* vumo_key_package_to_address(const vumo_key_package* key_package) {
  // The recipient is optional in this record alone among the four group events. It must be tested
  // before it is dereferenced, because reading an empty optional is undefined behaviour.
  const auto& recipient = key_package->key_package.recipient;
  return recipient ? content2::address_key(*recipient) : nullptr;
}
VUMO_EXPORT uint64_t vumo_key_package_sequence(const vumo_key_package* key_package) {
  return key_package->key_package.sequence;
}
VUMO_EXPORT int64_t vumo_key_package_timestamp(const vumo_key_package* key_package) {
  return key_package->key_package.timestamp;
}

VUMO_EXPORT vumo_signing_public_key* vumo_welcome_from_address(const vumo_welcome* welcome) {
  return content2::address_key(welcome->welcome.sender);
}
// A welcome has a recipient field that is not optional, so the test used for key packages is not
// needed.
VUMO_EXPORT vumo_signing_public_key* vumo_welcome_to_address(const vumo_welcome* welcome) {
  return content2::address_key(welcome->welcome.recipient);
}
VUMO_EXPORT uint64_t vumo_welcome_sequence(const vumo_welcome* welcome) { return welcome->welcome.sequence; }
VUMO_EXPORT int64_t vumo_welcome_timestamp(const vumo_welcome* welcome) { return welcome->welcome.timestamp; }

}  // extern "C"
