#pragma once

// What a peer's introduction may make the console store or log: a name held to the rule of
// the names the console's own forms accept (not blank, its length, no control character, no
// line break), aliases that are addresses, and an image of a logo's size. An introduction over
// any of them is refused whole.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/models/names.hpp"
#include "internal/vumo/client.hpp"
#include "message/introduction.hpp"

namespace zub::vumo {

// Bytes of the image an introduction carries: the bound of a logo the console's pages upload,
// and the limit of the image's download.
inline constexpr std::size_t kMaxIntroductionImageBytes = 102'400;

// The claim of the first field of `introduction` that is over its bound, breaks the name rule
// or is not an address ("displayName", "productionAddress" or "sandboxAddress"); none when
// every one is within.
// Only the presentations the console reads are looked at, and only claims given as text.
std::optional<std::string> IntroductionFieldOverBound(const bnd::message::Introduction& introduction);

// The one line an introduction refused over a bound leaves: who sent it and which field,
// never what the field held.
void WarnIntroductionOverBound(const std::string& sender, std::string_view field);

}  // namespace zub::vumo
