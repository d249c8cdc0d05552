#pragma once

// One encoded message content of any kind, and the display digest the interface builds for
// some kinds.

#include <optional>
#include <string>
#include <vector>

#include <vumo.h>

#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "message/enums.hpp"
#include "object/object.hpp"
#include "status/error.hpp"

namespace vumo::binding::message {

// One line of a summary. Each accessor but DescriptionType gives nothing when the description
// is of another kind.
class ContentSummaryDescription
    : public binding::internal::Wrapper<vumo_message_content_summary_description, vumo_message_content_summary_description_destroy> {
 public:
  using Wrapper::Wrapper;

  ContentSummaryDescriptionType DescriptionType() const;
  std::optional<std::string> ChatMessage() const;
  std::optional<object::Object> ChatAttachment() const;
  std::optional<std::vector<std::string>> Credential() const;
  std::optional<std::vector<std::string>> Presentation() const;
  std::optional<object::Object> Asset() const;
  // The interface answers the one payload kind for every description, whatever its type:
  // decide by DescriptionType first.
  std::optional<SigningPayloadType> Signature() const;
};

inline ContentSummaryDescription newContentSummaryDescription(vumo_message_content_summary_description* handle) {
  return ContentSummaryDescription(binding::internal::adopt, handle);
}
inline vumo_message_content_summary_description* contentSummaryDescriptionPtr(const ContentSummaryDescription& value) {
  return value.native();
}

class ContentSummary : public binding::internal::Wrapper<vumo_message_content_summary, vumo_message_content_summary_destroy> {
 public:
  using Wrapper::Wrapper;

  // The summarised content's 20-byte id; nothing when the summary holds no id of that length.
  std::optional<Bytes> ID() const;
  message::ContentType ContentType() const;
  std::vector<ContentSummaryDescription> Descriptions() const;
};

inline ContentSummary newContentSummary(vumo_message_content_summary* handle) { return ContentSummary(binding::internal::adopt, handle); }
inline vumo_message_content_summary* contentSummaryPtr(const ContentSummary& value) { return value.native(); }

class Content : public binding::internal::Wrapper<vumo_message_content, vumo_message_content_destroy> {
 public:
  using Wrapper::Wrapper;

  // The content's 20-byte id; nothing when a peer's content carries no id of that length.
  std::optional<Bytes> ID() const;
  message::ContentType ContentType() const;
  // Fails with status 114 for the kinds that have no summary.
  Result<ContentSummary> Summary() const;
};

inline Content newContent(vumo_message_content* handle) { return Content(binding::internal::adopt, handle); }
inline vumo_message_content* contentPtr(const Content& value) { return value.native(); }

}  // namespace vumo::binding::message
