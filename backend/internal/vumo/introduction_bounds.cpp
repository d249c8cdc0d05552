/*
 * Checks the claims of an incoming introduction before processIntroduction uses them, and names
 * the first one it refuses. It walks the presentations and their credentials in order, testing the
 * display name in one presentation type and the two addresses in the other. What it cannot read
 * counts as no failure here, because the caller decodes the same parts again and stops on them
 * itself.
 */
#include "internal/vumo/introduction_bounds.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"

namespace zub::vumo {

namespace {

// An identifier text whose address part (the third ":"-separated field) is an address as the
// console writes one: 66 lower-case hexadecimal characters of a signing key.
bool namesAnAddress(std::string_view claim) {
  const std::size_t first = claim.find(':');
  if (first == std::string_view::npos) return false;
  const std::size_t second = claim.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view address = claim.substr(second + 1);
  // Drops what follows a further colon: "a:b:c:d" leaves "c", and with no further colon the rest
  // stays whole.
  address = address.substr(0, address.find(':'));
  const auto decoded = bnd::signing::FromAddress(address);
  // Writing the decoded address back and comparing refuses a spelling that decodes but is not the
  // form String() gives.
  return decoded && decoded->String() == address;
}

// The pointer leads into `claims`, so it must not outlive them; an absent claim and one that is
// not text both give null.
const std::string* textClaim(const bnd::credential::Claims& claims, const char* name) {
  const auto at = claims.find(name);
  return at != claims.end() && at->second.is_string() ? at->second.get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::optional<std::string> IntroductionFieldOverBound(const bnd::message::Introduction& introduction) {
  const auto presentations = introduction.Presentations();
  if (!presentations) return std::nullopt;
  for (const auto& presentation : *presentations) {
    const auto types = presentation.PresentationType();
    if (types.size() < 2) continue;
    const bool custom = types[1] == "CustomPresentation";
    const bool aliases = types[1] == "AliasesPresentation";
    if (!custom && !aliases) continue;
    for (const auto& credential : presentation.Credentials()) {
      const auto claims = credential.CredentialSubjectClaims();
      if (!claims) continue;
      if (custom) {
        const std::string* name = textClaim(*claims, "displayName");
        if (name && models::NameFailure(*name)) return "displayName";
        continue;
      }
      for (const char* field : {"productionAddress", "sandboxAddress"}) {
        const std::string* claim = textClaim(*claims, field);
        if (claim && !namesAnAddress(*claim)) return field;
      }
    }
  }
  return std::nullopt;
}

void WarnIntroductionOverBound(const std::string& sender, std::string_view field) {
  Stderr().Warn("introduction refused: a field is over its bound or not an address, nothing stored",
                {{"from", sender}, {"field", field}});
}

}  // namespace zub::vumo
