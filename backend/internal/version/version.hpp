#pragma once

#include <string>

namespace zub::version {

// The build's version text, or "dev" when the build gave none.
const std::string& Version();
// The build's revision text, or "unknown" when the build gave none.
const std::string& Revision();

}  // namespace zub::version
