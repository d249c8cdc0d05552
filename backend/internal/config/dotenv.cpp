/*
 * Turns the text of a .env file into a map from upper-cased keys to values, or into an error that
 * names a line. ParseDotenv moves a position through the text one entry at a time, skipping blank
 * and "#" lines; a quoted value can carry it over several lines. The first malformed entry ends
 * the parse, so a partial map is never returned.
 */
#include "internal/config/dotenv.hpp"

#include <cctype>

namespace zub::config {

namespace {

// The result is a view into the same buffer, which the quoted branch relies on to find its place
// in the whole text. A carriage return is dropped only at the end, for CRLF line ends.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> ParseDotenv(std::string_view text) {
  // Editors on some systems save UTF-8 with a byte-order mark; read as text, it would become
  // part of the first key and refuse the file for a character nobody can see.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::map<std::string, std::string> values;
  std::size_t line_number = 0;
  std::size_t position = 0;
  // A last line without a newline sets next to size + 1, which ends the loop; text ending in a
  // newline gets one more round with an empty line.
  while (position <= text.size()) {
    std::size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    ++line_number;
    std::string_view line = trim(text.substr(position, end - position));
    std::size_t next = end + 1;
    auto fail = [&](std::string_view why) {
      return std::unexpected("dotenv: line " + std::to_string(line_number) + ": " + std::string(why));
    };
    if (line.empty() || line.front() == '#') {
      position = next;
      continue;
    }
    if (line.starts_with("export ")) line = trim(line.substr(7));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail("expected KEY=VALUE");
    const std::string_view key = trim(line.substr(0, equals));
    if (!valid_key(key)) return fail("invalid key");
    std::string_view raw = trim(line.substr(equals + 1));
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      // A quoted value may span lines; continue reading from the opening quote in the text.
      std::size_t cursor = static_cast<std::size_t>(raw.data() - text.data()) + 1;
      bool closed = false;
      while (cursor < text.size()) {
        const char c = text[cursor];
        if (c == quote) {
          closed = true;
          break;
        }
        if (c == '\n') ++line_number;
        // Only double quotes take escapes: "a\tb" holds a tab, while single quotes keep the
        // backslash. An escaped double quote is consumed here and so does not close the value.
        if (quote == '"' && c == '\\' && cursor + 1 < text.size()) {
          const char escaped = text[++cursor];
          switch (escaped) {
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            default: value.push_back(escaped);
          }
        } else {
          value.push_back(c);
        }
        ++cursor;
      }
      if (!closed) return fail("unterminated quoted value");
      std::size_t rest_end = text.find('\n', cursor);
      if (rest_end == std::string_view::npos) rest_end = text.size();
      const std::string_view rest = trim(text.substr(cursor + 1, rest_end - cursor - 1));
      if (!rest.empty() && rest.front() != '#') return fail("unexpected text after quoted value");
      // Resumes after the line holding the closing quote, which may be far below the key's line.
      next = rest_end + 1;
    } else {
      // The space belongs to the mark: "a#b" stays whole, "a #b" gives "a".
      const std::size_t comment = raw.find(" #");
      value = std::string(trim(comment == std::string_view::npos ? raw : raw.substr(0, comment)));
    }
    std::string upper(key);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Keys differing only in case share one entry, and the later line wins.
    values[upper] = std::move(value);
    position = next;
  }
  return values;
}

}  // namespace zub::config
