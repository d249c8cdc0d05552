/*
 * Splits a multipart body held in memory into text values and files, keyed by field name.
 * ParseMultipartForm takes the boundary from the request's Content-Type, finds the first
 * delimiter, then walks the body part by part with a single forward-moving position. The same
 * header-value parser reads the request's Content-Type and the Content-Disposition of a part.
 * Limits are checked during the walk, and the first failure drops the whole form, so a caller gets
 * a complete form or an error.
 */
#include "internal/api/handlers/multipart_form.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace zub::handlers {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media type (lower case) and its parameters (names lower case) of a header value such as
// `form-data; name="a"; filename="b.json"`. Nothing when a parameter is malformed.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

// Walks the parameters from left to right. For `form-data; name="a;b"` the type is cut at the
// first semicolon, and the quoted branch then reads a;b whole, because a semicolon ends only an
// unquoted value.
std::optional<MediaType> parse_media_type(std::string_view value) {
  MediaType result;
  const std::size_t semicolon = value.find(';');
  result.type = lower(trim(value.substr(0, semicolon)));
  if (result.type.empty()) return std::nullopt;
  // Without a semicolon the position starts at the end, so the loop is skipped and the parameters
  // stay empty.
  std::size_t position = semicolon == std::string_view::npos ? value.size() : semicolon + 1;
  while (position < value.size()) {
    while (position < value.size() && (value[position] == ' ' || value[position] == '\t')) ++position;
    // Blanks after a last semicolon are accepted, not taken for a nameless parameter.
    if (position >= value.size()) break;
    const std::size_t equals = value.find('=', position);
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string name = lower(trim(value.substr(position, equals - position)));
    if (name.empty()) return std::nullopt;
    position = equals + 1;
    std::string parameter;
    if (position < value.size() && value[position] == '"') {
      ++position;
      bool closed = false;
      while (position < value.size()) {
        const char c = value[position++];
        // A backslash makes the next character literal, so `"a\"b"` yields a"b instead of ending
        // at the inner quote.
        if (c == '\\' && position < value.size()) {
          parameter.push_back(value[position++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          parameter.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
      // Only blanks may stand between the closing quote and the next semicolon; `"a"x` is
      // rejected.
      while (position < value.size() && value[position] != ';') {
        if (value[position] != ' ' && value[position] != '\t') return std::nullopt;
        ++position;
      }
    } else {
      // With no further semicolon find returns npos, the largest size_t, so std::min picks the end
      // of the value.
      const std::size_t end = std::min(value.find(';', position), value.size());
      parameter = std::string(trim(value.substr(position, end - position)));
      position = end;
    }
    if (position < value.size() && value[position] == ';') ++position;
    // A repeated parameter overwrites the earlier one: the last wins.
    result.params[name] = std::move(parameter);
  }
  return result;
}

// The false flag marks a badly formed body, as opposed to one that exceeds a limit.
MultipartError malformed(std::string detail) { return MultipartError{"multipart: " + std::move(detail), false}; }

}  // namespace

// The maps compare with std::less<>, so find accepts the string_view without building a string.
std::string MultipartForm::Value(std::string_view name) const {
  const auto it = values.find(name);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

// The pointer refers into this form's own storage, so it is valid only while the form lives and
// its files are not changed.
const MultipartFile* MultipartForm::File(std::string_view name) const {
  const auto it = files.find(name);
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::expected<MultipartForm, MultipartError> ParseMultipartForm(const server::Request& request,
                                                                const MultipartLimits& limits) {
  const auto mediaType = parse_media_type(request.headers.Get("Content-Type"));
  if (!mediaType || (mediaType->type != "multipart/form-data" && mediaType->type != "multipart/mixed")) {
    return std::unexpected(MultipartError{"request Content-Type isn't multipart/form-data", false});
  }
  const auto boundaryParam = mediaType->params.find("boundary");
  // RFC 2046 allows a boundary of at most 70 characters.
  if (boundaryParam == mediaType->params.end() || boundaryParam->second.empty() || boundaryParam->second.size() > 70) {
    return std::unexpected(MultipartError{"no multipart boundary param in Content-Type", false});
  }
  const std::string delimiter = "--" + boundaryParam->second;
  const std::string_view body = request.body;

  // The first delimiter opens the form; anything before it is preamble.
  std::size_t position;
  if (body.starts_with(delimiter)) {
    position = delimiter.size();
  } else {
    // The line break is part of the search, so delimiter text in the middle of a preamble line
    // does not count. With boundary x and the body "hi\r\n--x", first is 2 and the position
    // becomes 2 + 2 + 3 = 7, just past the delimiter.
    const std::size_t first = body.find("\r\n" + delimiter);
    if (first == std::string_view::npos) return std::unexpected(malformed("NextPart: EOF"));
    position = first + 2 + delimiter.size();
  }

  MultipartForm form;
  std::size_t parts = 0;
  std::size_t contentBytes = 0;
  const std::string nextDelimiter = "\r\n" + delimiter;
  // Each pass starts with the position just behind a delimiter. The position moves only over text
  // already matched, so it never passes the end of the body, where substr would throw.
  while (true) {
    if (body.substr(position).starts_with("--")) break;  // the closing delimiter
    // Transport padding after a delimiter is allowed before its line break.
    while (position < body.size() && (body[position] == ' ' || body[position] == '\t')) ++position;
    if (!body.substr(position).starts_with("\r\n")) return std::unexpected(malformed("NextPart: EOF"));
    position += 2;
    // Counted before the part is read: with the default limit the 256th part is accepted and the
    // 257th ends the parse. Parts that are ignored later count too.
    if (++parts > limits.maxParts) return std::unexpected(MultipartError{"multipart: too many parts", true});

    const std::size_t headerEnd = body.find("\r\n\r\n", position);
    // A part may have no headers, and then its blank line follows at once. This case must win over
    // headerEnd, which could be a blank line inside the content.
    const bool emptyHeader = body.substr(position).starts_with("\r\n");
    if (!emptyHeader && headerEnd == std::string_view::npos) return std::unexpected(malformed("malformed part header"));
    const std::size_t headerBlockEnd = emptyHeader ? position : headerEnd;
    if (headerBlockEnd - position > limits.maxHeaderBytes) {
      return std::unexpected(MultipartError{"multipart: part header too large", true});
    }
    server::Headers headers;
    for (std::size_t line = position; line < headerBlockEnd;) {
      // The last header line ends at headerBlockEnd itself, and adding 2 below then carries the
      // index past the block and ends the loop.
      const std::size_t lineEnd = std::min(body.find("\r\n", line), headerBlockEnd);
      const std::string_view field = body.substr(line, lineEnd - line);
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos || colon == 0) return std::unexpected(malformed("malformed part header"));
      headers.Add(std::string(trim(field.substr(0, colon))), std::string(trim(field.substr(colon + 1))));
      line = lineEnd + 2;
    }
    // Skips the blank line alone (2 bytes) or the last header's line break together with the blank
    // line (4 bytes).
    position = headerBlockEnd + (emptyHeader ? 2 : 4);

    // The line break before a delimiter belongs to the delimiter: in "a\r\n\r\n--x" the content is
    // "a\r\n".
    const std::size_t contentEnd = body.find(nextDelimiter, position);
    if (contentEnd == std::string_view::npos) return std::unexpected(malformed("NextPart: EOF"));
    contentBytes += contentEnd - position;
    // The sum runs over the contents of the parts read so far and is tested before this one is
    // copied.
    if (contentBytes > limits.maxBytes) return std::unexpected(MultipartError{"multipart: message too large", true});
    std::string content(body.substr(position, contentEnd - position));
    position = contentEnd + nextDelimiter.size();

    const auto disposition = parse_media_type(headers.Get("Content-Disposition"));
    // The position is already past this part, so skipping it here cannot stall the loop.
    if (!disposition || disposition->type != "form-data") continue;  // not a form field: ignored
    const auto name = disposition->params.find("name");
    if (name == disposition->params.end() || name->second.empty()) continue;
    const auto filename = disposition->params.find("filename");
    // An empty file name, which browsers send for a file input left blank, makes the part a text
    // value, so File returns null for that field.
    if (filename != disposition->params.end() && !filename->second.empty()) {
      form.files[name->second].push_back(
          MultipartFile{filename->second, headers.Get("Content-Type"), std::move(content)});
    } else {
      form.values[name->second].push_back(std::move(content));
    }
  }
  return form;
}

}  // namespace zub::handlers
