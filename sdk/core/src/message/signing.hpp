#pragma once

// The identity operations of signing requests and responses: reading them from the wire
// payloads, and signing a locally built response's operations into its payloads.

#include <functional>
#include <vector>

#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"
#include "message/content.hpp"

namespace vumo::core::message {

// Every payload decoded in order, each operation for its own document address; the
// operation's signatures tell who signed it. Fails on the first payload that holds no
// operation (`missing`), whose document address is not 33 bytes
// (KeyPairPublicKeyInvalidLength) or whose operation does not decode (the decoder's error).
Result<std::vector<DocumentOperation>> decode_payloads(const std::vector<SigningPayload>& payloads,
                                                       SdkErrorKind missing);
// The request's payloads; a payload without an operation is MessagePayloadInvalid.
Result<std::vector<DocumentOperation>> operations_to_sign(const SigningRequest& request);
// The response's signed payloads; a payload without an operation is MessageContentMissing.
Result<std::vector<DocumentOperation>> signed_operations(const SigningResponse& response);

// Every address named as a signer of the response's operations, each once, in first-named
// order.
std::vector<Bytes> signer_addresses(const SigningResponse& response);

// The key pair stored for a signer address, or null when there is none.
using SignerKeyPairs = std::function<const keypair::SigningKeyPair*(ByteView address)>;

// Signs each operation of `response.operations` with the key pairs of its signers (a key
// that already signed is skipped) and appends it, encoded with its document address, to
// `response.payloads`, in order. A signer without a key pair is KeyPairNotFound; on any
// failure the response is left as it was.
Result<void> sign_operations(SigningResponse& response, const SignerKeyPairs& key_pairs);

}  // namespace vumo::core::message
