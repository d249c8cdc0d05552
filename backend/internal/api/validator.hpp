#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/http.hpp"

namespace zub::api {

// The declarative validator of request records. Rules: "required" (a non-empty text) and
// "email" (an address of the usual form: a dot-atom local part, "@", a dotted domain of
// letters, digits and hyphens). A field fails on its first failing rule; each failure is
// one line "Key: '<record>.<field>' Error:Field validation for '<field>' failed on the '<rule>' tag".
class CustomValidator final : public server::Validator {
 public:
  std::optional<std::string> Validate(std::string_view record,
                                      const std::vector<server::ValidatedField>& fields) const override;
};

bool IsEmailAddress(std::string_view text);

}  // namespace zub::api
