#include "internal/domain/models/names.hpp"

namespace zub::models {

std::optional<std::string> NameTextFailure(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // C0, DEL and C1 (U+0080..U+009F, 0xC2 0x80..0x9F in UTF-8): nothing a name shows.
    if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) return "must not contain control characters";
    // U+2028 and U+2029 (0xE2 0x80 0xA8 and 0xA9) break a line as a line feed does.
    if (c == 0xe2 && next == 0x80 && i + 2 < text.size()) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third == 0xa8 || third == 0xa9) return "must not contain line or paragraph separators";
    }
    if ((c & 0xc0) != 0x80) ++characters;
  }
  if (characters > kMaxNameCharacters) return "must be at most " + std::to_string(kMaxNameCharacters) + " characters";
  return std::nullopt;
}

namespace {

// The length of the white space character that `text` starts with, or 0. White space is what
// the page's forms trim before they call a name blank (JavaScript's trim: its WhiteSpace and
// LineTerminator), so that the console and its page refuse the same names.
std::size_t WhiteSpaceAt(std::string_view text) {
  static constexpr std::string_view kWhiteSpace[] = {
      "\t", "\n", "\v", "\f", "\r", " ",
      "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
      "\ufeff",
  };
  for (const std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::optional<std::string> NameFailure(std::string_view text) {
  std::string_view rest = text;
  while (const std::size_t length = WhiteSpaceAt(rest)) rest.remove_prefix(length);
  if (rest.empty()) return "must not be blank";
  return NameTextFailure(text);
}

}  // namespace zub::models
