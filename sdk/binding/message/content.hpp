#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::message {

class Content : public internal::Wrapper<vumo_message_content, vumo_message_content_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Content newContent(vumo_message_content* handle) { return Content(internal::adopt, handle); }
inline vumo_message_content* contentPtr(const Content& value) { return value.native(); }

class ContentSummary : public internal::Wrapper<vumo_message_content_summary, vumo_message_content_summary_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline ContentSummary newContentSummary(vumo_message_content_summary* handle) { return ContentSummary(internal::adopt, handle); }
inline vumo_message_content_summary* contentSummaryPtr(const ContentSummary& value) { return value.native(); }

}  // namespace vumo::binding::message
