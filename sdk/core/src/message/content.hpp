#pragma once

// The in-memory form of one message content: a tagged union of the fourteen content kinds,
// each holding the fields of its protobuf message, and the four numberings of the kinds.
// The protobuf classes themselves stay inside this module's .cpp files.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "hashgraph/operation.hpp"

namespace vumo::core::message {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Length of the ids that builders make for new contents.
inline constexpr std::size_t kContentIdSize = 20;

struct Header {
  Bytes id;
  std::int64_t issued = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

struct RequestHeader {
  Bytes id;
  std::int64_t issued = 0;
  std::int64_t expires = 0;
  friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};

struct ResponseHeader {
  Bytes id;
  std::int64_t issued = 0;
  Bytes response_to;
  // The wire number exactly as received; read it through `response_status`.
  std::int32_t status = 0;
  std::string error_message;
  friend bool operator==(const ResponseHeader&, const ResponseHeader&) = default;
};

// The flat interface's response status: the wire number plus one, with 0 for "unknown".
enum class ResponseStatus : std::uint8_t {
  Unknown = 0,
  Ok = 1,
  Accepted = 2,
  Created = 3,
  BadRequest = 4,
  Unauthorized = 5,
  Forbidden = 6,
  NotFound = 7,
  NotAcceptable = 8,
  Conflict = 9,
};

// A wire number outside 0 to 8 reads as Unknown: a status this client cannot name must
// never pass for success.
ResponseStatus response_status(const ResponseHeader& header);
// The wire number of a status: its value minus one. Unknown thus becomes -1, which reads
// back as Unknown, never as 0 (OK).
std::int32_t response_status_number(ResponseStatus status);

// A reference to an encrypted object of the object store.
struct Object {
  Bytes id;
  Bytes key;
  std::string mime;
  friend bool operator==(const Object&, const Object&) = default;
};

// A presentation offered by a requester: compact JSON text of a verifiable presentation.
struct Proof {
  std::string presentation;
  friend bool operator==(const Proof&, const Proof&) = default;
};

struct Evidence {
  std::string id;
  std::optional<Object> object;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// A typed parameter; `type` is the wire number of the value's encoding (parameter.hpp).
struct Parameter {
  std::string key;
  Bytes value;
  std::int32_t type = 0;
  friend bool operator==(const Parameter&, const Parameter&) = default;
};

enum class ComparisonOperator : std::uint8_t {
  Equals = 0,
  NotEquals = 1,
  GreaterThan = 2,
  GreaterThanOrEquals = 3,
  LessThan = 4,
  LessThanOrEquals = 5,
};

struct PresentationDetailParameter {
  // The wire number exactly as received; read it through `comparison_operator`.
  std::int32_t operator_number = 0;
  std::string claim_field;
  std::string claim_value;
  friend bool operator==(const PresentationDetailParameter&,
                         const PresentationDetailParameter&) = default;
};

// Absent for a number that names no operator: a condition this client cannot read must not
// be checked as "equals".
std::optional<ComparisonOperator> comparison_operator(const PresentationDetailParameter& parameter);

struct PresentationDetails {
  std::vector<std::string> credential_type;
  // Compact JSON text of an object whose members are texts.
  Bytes subject;
  std::vector<PresentationDetailParameter> parameters;
  friend bool operator==(const PresentationDetails&, const PresentationDetails&) = default;
};

struct SigningIdentityDocumentOperation {
  Bytes document_address;
  Bytes operation;
  friend bool operator==(const SigningIdentityDocumentOperation&,
                         const SigningIdentityDocumentOperation&) = default;
};

struct SigningPayload {
  // The payload's one-of; absent when the payload carries nothing.
  std::optional<SigningIdentityDocumentOperation> identity_document_operation;
  friend bool operator==(const SigningPayload&, const SigningPayload&) = default;
};

// An identity operation, decoded, with the address of the document it belongs to.
struct DocumentOperation {
  Bytes document_address;
  hashgraph::Operation operation;
  friend bool operator==(const DocumentOperation&, const DocumentOperation&) = default;
};

// An operation that a locally built signing response answers with, and the addresses whose
// stored signing keys sign it when the response is sent.
struct OperationToSign {
  DocumentOperation payload;
  std::vector<Bytes> signers;
  friend bool operator==(const OperationToSign&, const OperationToSign&) = default;
};

// Texts of credentials and presentations are carried as received (protobuf bytes); the
// credential module parses them.
using JsonTexts = std::vector<std::string>;

struct Chat {
  Header header;
  std::string message;
  Bytes referencing;
  std::vector<Object> attachments;
  friend bool operator==(const Chat&, const Chat&) = default;
};

struct Receipt {
  Header header;
  std::vector<Bytes> delivered;
  std::vector<Bytes> read;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// Protobuf message "Credential".
struct CredentialContent {
  Header header;
  JsonTexts credentials;
  JsonTexts presentations;
  std::vector<Object> assets;
  friend bool operator==(const CredentialContent&, const CredentialContent&) = default;
};

struct Introduction {
  Header header;
  Bytes document_address;
  JsonTexts presentations;
  std::vector<Object> assets;
  std::vector<Bytes> tokens;
  friend bool operator==(const Introduction&, const Introduction&) = default;
};

struct DiscoveryRequest {
  RequestHeader header;
  Bytes from_address;
  Bytes key_package;
  Bytes send_token;
  friend bool operator==(const DiscoveryRequest&, const DiscoveryRequest&) = default;
};

struct DiscoveryResponse {
  ResponseHeader header;
  friend bool operator==(const DiscoveryResponse&, const DiscoveryResponse&) = default;
};

// Bit 0 of `SigningRequest::flags`.
inline constexpr std::uint64_t kSigningFlagLivenessRequired = 1;

struct SigningRequest {
  RequestHeader header;
  std::uint64_t flags = 0;
  std::vector<SigningPayload> payloads;
  friend bool operator==(const SigningRequest&, const SigningRequest&) = default;
};

struct SigningResponse {
  ResponseHeader header;
  JsonTexts presentations;
  std::vector<Object> assets;
  // The signed operations as they travel; sending appends the signed `operations` here.
  std::vector<SigningPayload> payloads;
  // Only a locally built response fills this; it is never encoded and empty after decoding.
  std::vector<OperationToSign> operations;
  friend bool operator==(const SigningResponse&, const SigningResponse&) = default;
};

struct AccountPairingRequest {
  RequestHeader header;
  Bytes address;
  std::uint64_t roles = 0;
  friend bool operator==(const AccountPairingRequest&, const AccountPairingRequest&) = default;
};

struct AccountPairingResponse {
  ResponseHeader header;
  Bytes document_address;
  Bytes operation;
  JsonTexts presentations;
  std::vector<Object> assets;
  friend bool operator==(const AccountPairingResponse&, const AccountPairingResponse&) = default;
};

struct CredentialVerificationRequest {
  RequestHeader header;
  std::vector<std::string> credential_type;
  std::vector<Proof> proof;
  std::vector<Evidence> evidence;
  std::vector<Parameter> parameters;
  // Not on the wire: asks the sending side for a platform attestation of the content.
  bool require_integrity = false;
  friend bool operator==(const CredentialVerificationRequest&,
                         const CredentialVerificationRequest&) = default;
};

struct CredentialVerificationResponse {
  ResponseHeader header;
  JsonTexts credentials;
  friend bool operator==(const CredentialVerificationResponse&,
                         const CredentialVerificationResponse&) = default;
};

struct CredentialPresentationRequest {
  RequestHeader header;
  std::vector<std::string> presentation_type;
  std::vector<PresentationDetails> details;
  std::vector<Proof> proof;
  friend bool operator==(const CredentialPresentationRequest&,
                         const CredentialPresentationRequest&) = default;
};

struct CredentialPresentationResponse {
  ResponseHeader header;
  JsonTexts presentations;
  friend bool operator==(const CredentialPresentationResponse&,
                         const CredentialPresentationResponse&) = default;
};

// The kinds in their fixed order; the variant index is the order.
using ContentValue =
    std::variant<Chat, Receipt, CredentialContent, Introduction, DiscoveryRequest, DiscoveryResponse,
                 SigningRequest, SigningResponse, AccountPairingRequest, AccountPairingResponse,
                 CredentialVerificationRequest, CredentialVerificationResponse,
                 CredentialPresentationRequest, CredentialPresentationResponse>;

inline constexpr std::size_t kContentKindCount = std::variant_size_v<ContentValue>;

// The order of a kind in `Content`.
enum class ContentKind : std::uint8_t {
  Chat = 0,
  Receipt = 1,
  Credential = 2,
  Introduction = 3,
  DiscoveryRequest = 4,
  DiscoveryResponse = 5,
  SigningRequest = 6,
  SigningResponse = 7,
  AccountPairingRequest = 8,
  AccountPairingResponse = 9,
  CredentialVerificationRequest = 10,
  CredentialVerificationResponse = 11,
  CredentialPresentationRequest = 12,
  CredentialPresentationResponse = 13,
};

// One content of any kind. Every content in the system holds its header: builders set it
// and decoding refuses a content without one.
struct Content {
  ContentValue value;

