/*
 * Implements the getters of the event records, and the making, flagging, encoding and decoding of
 * anonymous messages, over the C interface. A getter hands the wrapper's handle to a C function
 * and converts what comes back: keys and contents are wrapped, ids and hashes are copied at a
 * fixed length, timestamps become Time. Calls that can fail return a status and fill an out
 * pointer, which is used only after the status proved to be OK.
 */
#include "event/event.hpp"

#include <memory>

#include "event/encoding.hpp"

namespace vumo::binding::event {

namespace {

// Turns a null address into an empty optional before a key is wrapped around it. Native is deduced
// from both arguments, so the reader function and the event have to agree on the handle type.
template <class Native>
std::optional<signing::PublicKey> optionalAddress(vumo_signing_public_key* (*read)(const Native*), const Native* event) {
  vumo_signing_public_key* address = read(event);
  if (address == nullptr) return std::nullopt;
  return signing::newSigningPublicKey(address);
}

}  // namespace

binding::Bytes Reference::ID() const {
  // copyFixed gives an optional, but this getter cannot say "none": a missing id comes back as a
  // default Bytes value, so a caller relying on 20 bytes has to check the size.
  return internal::copyFixed(vumo_reference_id(native()), kMessageIdLength).value_or(binding::Bytes{});
}

std::optional<binding::Bytes> Message::ID() const {
  return internal::copyFixed(vumo_message_id(native()), kMessageIdLength);
}
signing::PublicKey Message::FromAddress() const { return signing::newSigningPublicKey(vumo_message_from_address(native())); }
signing::PublicKey Message::ToAddress() const { return signing::newSigningPublicKey(vumo_message_to_address(native())); }
message::Content Message::Content() const { return message::newContent(vumo_message_message_content(native())); }
std::optional<binding::Bytes> Message::ContentHash() const {
  return internal::copyFixed(vumo_message_message_content_hash(native()), kHashLength);
}
std::optional<platform::Attestation> Message::Integrity() const {
  vumo_platform_attestation* attestation = vumo_message_message_integrity(native());
  // Null stands for a message without an attestation and must not reach the wrapper.
  if (attestation == nullptr) return std::nullopt;
  return platform::newAttestation(attestation);
}

message::ContentType ContentTypeOf(const Message& message) {
  // Fetches the content through the same call as Message::Content, which gives the caller a copy
  // to own. The unique_ptr releases that copy once its type has been read, so asking for the type
  // leaves nothing for the caller to free.
  std::unique_ptr<vumo_message_content, decltype(&vumo_message_content_destroy)> copy(
      vumo_message_message_content(message.native()), &vumo_message_content_destroy);
  // Without a content there is nothing to ask the interface about, so the kind is reported as
  // unknown.
  if (!copy) return message::ContentType::ContentTypeUnknown;
  return message::contentTypeFromInterface(vumo_message_content_type_of(copy.get()));
}

signing::PublicKey Commit::FromAddress() const { return signing::newSigningPublicKey(vumo_commit_from_address(native())); }
signing::PublicKey Commit::ToAddress() const { return signing::newSigningPublicKey(vumo_commit_to_address(native())); }
std::uint64_t Commit::Sequence() const { return vumo_commit_sequence(native()); }
Time Commit::Timestamp() const { return internal::fromUnix(vumo_commit_timestamp(native())); }

signing::PublicKey KeyPackage::FromAddress() const {
  return signing::newSigningPublicKey(vumo_key_package_from_address(native()));
}
std::optional<signing::PublicKey> KeyPackage::ToAddress() const {
  return optionalAddress(&vumo_key_package_to_address, native());
}
std::uint64_t KeyPackage::Sequence() const { return vumo_key_package_sequence(native()); }
Time KeyPackage::Timestamp() const { return internal::fromUnix(vumo_key_package_timestamp(native())); }
crypto::KeyPackage KeyPackage::CryptoKeyPackage() const {
  // The flag true makes the new wrapper own its handle, so it needs a clone. With native() in its
  // place, the event and the returned object would both destroy the same key package.
  return crypto::newKeyPackage(vumo_key_package_clone(native()), true);
}

signing::PublicKey Proposal::FromAddress() const { return signing::newSigningPublicKey(vumo_proposal_from_address(native())); }
signing::PublicKey Proposal::ToAddress() const { return signing::newSigningPublicKey(vumo_proposal_to_address(native())); }
std::uint64_t Proposal::Sequence() const { return vumo_proposal_sequence(native()); }
Time Proposal::Timestamp() const { return internal::fromUnix(vumo_proposal_timestamp(native())); }

signing::PublicKey Welcome::FromAddress() const { return signing::newSigningPublicKey(vumo_welcome_from_address(native())); }
signing::PublicKey Welcome::ToAddress() const { return signing::newSigningPublicKey(vumo_welcome_to_address(native())); }
std::uint64_t Welcome::Sequence() const { return vumo_welcome_sequence(native()); }
Time Welcome::Timestamp() const { return internal::fromUnix(vumo_welcome_timestamp(native())); }
// Owned through a clone for the same reason as in CryptoKeyPackage.
crypto::Welcome Welcome::CryptoWelcome() const { return crypto::newWelcome(vumo_welcome_clone(native()), true); }

AnonymousMessage NewAnonymousMessage(const message::Content& content) {
  return newAnonymousMessage(vumo_anonymous_message_init(message::contentPtr(content)));
}

std::optional<binding::Bytes> AnonymousMessage::ID() const {
  return internal::copyFixed(vumo_anonymous_message_id(native()), kMessageIdLength);
}
message::Content AnonymousMessage::Content() const {
  return message::newContent(vumo_anonymous_message_message_content(native()));
}
MessageFlag AnonymousMessage::Flags() const { return vumo_anonymous_message_flags(native()); }
void AnonymousMessage::SetFlags(MessageFlag flags) { vumo_anonymous_message_set_flags(native(), flags); }
bool AnonymousMessage::HasFlags(MessageFlag flags) const { return vumo_anonymous_message_has_flags(native(), flags); }

Result<binding::Bytes> AnonymousMessage::EncodeToQR(QREncoding encoding) const {
  vumo_bytes_buffer* buffer = nullptr;
  // The cast passes the number on unchanged, so the values of QREncoding have to stay equal to
  // those of vumo_qr_code_encoding.
  const vumo_status code =
      vumo_anonymous_message_encode_as_qr(native(), &buffer, static_cast<vumo_qr_code_encoding>(encoding));
  if (code != STATUS_OK) return failure(code);
  return internal::takeBytes(buffer);
}

Result<std::string> AnonymousMessage::EncodeToString() const {
  vumo_bytes_buffer* buffer = nullptr;
  const vumo_status code = vumo_anonymous_message_encode(native(), &buffer);
  if (code != STATUS_OK) return failure(code);
  // The interface returns raw bytes here, and the text form is made on this side. Without fill the
  // length follows from the byte count: 4 bytes give (4 * 4 + 2) / 3 = 6 characters.
  return encodeURLBase64(internal::takeBytes(buffer));
}

Result<AnonymousMessage> AnonymousMessageDecodeFromString(std::string_view encoded) {
  // The copy supplies the terminating NUL that the view may lack, and it outlives the decode call
  // that reads it.
  const std::string text = internal::textArgument(encoded);
  vumo_anonymous_message* out = nullptr;
  const vumo_status code = vumo_anonymous_message_decode_from_string(&out, text.c_str());
  // On failure only the status code goes back, and no message is adopted from out.
  if (code != STATUS_OK) return failure(code);
  return newAnonymousMessage(out);
}

}  // namespace vumo::binding::event
