#pragma once

// The payload of a push notification: a signed summary of one message content, with the
// sender's and recipient's addresses.

#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"
#include "message/summary.hpp"

namespace vumo::core::event {

struct Notification {
  // The sender's 33-byte signing address; its key signs the payload.
  message::Bytes from_address;
  // The recipient's 33-byte address.
  message::Bytes to_address;
  // The notification's id is the summary's id.
  message::ContentSummary summary;

  // The signed `Notification` bytes. `signer` must be the key pair of `from_address`.
  // MessageContentNotSupported for summaries of receipts, discovery and pairing contents.
  Result<message::Bytes> encode(const keypair::SigningKeyPair& signer) const;

  // Checks, in order: protobuf form (MessageEncodingInvalid, logged), both addresses exactly
  // 33 bytes (KeyPairPublicKeyInvalidLength), the signature over the payload with a type-0
  // `from_address` (MessageAuthenticationFailed), a summary present (MessageContentMissing)
  // and of a kind that can be announced (MessageContentNotSupported for introductions).
  static Result<Notification> decode(message::ByteView bytes);
};

}  // namespace vumo::core::event
