#pragma once

// The short description of one content that travels in a push notification, and the
// conversions of a content's raw fields into richer records.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "crypto/keyed_hash.hpp"
#include "crypto/object_encryption.hpp"
#include "error/sdk_error.hpp"
#include "message/content.hpp"

namespace vumo::core::message {

using TypeList = std::vector<std::string>;

// `vumo_message_content_summary_description_type`; no description is Unknown (0).
enum class SummaryDescriptionType : std::uint8_t {
  Unknown = 0,
  ChatMessage = 1,
  ChatReference = 2,
  ChatAttachment = 3,
  Credential = 4,
  Presentation = 5,
  Asset = 6,
  Signature = 7,
};

struct ChatMessageDescription {
  std::string message;
};
struct ChatReferenceDescription {
  Bytes referencing;
};
struct ChatAttachmentDescription {
  crypto::aead::Object object;
};
struct CredentialDescription {
  TypeList credential_type;
};
struct PresentationDescription {
  TypeList presentation_type;
};
// The payload type is always the identity document operation, the only one there is.
struct SignatureDescription {};
struct AssetDescription {
  crypto::aead::Object object;
};

using ContentSummaryDescription =
    std::variant<ChatMessageDescription, ChatReferenceDescription, ChatAttachmentDescription, CredentialDescription,
                 PresentationDescription, SignatureDescription, AssetDescription>;

SummaryDescriptionType description_type_of(const ContentSummaryDescription& description);

// The summarised kind; notifications may also announce a custom content, which no
// `Content` can hold.
enum class SummaryKind : std::uint8_t {
  Custom,
  Chat,
  Receipt,
  Credential,
  Introduction,
  DiscoveryRequest,
  DiscoveryResponse,
  SigningRequest,
  SigningResponse,
  AccountPairingRequest,
  AccountPairingResponse,
  CredentialVerificationRequest,
  CredentialVerificationResponse,
  CredentialPresentationRequest,
  CredentialPresentationResponse,
};

SummaryKind summary_kind_of(ContentKind kind);
// The flat interface's `vumo_message_content_type` of a summary (1 for custom).
InterfaceContentType interface_content_type_of(SummaryKind kind);

struct ContentSummary {
  Bytes id;
  SummaryKind kind = SummaryKind::Custom;
  std::vector<ContentSummaryDescription> descriptions;

  // MessageContentSummaryNotSupported for receipts, discovery and account pairing contents.
  // Credential and presentation texts that do not parse shrink the summary instead.
  static Result<ContentSummary> of(const Content& content);
};

// A chat text longer than this is cut (on a character boundary) and "..." appended.
inline constexpr std::size_t kChatSummaryLength = 256;

// Distinct type lists; iteration order is unspecified.
class TypeListSet {
 public:
  void insert(TypeList list) { lists_.insert(std::move(list)); }
  std::vector<TypeList> into_list() &&;

 private:
  // Type names come from peers' credentials, hence the keyed hash.
  class Hash {
   public:
    std::size_t operator()(const TypeList& list) const;

   private:
    crypto::KeyedHash keyed_;
  };
  std::unordered_set<TypeList, Hash> lists_;
};

namespace chat {
// Objects with the descriptors' id, key and mime, and neither hash nor data.
std::vector<crypto::aead::Object> attachments_to_objects(const std::vector<Object>& attachments);
}  // namespace chat

namespace credential {
// Each fails with the first text that does not parse; nothing parsed before it is kept.
Result<std::vector<core::credential::VerifiableCredential>> decode_credentials(const JsonTexts& texts);
Result<std::vector<core::credential::VerifiablePresentation>> decode_presentations(const JsonTexts& texts);
}  // namespace credential

namespace introduction {
Result<std::vector<core::credential::VerifiablePresentation>> decode_presentations(const JsonTexts& texts);
}  // namespace introduction

// `AccountPairingResponse::presentations`.
Result<std::vector<core::credential::VerifiablePresentation>> account_pairing_response_presentations(
    const AccountPairingResponse& response);

}  // namespace vumo::core::message
