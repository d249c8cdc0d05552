#pragma once

// What a name the console stores may hold, whoever gives it: an administrator through the
// console's forms or a peer in its introduction. A name shows on one line of a page and of a
// log, so it holds no control character and no line break of any kind.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zub::models {

// Characters (code points) of a name at most.
inline constexpr std::size_t kMaxNameCharacters = 255;

// Nothing when `text` is at most kMaxNameCharacters long and holds no control character (C0,
// DEL, C1; NUL included) and no line or paragraph separator (U+2028, U+2029); else what is
// wrong, as in "must not contain control characters". The empty text passes.
std::optional<std::string> NameTextFailure(std::string_view text);

// The rule of a name given at all, from a form or in a peer's introduction: not blank (empty or
// only white space, Unicode's included as the page's forms count it; "must not be blank"), and
// NameTextFailure.
std::optional<std::string> NameFailure(std::string_view text);

}  // namespace zub::models
