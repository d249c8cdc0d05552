#pragma once

// Builders of new contents from the values a caller holds (objects, presentations,
// credentials, tokens, identity operations). Each keeps what it was given and checks its
// required parts only when finished, in a fixed order; finishing leaves it unchanged, so it
// can be finished again, each time with a new id.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "crypto/object_encryption.hpp"
#include "error/sdk_error.hpp"
#include "hashgraph/operation.hpp"
#include "message/content.hpp"
#include "token/token.hpp"

namespace vumo::core::message {

// A new content's header: a fresh 20-byte random id, issued at `now` (Unix seconds).
Header new_header(std::int64_t now);
// The same for a request that lapses at `expires`.
RequestHeader new_request_header(std::int64_t now, std::int64_t expires);

// The reference a content carries for an object that was uploaded: ObjectIdMissing for an
// object that never was, ObjectKeyMissing for one without its key.
Result<Object> object_reference(const crypto::aead::Object& object);

// The parts every response builder shares.
struct ResponseParts {
  std::optional<Bytes> response_to;
  std::optional<std::string> error_message;
  // Absent until set; Unknown names no status and counts as absent.
  std::optional<ResponseStatus> status;

  // MessageResponseResponseToMissing, then MessageResponseStatusMissing.
  Result<void> check() const;
  // The header of a checked response: the status in its wire form, an empty error message
  // when none was given.
  ResponseHeader header(std::int64_t now) const;
};

// MessageContentMissing without a message (an empty one that was set is a message); then
// each attachment's reference.
struct ChatBuilder {
  std::optional<std::string> message;
  std::optional<Bytes> reference;
  std::vector<crypto::aead::Object> attachments;
  Result<Content> finish(std::int64_t now) const;
};

// Never fails.
struct ReceiptBuilder {
  std::vector<Bytes> delivered;
  std::vector<Bytes> read;
  Result<Content> finish(std::int64_t now) const;
};

// MessageDocumentAddressMissing; then each presentation's JSON, each asset's reference.
struct IntroductionBuilder {
  std::optional<Bytes> document_address;
  std::vector<::vumo::core::credential::VerifiablePresentation> presentations;
  std::vector<crypto::aead::Object> assets;
  std::vector<token::Token> tokens;
  Result<Content> finish(std::int64_t now) const;
};

// Nothing is required; each presentation's JSON, each credential's JSON, each asset's
// reference.
struct CredentialContentBuilder {
  std::vector<::vumo::core::credential::VerifiablePresentation> presentations;
  std::vector<::vumo::core::credential::VerifiableCredential> credentials;
  std::vector<crypto::aead::Object> assets;
  Result<Content> finish(std::int64_t now) const;
};

// The response parts alone.
struct DiscoveryResponseBuilder {
  ResponseParts response;
  Result<Content> finish(std::int64_t now) const;
};

// The response parts; MessageDocumentAddressMissing; each presentation, each asset;
// HashgraphOperationMissing. The operation travels with the signatures it holds when
// finished.
struct AccountPairingResponseBuilder {
  ResponseParts response;
  std::optional<Bytes> document_address;
  std::optional<hashgraph::Operation> operation;
  std::vector<::vumo::core::credential::VerifiablePresentation> presentations;
  std::vector<crypto::aead::Object> assets;
  Result<Content> finish(std::int64_t now) const;
};

// How long a signing request stays open unless its expiry is set.
inline constexpr std::int64_t kSigningRequestLifetimeSeconds = 3600;

// Never fails: each operation travels with the signatures it holds when finished.
struct SigningRequestBuilder {
  std::vector<DocumentOperation> payloads;
  std::uint64_t flags = 0;
  std::int64_t expires = 0;
  Result<Content> finish(std::int64_t now) const;
};

// The response parts; MessageResponseSignatureMissing without a payload; each presentation,
// each asset. The operations are kept to be signed when the response is sent; its wire
// payloads stay empty until then.
struct SigningResponseBuilder {
  ResponseParts response;
  std::vector<OperationToSign> payloads;
  std::vector<::vumo::core::credential::VerifiablePresentation> presentations;
  std::vector<crypto::aead::Object> assets;
  Result<Content> finish(std::int64_t now) const;
};

}  // namespace vumo::core::message
