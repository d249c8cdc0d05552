#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vumo.h>

#include "crypto/key_package.hpp"
#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "message/content.hpp"
#include "message/enums.hpp"
#include "platform/attestation.hpp"
#include "signing/public_key.hpp"
#include "status/error.hpp"

// The records the callbacks hand to the console's handlers, and anonymous messages. Every
// record is immutable and may be read from any thread, also after its callback returned.
namespace vumo::binding::event {

// The acknowledgement or refusal of a sent message.
class Reference : public internal::Wrapper<vumo_reference, vumo_reference_destroy> {
 public:
  using Wrapper::Wrapper;
  // The 20-byte id of the sent message.
  binding::Bytes ID() const;
};

inline Reference newReference(vumo_reference* handle) { return Reference(internal::adopt, handle); }

class Message : public internal::Wrapper<vumo_message, vumo_message_destroy> {
 public:
  using Wrapper::Wrapper;
  // The 20-byte message id; none when the peer sent none.
  std::optional<binding::Bytes> ID() const;
  signing::PublicKey FromAddress() const;
  signing::PublicKey ToAddress() const;
  // A copy of the content, owned by the caller.
  message::Content Content() const;
  // The 32-byte hash of the content as received; none when the message holds none.
  std::optional<binding::Bytes> ContentHash() const;
  // The platform attestation the message carries, if any.
  std::optional<platform::Attestation> Integrity() const;
};

inline Message newMessage(vumo_message* handle) { return Message(internal::adopt, handle); }

// The kind of a received message's content.
message::ContentType ContentTypeOf(const Message& message);

class Commit : public internal::Wrapper<vumo_commit, vumo_commit_destroy> {
 public:
  using Wrapper::Wrapper;
  signing::PublicKey FromAddress() const;
  signing::PublicKey ToAddress() const;
  std::uint64_t Sequence() const;
  Time Timestamp() const;
};

inline Commit newCommit(vumo_commit* handle) { return Commit(internal::adopt, handle); }

class KeyPackage : public internal::Wrapper<vumo_key_package, vumo_key_package_destroy> {
 public:
  using Wrapper::Wrapper;
  signing::PublicKey FromAddress() const;
  // None for a key package delivered outside the relay, which names no recipient.
  std::optional<signing::PublicKey> ToAddress() const;
  std::uint64_t Sequence() const;
  Time Timestamp() const;
  // An independent copy of the key package (C++ cannot name it KeyPackage() inside the class);
  // it stays valid after the event is released.
  crypto::KeyPackage CryptoKeyPackage() const;
};

inline KeyPackage newKeyPackage(vumo_key_package* handle) { return KeyPackage(internal::adopt, handle); }

class Proposal : public internal::Wrapper<vumo_proposal, vumo_proposal_destroy> {
 public:
  using Wrapper::Wrapper;
  signing::PublicKey FromAddress() const;
  signing::PublicKey ToAddress() const;
  std::uint64_t Sequence() const;
  Time Timestamp() const;
};

inline Proposal newProposal(vumo_proposal* handle) { return Proposal(internal::adopt, handle); }

class Welcome : public internal::Wrapper<vumo_welcome, vumo_welcome_destroy> {
 public:
  using Wrapper::Wrapper;
  signing::PublicKey FromAddress() const;
  signing::PublicKey ToAddress() const;
  std::uint64_t Sequence() const;
  Time Timestamp() const;
  // An independent copy of the welcome (C++ cannot name it Welcome() inside the class); it
  // stays valid after the event is released.
  crypto::Welcome CryptoWelcome() const;
};

inline Welcome newWelcome(vumo_welcome* handle) { return Welcome(internal::adopt, handle); }

// Anonymous-message flags; the binding names no bits.
using MessageFlag = std::uint64_t;

enum class QREncoding : std::uint32_t {
  QR_SVG = 0,
  QR_UNICODE = 1,
};

// An out-of-band message carrying one content, shown as a QR code or a text.
class AnonymousMessage : public internal::Wrapper<vumo_anonymous_message, vumo_anonymous_message_destroy> {
 public:
  using Wrapper::Wrapper;
  // The random 20-byte id; none when the message holds an id of another length.
  std::optional<binding::Bytes> ID() const;
  message::Content Content() const;
  MessageFlag Flags() const;
  // Not synchronised: callers sharing a message across threads serialise this themselves.
  void SetFlags(MessageFlag flags);
  bool HasFlags(MessageFlag flags) const;
  // The QR code of the encoding, as an SVG document or Unicode text; only for a discovery request.
  Result<binding::Bytes> EncodeToQR(QREncoding encoding) const;
  // The encoding in the URL-safe base64 alphabet, without "=" fill.
  Result<std::string> EncodeToString() const;
};

inline AnonymousMessage newAnonymousMessage(vumo_anonymous_message* handle) { return AnonymousMessage(internal::adopt, handle); }

// A new message holding a copy of the content and a fresh id.
AnonymousMessage NewAnonymousMessage(const message::Content& content);

// Reads a text made by EncodeToString (URL-safe alphabet; the standard one is refused).
Result<AnonymousMessage> AnonymousMessageDecodeFromString(std::string_view encoded);

}  // namespace vumo::binding::event