  template <class Kind>
    requires std::is_constructible_v<ContentValue, Kind&&>
  Content(Kind&& kind) : value(std::forward<Kind>(kind)) {}  // NOLINT(google-explicit-constructor)

  ContentKind kind() const { return static_cast<ContentKind>(value.index()); }

  // The header's own id (for responses not `response_to`), valid while the content lives.
  ByteView id() const;

  template <class Kind>
  const Kind* get_if() const {
    return std::get_if<Kind>(&value);
  }
  template <class Kind>
  Kind* get_if() {
    return std::get_if<Kind>(&value);
  }

  friend bool operator==(const Content&, const Content&) = default;
};

// The SDK core's kind code: order + 2. Codes 0 and 1 name no kind.
using ContentKindCode = std::uint8_t;
// The number in the envelope's `content_type`: 1 to 14, 0 names no kind.
using WireContentType = std::int32_t;
// The flat interface's `vumo_message_content_type`: 0 unknown, 1 custom, 2 to 15 the kinds.
using InterfaceContentType = std::uint32_t;

inline constexpr ContentKindCode kind_code_of(ContentKind kind) {
  return static_cast<ContentKindCode>(static_cast<std::uint8_t>(kind) + 2);
}
// Absent for codes outside 2 to 15.
std::optional<ContentKind> kind_of_code(ContentKindCode code);

// `WireContentType::from_i32_or_unknown`: the number unchanged within 0 to 14, else 0.
WireContentType wire_content_type_from_i32_or_unknown(std::int32_t content_type);
// `ContentKindCode::from_wire`, for a number 0 to 14 (anything else gives 1: no kind).
ContentKindCode content_kind_code_from_wire(WireContentType wire);
// `WireContentType::of`.
WireContentType wire_content_type_of(ContentKind kind);
inline WireContentType wire_content_type_of(const Content& content) {
  return wire_content_type_of(content.kind());
}
// `vumo_message_content_type_of`.
InterfaceContentType interface_content_type_of(ContentKind kind);
inline InterfaceContentType interface_content_type_of(const Content& content) {
  return interface_content_type_of(content.kind());
}

}  // namespace vumo::core::message
