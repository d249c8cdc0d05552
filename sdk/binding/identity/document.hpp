#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::identity {

class Document : public internal::Wrapper<vumo_identity_document, vumo_identity_document_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Document newIdentityDocument(vumo_identity_document* handle) { return Document(internal::adopt, handle); }
inline vumo_identity_document* identityDocumentPtr(const Document& value) { return value.native(); }

}  // namespace vumo::binding::identity
