/*
 * Helpers for HTTP messages: a header list matched without regard to case, lookup of query and
 * path parameters, and JSON output. Query lookup decodes each key and value through PercentDecode,
 * which reports malformed escapes through a flag. On the way out, WriteError picks the status and
 * message, ErrorBody wraps the text using JSONString, and WriteJSON sends it. JSONString relies on
 * the UTF-8 decoder here, so bad input bytes are replaced, not copied into the output.
 */
#include "internal/server/http.hpp"

#include <algorithm>
#include <cctype>

namespace zub::server {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a signed char
           // holds for bytes from 0x80 up.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  // Reads the first byte unchecked, so `text` must not be empty. On failure `code_point` is left
  // unchanged.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // within bounds.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (byte(i) & 0x3f);
  }
  // Rejects overlong forms (C0 80 gives 0, below the minimum 0x80), values past the Unicode range
  // and UTF-16 surrogates.
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  code_point = value;
  return length;
}

}  // namespace

// The first match in insertion order wins; an absent field and an empty value look the same, and
// Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (same_name(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const auto& field) { return same_name(field.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  // Removes every field of that name, whatever its case, and must run before `name` is moved from.
  // The replacement goes to the end of the list.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return same_name(field.first, name); });
}

std::string PercentDecode(std::string_view text, bool plus_is_space, bool& ok) {
  ok = true;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%41" passes with i = 0 and size 3, while "%4" fails. Failure
      // discards what was decoded so far.
      if (i + 2 >= text.size()) {
        ok = false;
        return {};
      }
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) {
        ok = false;
        return {};
      }
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Request::QueryParam(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    bool ok = false;
    const std::string key = PercentDecode(pair.substr(0, equals), true, ok);
    // A key that cannot be decoded is skipped, so one malformed pair does not hide later ones.
    if (!ok || key != name) continue;
    if (equals == std::string_view::npos) return {};
    std::string value = PercentDecode(pair.substr(equals + 1), true, ok);
    // A matching key with a malformed value does not end the search: "a=%zz&a=1" gives "1" for
    // "a".
    if (ok) return value;
  }
  return {};
}

std::string Request::Param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string{} : it->second;
}

std::string JSONString(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence(text.substr(i), code_point);
    if (length == 0) {
      out += "\\ufffd";
      // Advances one byte only, so decoding resumes at the next byte: E2 82 followed by a quote
      // gives two replacements, and the quote is still escaped.
      ++i;
      continue;
    }
    if (length > 1) {
      // JSON allows these two separators raw, but older JavaScript treats them as line ends inside
      // string literals.
      if (code_point == 0x2028 || code_point == 0x2029) {
        out += code_point == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string ErrorBody(std::string_view message) { return "{\"message\":" + JSONString(message) + "}\n"; }

void WriteJSON(ResponseWriter& writer, int status, std::string_view json) {
  writer.Header().Set("Content-Type", "application/json");
  writer.WriteHeader(status);
  writer.Write(json);
}

void WriteError(const Request& request, ResponseWriter& writer, const HTTPError& error) {
  // Once a response is committed, an error can no longer replace it, so nothing is written.
  if (writer.Committed()) return;
  const int status = error.status.value_or(500);
  // An error without a status becomes a 500 with a generic text; its own message is not sent to
  // the client.
  const std::string message = error.status ? error.message : std::string("Internal Server Error");
  // A response to HEAD carries no body, so only the status goes out.
  if (request.method == "HEAD") {
    writer.WriteHeader(status);
    return;
  }
  WriteJSON(writer, status, ErrorBody(message));
}

}  // namespace zub::server
