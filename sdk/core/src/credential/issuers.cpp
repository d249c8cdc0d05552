// The preset issuers alone in this file: a build that must trust other issuers compiles it
// again with its own values and links that copy instead, leaving the rest of the module as it is.
#include "credential/registry.hpp"

namespace vumo::core::credential::registry {

namespace {

#if !defined(VUMO_PRODUCTION_ISSUER_HEX) || !defined(VUMO_SANDBOX_ISSUER_HEX)
#error "the preset issuer addresses come from the build (VUMO_PRODUCTION_ISSUER_HEX, VUMO_SANDBOX_ISSUER_HEX)"
#endif

constexpr bool is_issuer_hex(std::string_view text) {
  if (text.size() != 66 || !text.starts_with("00")) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

constexpr std::string_view kProductionIssuer = VUMO_PRODUCTION_ISSUER_HEX;
constexpr std::string_view kSandboxIssuer = VUMO_SANDBOX_ISSUER_HEX;
// The presets must not fail to decode at run time, so a malformed value stops the build.
static_assert(is_issuer_hex(kProductionIssuer), "VUMO_PRODUCTION_ISSUER_HEX must be 66 lower-case hex characters beginning 00");
static_assert(is_issuer_hex(kSandboxIssuer), "VUMO_SANDBOX_ISSUER_HEX must be 66 lower-case hex characters beginning 00");

}  // namespace

const std::string_view kProductionIssuerHex = kProductionIssuer;
const std::string_view kSandboxIssuerHex = kSandboxIssuer;

}  // namespace vumo::core::credential::registry
