/*
 * Defines the numbered kinds, statuses and operators that message code exchanges with the C
 * interface. Content and description kinds come in through range-checked mappings that turn a
 * number outside the range into the unknown member. Response statuses and comparison operators are
 * cast directly, so their numbers must stay equal to the native ones. The fixed 64-bit underlying
 * type lets such a cast hold a number without an enumerator, which the String overloads answer
 * with "Unknown".
 */
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include <vumo.h>

namespace vumo::binding::message {

// The kind of a content. 1 to 15 equal the flat interface's numbers; the unknown kind is the
// largest signed 64-bit value, not 0.
enum class ContentType : std::int64_t {
  // The named kinds run from 1 without a gap because contentTypeFromInterface tests a range and
  // then casts. A kind added after 15 stays unknown until that upper bound is raised too.
  ContentTypeCustom = 1,
  ContentTypeChat = 2,
  ContentTypeReceipt = 3,
  ContentTypeCredential = 4,
  ContentTypeIntroduction = 5,
  ContentTypeDiscoveryRequest = 6,
  ContentTypeDiscoveryResponse = 7,
  ContentTypeAccountPairingRequest = 8,
  ContentTypeAccountPairingResponse = 9,
  ContentTypeCredentialVerificationRequest = 10,
  ContentTypeCredentialVerificationResponse = 11,
  ContentTypeCredentialPresentationRequest = 12,
  ContentTypeCredentialPresentationResponse = 13,
  ContentTypeSigningRequest = 14,
  ContentTypeSigningResponse = 15,
  // A zero-initialised ContentType is therefore neither a named kind nor this one.
  ContentTypeUnknown = std::numeric_limits<std::int64_t>::max(),
};

// The one mapping from the flat interface's content kind.
constexpr ContentType contentTypeFromInterface(vumo_message_content_type kind) {
  // Widening first lets both bounds be tested in the enum's own underlying type. For example, 8
  // becomes ContentTypeAccountPairingRequest, while 0 and 16 both become ContentTypeUnknown.
  const auto value = static_cast<std::int64_t>(kind);
  if (value >= 1 && value <= 15) return static_cast<ContentType>(value);
  return ContentType::ContentTypeUnknown;
}

enum class ContentSummaryDescriptionType : std::int64_t {
  // Unlike in ContentType, unknown is 0 here, so a zero-initialised value already means unknown.
  ContentSummaryDescriptionTypeUnknown = 0,
  ContentSummaryDescriptionTypeChatMessage = 1,
  // ContentSummaryDescription has no accessor for this kind; a caller learns only that the
  // description is a chat reference.
  ContentSummaryDescriptionTypeChatReference = 2,
  ContentSummaryDescriptionTypeChatAttachment = 3,
  ContentSummaryDescriptionTypeCredential = 4,
  ContentSummaryDescriptionTypePresentation = 5,
  ContentSummaryDescriptionTypeAsset = 6,
  ContentSummaryDescriptionTypeSignature = 7,
};

// The one mapping from the flat interface's description kind: 1 to 7 as they are, anything
// else unknown.
constexpr ContentSummaryDescriptionType descriptionTypeFromInterface(vumo_message_content_summary_description_type kind) {
  // For example, 7 becomes the signature kind, while 8 falls outside the range and becomes 0, the
  // unknown kind.
  const auto value = static_cast<std::int64_t>(kind);
  if (value >= 1 && value <= 7) return static_cast<ContentSummaryDescriptionType>(value);
  return ContentSummaryDescriptionType::ContentSummaryDescriptionTypeUnknown;
}

enum class SigningPayloadType : std::int64_t {
  // Zero is a real payload kind here, so absence has to be told in another way, as Signature does
  // with its optional.
  SigningPayloadIdentityDocumentOperation = 0,
  SigningPayloadUnknown = std::numeric_limits<std::int64_t>::max(),
};

// Passed to and from vumo_message_response_status value for value.
enum class ResponseStatus : std::int64_t {
  ResponseStatusUnknown = 0,
  ResponseStatusOk = 1,
  ResponseStatusAccepted = 2,
  ResponseStatusCreated = 3,
  ResponseStatusBadRequest = 4,
  ResponseStatusUnauthorized = 5,
  ResponseStatusForbidden = 6,
  ResponseStatusNotFound = 7,
  ResponseStatusNotAcceptable = 8,
  ResponseStatusConflict = 9,
};

// Passed to and from vumo_comparison_operator unchanged.
enum class ComparisonOperator : std::int64_t {
  // There is no unknown member, and zero means equality, so a zero-initialised operator is a valid
  // one.
  OperatorEquals = 0,
  OperatorNotEquals = 1,
  OperatorGreaterThan = 2,
  OperatorGreaterThanOrEquals = 3,
  OperatorLessThan = 4,
  OperatorLessThanOrEquals = 5,
};

// ResponseStatusUnknown has no case of its own and shares the default with unnamed numbers, so the
// text cannot tell them apart. The views refer to string literals and stay valid for the whole run
// of the program.
constexpr std::string_view String(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::ResponseStatusOk: return "Ok";
    case ResponseStatus::ResponseStatusAccepted: return "Accepted";
    case ResponseStatus::ResponseStatusCreated: return "Created";
    case ResponseStatus::ResponseStatusBadRequest: return "Bad Request";
    case ResponseStatus::ResponseStatusUnauthorized: return "Unauthorized";
    case ResponseStatus::ResponseStatusForbidden: return "Forbidden";
    case ResponseStatus::ResponseStatusNotFound: return "Not Found";
    case ResponseStatus::ResponseStatusNotAcceptable: return "Not Acceptable";
    case ResponseStatus::ResponseStatusConflict: return "Conflict";
    default: return "Unknown";
  }
}

// Gives words, not symbols: 3 reads "Greater Than Or Equals", and a number outside 0 to 5 reads
// "Unknown".
constexpr std::string_view String(ComparisonOperator op) {
  switch (op) {
    case ComparisonOperator::OperatorEquals: return "Equals";
    case ComparisonOperator::OperatorNotEquals: return "Not Equals";
    case ComparisonOperator::OperatorGreaterThan: return "Greater Than";
    case ComparisonOperator::OperatorGreaterThanOrEquals: return "Greater Than Or Equals";
    case ComparisonOperator::OperatorLessThan: return "Less Than";
    case ComparisonOperator::OperatorLessThanOrEquals: return "Less Than Or Equals";
    default: return "Unknown";
  }
}

}  // namespace vumo::binding::message
