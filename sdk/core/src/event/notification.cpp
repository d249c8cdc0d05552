/*
 * Converts a notification between its struct and its signed protobuf form, which nests two
 * messages: the outer one carries the payload as raw bytes next to a signature, the inner one
 * holds both addresses and the summary. Encoding builds and serializes the inner message first,
 * signs those bytes and wraps them. Decoding goes the other way and reads the summary only after
 * the addresses and the signature have passed. The helpers come in pairs, one direction each, and
 * a change to one usually needs its counterpart changed too. They share no state, so calls are
 * independent of each other.
 */
#include "event/notification.hpp"

#include <optional>
#include <string>

#include "log/log.hpp"
#include "message/notification.pb.h"
#include "message/wire_check.hpp"

namespace vumo::core::event {

namespace {

namespace wire = message::wire;
using message::SummaryKind;

constexpr std::string_view kLogTarget = "vumo_sdk::event::notification";

// Maps a kind to its number on the wire. Kinds that land in the default have no number, and
// `encode` refuses them. The reverse mapping is not a full mirror: 2 is written for an
// introduction but refused when read.
std::optional<std::int32_t> summary_type_of(SummaryKind kind) {
  switch (kind) {
    case SummaryKind::Custom: return 0;
    case SummaryKind::Chat: return 1;
    case SummaryKind::Introduction: return 2;
    case SummaryKind::CredentialVerificationRequest: return 3;
    case SummaryKind::CredentialVerificationResponse: return 4;
    case SummaryKind::CredentialPresentationRequest: return 5;
    case SummaryKind::CredentialPresentationResponse: return 6;
    case SummaryKind::SigningRequest: return 7;
    case SummaryKind::SigningResponse: return 8;
    case SummaryKind::Credential: return 9;
    default: return std::nullopt;
  }
}

// Absent for the introduction, which can be announced but not received.
std::optional<SummaryKind> summary_kind_of_type(std::int32_t type) {
  switch (type) {
    case 1: return SummaryKind::Chat;
    case 2: return std::nullopt;
    case 3: return SummaryKind::CredentialVerificationRequest;
    case 4: return SummaryKind::CredentialVerificationResponse;
    case 5: return SummaryKind::CredentialPresentationRequest;
    case 6: return SummaryKind::CredentialPresentationResponse;
    case 7: return SummaryKind::SigningRequest;
    case 8: return SummaryKind::SigningResponse;
    case 9: return SummaryKind::Credential;
    // Takes 0 as well as numbers beyond 9, so a summary of type 42 that gets this far is shown as
    // a custom one instead of being refused.
    default: return SummaryKind::Custom;
  }
}

// An absent id or key leaves its wire field unset, while the MIME type is written in either case.
void put_object(const crypto::aead::Object& in, wire::Object& out) {
  if (in.id) out.set_id(std::string(in.id->begin(), in.id->end()));
  if (in.key) out.set_key(std::string(in.key->begin(), in.key->end()));
  out.set_mime(in.mime_type);
}

crypto::aead::Object take_object(const wire::Object& in) {
  crypto::aead::Object object;
  object.mime_type = in.mime();
  // Id and key are filled without asking whether the sender set them: an object written without a
  // key comes back holding an empty key, not an absent one.
  object.id = message::Bytes(in.id().begin(), in.id().end());
  object.key = message::Bytes(in.key().begin(), in.key().end());
  return object;
}

void put_description(const message::ContentSummaryDescription& description, wire::ContentSummaryDescription& out) {
  // The branch is chosen at compile time from the variant's alternative. The final `else` takes
  // whatever is left and needs an `object` member, so a new alternative without one stops the
  // build here instead of being sent as something else.
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, message::ChatMessageDescription>) {
          out.mutable_chat_message()->set_message(item.message);
        } else if constexpr (std::is_same_v<T, message::ChatReferenceDescription>) {
          out.mutable_chat_reference()->set_referencing(std::string(item.referencing.begin(), item.referencing.end()));
        } else if constexpr (std::is_same_v<T, message::ChatAttachmentDescription>) {
          put_object(item.object, *out.mutable_chat_attachment()->mutable_attachment());
        } else if constexpr (std::is_same_v<T, message::CredentialDescription>) {
          auto& member = *out.mutable_credential();
          for (const auto& type : item.credential_type) member.add_credential_type(type);
        } else if constexpr (std::is_same_v<T, message::PresentationDescription>) {
          auto& member = *out.mutable_presentation();
          for (const auto& type : item.presentation_type) member.add_presentation_type(type);
        } else if constexpr (std::is_same_v<T, message::SignatureDescription>) {
          // The payload type is a constant, as the description carries none of its own;
          // `take_description` accordingly reads nothing back from it.
          out.mutable_signature()->set_payload_type(wire::SIGNING_PAYLOAD_TYPE_IDENTITY_DOCUMENT_OPERATION);
        } else {
          put_object(item.object, *out.mutable_asset()->mutable_asset());
        }
      },
      description);
}

