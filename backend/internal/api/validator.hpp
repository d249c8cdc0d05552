#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/models/names.hpp"
#include "internal/server/http.hpp"

namespace zub::api {

// The declarative validator of request records. Rules: "required" (a non-empty text), "email"
// (an address of the usual form: a dot-atom local part, "@", a dotted domain of letters, digits
// and hyphens) and "name" (see NameFailure; the empty text passes, for optional names). A field
// fails on its first failing rule. The answer is the console's own words, one phrase per failed
// field naming it by its JSON key, joined by "; ": "name is required; code is required".
class CustomValidator final : public server::Validator {
 public:
  std::optional<std::string> Validate(std::string_view record,
                                      const std::vector<server::ValidatedField>& fields) const override;
};

// What the name of an organisation, application or SDK instance may be: the one rule of a name
// given (models::NameFailure), a peer's included; nothing when `text` is such a name, else what
// is wrong, as in "must not be blank".
using models::kMaxNameCharacters;
using models::NameFailure;

bool IsEmailAddress(std::string_view text);

}  // namespace zub::api
