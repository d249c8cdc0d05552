#pragma once

#include <string>

namespace zub::dto {

// One event of a login stream. Every field but `Status` is left out of the JSON when empty.
struct AuthResponse {
  std::string Status;
  std::string QRCode;
  std::string DynamicLink;
  std::string Token;
  std::string Error;
  std::string Email;
  std::string Image;
};

}  // namespace zub::dto
