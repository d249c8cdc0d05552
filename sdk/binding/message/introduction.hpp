#pragma once

// Telling a peer who the sender is: its document address, presentations, assets and tokens.

#include <optional>
#include <utility>
#include <vector>

#include <vumo.h>

#include "credential/presentation.hpp"
#include "internal/handle.hpp"
#include "message/content.hpp"
#include "object/object.hpp"
#include "signing/public_key.hpp"
#include "status/error.hpp"
#include "token/token.hpp"

namespace vumo::binding::message {

class IntroductionBuilder : public internal::Wrapper<vumo_message_content_introduction_builder,
                                                     vumo_message_content_introduction_builder_destroy> {
 public:
  using Wrapper::Wrapper;

  // Replaces the sender's document address.
  IntroductionBuilder& DocumentAddress(const signing::PublicKey& address) &;
  IntroductionBuilder DocumentAddress(const signing::PublicKey& address) && {
    DocumentAddress(address);
    return std::move(*this);
  }
  IntroductionBuilder& Presentation(const credential::VerifiablePresentation& presentation) &;
  IntroductionBuilder Presentation(const credential::VerifiablePresentation& presentation) && {
    Presentation(presentation);
    return std::move(*this);
  }
  // The asset must have been stored (id and key) by the time of Finish.
  IntroductionBuilder& Asset(const object::Object& asset) &;
  IntroductionBuilder Asset(const object::Object& asset) && {
    Asset(asset);
    return std::move(*this);
  }
  IntroductionBuilder& Token(const token::Token& token) &;
  IntroductionBuilder Token(const token::Token& token) && {
    Token(token);
    return std::move(*this);
  }
  // STATUS_DOCUMENT_MESSAGE_ADDRESS_MISSING without an address; a presentation's own status
  // when it cannot be written; STATUS_OBJECT_ID_MISSING or STATUS_OBJECT_KEY_MISSING for an
  // asset that was never stored.
  Result<Content> Finish() const;
};

IntroductionBuilder NewIntroduction();

class Introduction
    : public internal::Wrapper<vumo_message_content_introduction, vumo_message_content_introduction_destroy> {
 public:
  using Wrapper::Wrapper;

  // Empty when the peer sent no address of at least 33 bytes.
  std::optional<signing::PublicKey> DocumentAddress() const;
  // Empty (no list) when one of the carried presentations does not parse.
  std::optional<std::vector<credential::VerifiablePresentation>> Presentations() const;
  // References (id, key, mime type) without data; the data comes with the account's download.
  std::vector<object::Object> Assets() const;
  // STATUS_TOKEN_VERSION_INVALID or STATUS_TOKEN_TYPE_INVALID when a carried token does not decode.
  Result<std::vector<token::Token>> Tokens() const;
};

// STATUS_MESSAGE_CONTENT_UNKNOWN for a content of another kind.
Result<Introduction> DecodeIntroduction(const Content& content);

}  // namespace vumo::binding::message
