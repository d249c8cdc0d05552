/*
 * Condenses a content into its id, its kind and a list of small descriptions, and turns stored
 * JSON texts into credential and presentation records. `ContentSummary::of` switches on the
 * content's kind and lets helpers append to one shared list. The decoders are strict and fail on a
 * bad text, but the summary absorbs that failure and just leaves those descriptions out.
 */
#include "message/summary.hpp"

namespace vumo::core::message {

namespace {

using core::credential::VerifiableCredential;
using core::credential::VerifiablePresentation;

template <class Record>
Result<std::vector<Record>> parse_all(const JsonTexts& texts) {
  std::vector<Record> records;
  records.reserve(texts.size());
  for (const auto& text : texts) {
    auto record = Record::from_json(text);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

// The longest prefix of at most `limit` bytes that does not split a UTF-8 character.
std::size_t cut_point(const std::string& text, std::size_t limit) {
  // `text` must be at least `limit` bytes long. Bytes of the form 10xxxxxx continue a character,
  // so the cut steps back until the byte after the prefix starts one. If a three-byte character
  // begins at offset 255, a limit of 256 moves back to 255 and the character is dropped whole.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return cut;
}

// Adds one description per distinct type list, so two credentials with equal lists give a single
// entry. Lists are compared in order: A, B and B, A count as two. When `records` holds an error,
// nothing is added, even if only one text was bad.
template <class Record, class Description>
void add_type_descriptions(const Result<std::vector<Record>>& records, std::vector<ContentSummaryDescription>& out) {
  if (!records) return;
  TypeListSet set;
  for (const auto& record : *records) set.insert(record.type);
  for (auto& list : std::move(set).into_list()) out.emplace_back(Description{std::move(list)});
}

// Payloads without an operation are passed over here, whereas `decode_payloads` fails on them.
void add_signatures(const std::vector<SigningPayload>& payloads, std::vector<ContentSummaryDescription>& out) {
  for (const auto& payload : payloads) {
    if (payload.identity_document_operation) out.emplace_back(SignatureDescription{});
  }
}

}  // namespace

SummaryDescriptionType description_type_of(const ContentSummaryDescription& description) {
  // Indexed by the variant's position, so the entries must follow the order of
  // `ContentSummaryDescription`. That differs from the enum's numbers: Signature (7) stands before
  // Asset (6).
  static constexpr SummaryDescriptionType kTypes[] = {
      SummaryDescriptionType::ChatMessage, SummaryDescriptionType::ChatReference,
      SummaryDescriptionType::ChatAttachment, SummaryDescriptionType::Credential,
      SummaryDescriptionType::Presentation, SummaryDescriptionType::Signature, SummaryDescriptionType::Asset};
  return kTypes[description.index()];
}

SummaryKind summary_kind_of(ContentKind kind) {
  // The shift leaves 0 for Custom. It holds only while `SummaryKind` lists the content kinds in
  // the order of `ContentKind`, counted from 0, so both enums must change together.
  return static_cast<SummaryKind>(static_cast<std::uint8_t>(kind) + 1);
}

InterfaceContentType interface_content_type_of(SummaryKind kind) {
  // Custom has no content kind to step back to, so it is answered before the subtraction below,
  // which undoes the shift in `summary_kind_of`.
  if (kind == SummaryKind::Custom) return 1;
  return interface_content_type_of(static_cast<ContentKind>(static_cast<std::uint8_t>(kind) - 1));
}

Result<ContentSummary> ContentSummary::of(const Content& content) {
  ContentSummary summary;
  summary.id.assign(content.id().begin(), content.id().end());
  summary.kind = summary_kind_of(content.kind());
  auto& out = summary.descriptions;
  switch (content.kind()) {
    case ContentKind::Chat: {
      const auto& chat = *content.get_if<Chat>();
      if (!chat.message.empty()) {
        // The limit counts bytes, not characters, and excludes the dots: 256 bytes stay whole,
        // while 257 ASCII bytes become 256 plus "...", 259 in all.
        if (chat.message.size() <= kChatSummaryLength) {
          out.emplace_back(ChatMessageDescription{chat.message});
        } else {
          out.emplace_back(ChatMessageDescription{chat.message.substr(0, cut_point(chat.message, kChatSummaryLength)) + "..."});
        }
      }
      if (!chat.referencing.empty()) out.emplace_back(ChatReferenceDescription{chat.referencing});
      for (auto& object : chat::attachments_to_objects(chat.attachments)) {
        out.emplace_back(ChatAttachmentDescription{std::move(object)});
      }
      break;
    }
    case ContentKind::Credential: {
      const auto& credential_content = *content.get_if<CredentialContent>();
      // Credentials and presentations are decoded separately, so a bad text in one list does not
      // cost the other its descriptions.
      add_type_descriptions<VerifiableCredential, CredentialDescription>(
          credential::decode_credentials(credential_content.credentials), out);
      add_type_descriptions<VerifiablePresentation, PresentationDescription>(
          credential::decode_presentations(credential_content.presentations), out);
      break;
    }
    case ContentKind::Introduction:
      add_type_descriptions<VerifiablePresentation, PresentationDescription>(
          introduction::decode_presentations(content.get_if<Introduction>()->presentations), out);
      break;
    case ContentKind::SigningRequest:
      add_signatures(content.get_if<SigningRequest>()->payloads, out);
      break;
    case ContentKind::SigningResponse:
      // Only `payloads` is looked at, so operations of a local response count once
      // `sign_operations` has encoded them.
      add_signatures(content.get_if<SigningResponse>()->payloads, out);
      break;
    case ContentKind::CredentialVerificationRequest:
      // The requested types go in as one description, without decoding and even when the list is
      // empty.
      out.emplace_back(CredentialDescription{content.get_if<CredentialVerificationRequest>()->credential_type});
      break;
    case ContentKind::CredentialPresentationRequest:
      out.emplace_back(PresentationDescription{content.get_if<CredentialPresentationRequest>()->presentation_type});
      break;
    // These succeed with an empty description list; id and kind are all that is told.
    case ContentKind::CredentialVerificationResponse:
    case ContentKind::CredentialPresentationResponse:
      break;
    default:
      return fail(SdkErrorKind::MessageContentSummaryNotSupported);
  }
  return summary;
}

std::vector<TypeList> TypeListSet::into_list() && {
  std::vector<TypeList> lists;
  lists.reserve(lists_.size());
  while (!lists_.empty()) lists.push_back(std::move(lists_.extract(lists_.begin()).value()));
  return lists;
}

std::size_t TypeListSet::Hash::operator()(const TypeList& list) const {
  std::vector<std::span<const std::uint8_t>> names;
  names.reserve(list.size());
  // The spans only view the strings of `list`, which outlives the hashing.
  for (const auto& text : list) names.emplace_back(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return keyed_.fields(names);
}

std::vector<crypto::aead::Object> chat::attachments_to_objects(const std::vector<Object>& attachments) {
  std::vector<crypto::aead::Object> objects;
  objects.reserve(attachments.size());
  for (const auto& attachment : attachments) {
    crypto::aead::Object object;
    object.mime_type = attachment.mime;
    object.id = attachment.id;
    object.key = attachment.key;
    objects.push_back(std::move(object));
  }
  return objects;
}

// Unlike in a summary, callers of this and the decoders below receive the parse error itself.
Result<std::vector<VerifiableCredential>> credential::decode_credentials(const JsonTexts& texts) {
  return parse_all<VerifiableCredential>(texts);
}

Result<std::vector<VerifiablePresentation>> credential::decode_presentations(const JsonTexts& texts) {
  return parse_all<VerifiablePresentation>(texts);
}

Result<std::vector<VerifiablePresentation>> introduction::decode_presentations(const JsonTexts& texts) {
  return parse_all<VerifiablePresentation>(texts);
}

Result<std::vector<VerifiablePresentation>> account_pairing_response_presentations(
    const AccountPairingResponse& response) {
  return parse_all<VerifiablePresentation>(response.presentations);
}

}  // namespace vumo::core::message