// Gives nullopt for a description that cannot be represented: no case set, or an attachment or
// asset whose inner object is missing. `decode` leaves such entries out rather than failing.
std::optional<message::ContentSummaryDescription> take_description(const wire::ContentSummaryDescription& in) {
  switch (in.description_case()) {
    case wire::ContentSummaryDescription::kChatMessage:
      return message::ChatMessageDescription{in.chat_message().message()};
    case wire::ContentSummaryDescription::kChatReference: {
      const auto& bytes = in.chat_reference().referencing();
      return message::ChatReferenceDescription{message::Bytes(bytes.begin(), bytes.end())};
    }
    case wire::ContentSummaryDescription::kChatAttachment:
      // Reading an unset submessage would yield protobuf's default instance, and so an attachment
      // with empty fields; the presence check keeps the two apart.
      if (!in.chat_attachment().has_attachment()) return std::nullopt;
      return message::ChatAttachmentDescription{take_object(in.chat_attachment().attachment())};
    case wire::ContentSummaryDescription::kCredential:
      return message::CredentialDescription{
          message::TypeList(in.credential().credential_type().begin(), in.credential().credential_type().end())};
    case wire::ContentSummaryDescription::kPresentation:
      return message::PresentationDescription{message::TypeList(in.presentation().presentation_type().begin(),
                                                                in.presentation().presentation_type().end())};
    case wire::ContentSummaryDescription::kSignature:
      return message::SignatureDescription{};
    case wire::ContentSummaryDescription::kAsset:
      if (!in.asset().has_asset()) return std::nullopt;
      return message::AssetDescription{take_object(in.asset().asset())};
    default:
      return std::nullopt;
  }
}

// Parses into `message_value` and turns a failure text into one warning. The prefix tells in the
// log whether the outer message or the payload inside it was malformed, since the caller returns
// the same error for both.
template <class Wire>
bool parse_strictly(Wire& message_value, message::ByteView bytes, std::string_view log_prefix) {
  const std::optional<std::string> failure = message::wire_check::parse(message_value, bytes);
  if (!failure) return true;
  log::write(log::Level::Warn, kLogTarget, std::string(log_prefix) + *failure);
  return false;
}

template <class Wire>
message::Bytes serialize(const Wire& message_value) {
  // ByteSizeLong also caches the sizes of nested messages, and the next call writes by those
  // cached sizes into a buffer of exactly that length. The message must not change between the
  // two.
  message::Bytes bytes(message_value.ByteSizeLong());
  message_value.SerializeWithCachedSizesToArray(bytes.data());
  return bytes;
}

}  // namespace

Result<message::Bytes> Notification::encode(const keypair::SigningKeyPair& signer) const {
  // Checked before anything is built, so an unsupported kind never reaches the signer.
  const auto summary_type = summary_type_of(summary.kind);
  if (!summary_type) return fail(SdkErrorKind::MessageContentNotSupported);

  wire::NotificationPayload payload;
  payload.set_to_address(std::string(to_address.begin(), to_address.end()));
  payload.set_from_address(std::string(from_address.begin(), from_address.end()));
  auto& content_summary = *payload.mutable_content_summary();
  content_summary.set_id(std::string(summary.id.begin(), summary.id.end()));
  content_summary.set_summary_type(static_cast<wire::ContentSummaryType>(*summary_type));
  for (const auto& description : summary.descriptions) put_description(description, *content_summary.add_descriptions());
  // Serialized once: these same bytes are signed and embedded. Protobuf does not promise identical
  // output for a second serialization, so signing one and sending another could break
  // verification.
  const message::Bytes payload_bytes = serialize(payload);

  // The key pair is not compared with `from_address`. With a pair that does not match, this still
  // succeeds, but `decode` then answers MessageAuthenticationFailed.
  const auto signature = signer.sign(payload_bytes);
  if (!signature) return fail(signature.error());
  wire::Notification notification;
  notification.set_payload(std::string(payload_bytes.begin(), payload_bytes.end()));
  notification.set_authentication(std::string(signature->begin(), signature->end()));
  return serialize(notification);
}

Result<Notification> Notification::decode(message::ByteView bytes) {
  wire::Notification notification;
  if (!parse_strictly(notification, bytes, "received invalid protobuf notification: ")) {
    return fail(SdkErrorKind::MessageEncodingInvalid);
  }
  const std::string& payload_bytes = notification.payload();
  // A view into the string owned by `notification`, which must outlive it. The signature is
  // checked over these received bytes, not over a payload serialized again.
  const message::ByteView payload_view(reinterpret_cast<const std::uint8_t*>(payload_bytes.data()), payload_bytes.size());
  wire::NotificationPayload payload;
  if (!parse_strictly(payload, payload_view, "received invalid protobuf content payload: ")) {
    return fail(SdkErrorKind::MessageEncodingInvalid);
  }
  // Only the exact address form is accepted: the verifying key is read from `from_address`,
  // and a longer or shorter value must not stand for a key.
  if (payload.to_address().size() != keypair::kPublicKeySize || payload.from_address().size() != keypair::kPublicKeySize) {
    return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  }
  const message::Bytes from_address(payload.from_address().begin(), payload.from_address().end());
  const std::string& authentication = notification.authentication();
  // Comes before any look at the summary, so the errors below are reported only for a payload its
  // sender has signed.
  if (!keypair::verify_signature(
          from_address, payload_view,
          message::ByteView(reinterpret_cast<const std::uint8_t*>(authentication.data()), authentication.size()))) {
    return fail(SdkErrorKind::MessageAuthenticationFailed);
  }
  if (!payload.has_content_summary()) return fail(SdkErrorKind::MessageContentMissing);
  const auto& content_summary = payload.content_summary();
  const auto kind = summary_kind_of_type(content_summary.summary_type());
  if (!kind) return fail(SdkErrorKind::MessageContentNotSupported);

  Notification result;
  result.from_address = from_address;
  result.to_address.assign(payload.to_address().begin(), payload.to_address().end());
  result.summary.id.assign(content_summary.id().begin(), content_summary.id().end());
  result.summary.kind = *kind;
  for (const auto& description : content_summary.descriptions()) {
    // Unconvertible descriptions are skipped and the rest keep their order, so the list can be
    // shorter than the one sent.
    if (auto converted = take_description(description)) result.summary.descriptions.push_back(std::move(*converted));
  }
  return result;
}

}  // namespace vumo::core::event
