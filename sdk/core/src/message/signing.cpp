/*
 * Moves identity operations between their encoded payload form and their decoded form. Received
 * payloads all pass through `decode_payloads`, while `sign_operations` goes the other way, signing
 * decoded operations and encoding them into payloads. Both build their results aside first, so a
 * failure part of the way through hands back no partial result.
 */
#include "message/signing.hpp"

#include <algorithm>

namespace vumo::core::message {

Result<std::vector<DocumentOperation>> decode_payloads(const std::vector<SigningPayload>& payloads,
                                                       SdkErrorKind missing) {
  std::vector<DocumentOperation> out;
  out.reserve(payloads.size());
  for (const auto& payload : payloads) {
    // The two wrappers differ only in the error they pass for this case.
    if (!payload.identity_document_operation) return fail(missing);
    const auto& carried = *payload.identity_document_operation;
    // The length is settled before decoding, because the decoder is given this address too.
    if (carried.document_address.size() != keypair::kPublicKeySize) {
      return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
    }
    auto operation = hashgraph::Operation::decode(carried.document_address, carried.operation);
    if (!operation) return std::unexpected(operation.error());
    out.push_back(DocumentOperation{carried.document_address, std::move(*operation)});
  }
  return out;
}

Result<std::vector<DocumentOperation>> operations_to_sign(const SigningRequest& request) {
  return decode_payloads(request.payloads, SdkErrorKind::MessagePayloadInvalid);
}

Result<std::vector<DocumentOperation>> signed_operations(const SigningResponse& response) {
  return decode_payloads(response.payloads, SdkErrorKind::MessageContentMissing);
}

std::vector<Bytes> signer_addresses(const SigningResponse& response) {
  std::vector<Bytes> out;
  for (const auto& operation : response.operations) {
    for (const auto& signer : operation.signers) {
      // A linear search keeps the first-named order: signers A, B on one operation and B, C on the
      // next give A, B, C.
      if (std::find(out.begin(), out.end(), signer) == out.end()) out.push_back(signer);
    }
  }
  return out;
}

// Signs copies, so that if the second of two operations lacks a key pair, the signed first one is
// simply dropped. An operation without signers is still encoded and appended. Each call appends
// one payload per operation after those already present, so calling again adds a further set.
Result<void> sign_operations(SigningResponse& response, const SignerKeyPairs& key_pairs) {
  std::vector<SigningPayload> signed_payloads;
  signed_payloads.reserve(response.operations.size());
  std::vector<hashgraph::Operation> signed_operations;
  signed_operations.reserve(response.operations.size());
  for (const auto& to_sign : response.operations) {
    hashgraph::Operation operation = to_sign.payload.operation;
    for (const auto& signer : to_sign.signers) {
      const keypair::SigningKeyPair* pair = key_pairs(signer);
      if (pair == nullptr) return fail(SdkErrorKind::KeyPairNotFound);
      if (auto ok = operation.sign(*pair); !ok) return ok;
    }
    signed_payloads.push_back(
        SigningPayload{SigningIdentityDocumentOperation{to_sign.payload.document_address, operation.encode()}});
    // Encoding has to come before this move, which empties `operation`.
    signed_operations.push_back(std::move(operation));
  }
  // The caller's operations carry their signatures too, so that the response handed back
  // after sending shows who signed.
  for (std::size_t i = 0; i < signed_operations.size(); ++i) {
    response.operations[i].payload.operation = std::move(signed_operations[i]);
  }
  response.payloads.insert(response.payloads.end(), std::make_move_iterator(signed_payloads.begin()),
                           std::make_move_iterator(signed_payloads.end()));
  return {};
}

}  // namespace vumo::core::message
