#pragma once

#include <string>

namespace zub::dto {

struct CreateSDKRequest {
  std::string Name;
  std::string Code;  // the pairing code the SDK printed; never logged
};

struct UpdateSDKRequest {
  std::string Name;
};

}  // namespace zub::dto
