#pragma once

#include <string_view>

namespace vumo::core::transport::endpoint {

// The one root certificate authority that the SDK's network clients trust on their own
// (PEM text). Which authority it is belongs to the deployment; tests hand the clients a
// certificate authority of their own instead.
std::string_view builtin_root_certificate();

}  // namespace vumo::core::transport::endpoint
