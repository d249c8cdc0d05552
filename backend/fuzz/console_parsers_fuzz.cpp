// The console's readers of outside input, called directly: the first byte picks the reader,
// the rest is its input (for two-part inputs, split at the first line feed). Each must answer
// malformed input with an error, never crash, and keep the properties checked below.
#include <chrono>
#include <compare>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/handlers/binder.hpp"
#include "internal/api/handlers/multipart_form.hpp"
#include "internal/domain/auth/jwt.hpp"
#include "internal/server/http.hpp"
#include "internal/update/changelog.hpp"
#include "internal/update/semver.hpp"

namespace {

using namespace zub;

// The token seeds are signed with this same text, so change both together or those seeds stop at
// the signature.
constexpr std::string_view kSecret = "fuzz-secret-0123456789abcdef";

// The two halves of a two-part input.
std::pair<std::string_view, std::string_view> split(std::string_view text) {
  const auto newline = text.find('\n');
  // Without a line feed the whole input is the first half and the second is empty. Later line
  // feeds stay in the second half, as a multipart body needs.
  if (newline == std::string_view::npos) return {text, {}};
  return {text.substr(0, newline), text.substr(newline + 1)};
}

void percent_and_query(std::string_view text) {
  bool ok = true;
  const std::string path = server::PercentDecode(text, false, ok);
  bool form_ok = true;
  const std::string form = server::PercentDecode(text, true, form_ok);
  // An escape such as %2F turns three bytes into one and nothing grows, so a successful decode can
  // never be longer than its source.
  if (ok && path.size() > text.size()) std::abort();
  server::Request request;
  request.raw_query = std::string(text);
  const auto [name, _] = split(text);
  (void)request.QueryParam(name);
  (void)request.QueryParam("token");
  (void)server::JSONString(text);
}

void token(std::string_view text) {
  // A fixed clock, equal to the moment the token seed is issued, keeps an input's result the same
  // on whatever day it runs.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1750000000));
  if (auto claims = auth::ParseToken(text, kSecret, now)) {
    // A token that verifies is one this secret signed: its parts are base64url.
    const auto dot = text.find('.');
    if (!auth::Base64UrlDecode(text.substr(0, dot))) std::abort();
  }
  // Only the canonical spelling may decode. "QQ" is the byte 0x41; "QR" differs only in unused low
  // bits, so if it were accepted it would encode back as "QQ" and abort here.
  if (auto decoded = auth::Base64UrlDecode(text)) {
    if (auth::Base64UrlEncode(*decoded) != text) std::abort();
  }
}

void changelog(std::string_view text) {
  auto decoded = update::DecodeChangelog(text);
  if (!decoded) return;
  for (const auto& [version, data] : *decoded) {
    (void)update::ParseVersion(version);
    (void)update::formatNotes(data.Changes.Bugfixes, data.Changes.Features);
    (void)update::DownloadURLs("https://downloads.invalid", version);
  }
}

void semver(std::string_view text) {
  const auto [left, right] = split(text);
  auto a = update::ParseVersion(left);
  auto b = update::ParseVersion(right);
  if (!a || !b) return;
  const auto ab = update::ComparePrecedence(*a, *b);
  const auto ba = update::ComparePrecedence(*b, *a);
  // Swapping the arguments must flip the sign. Two positive answers fail the first test; a
  // positive ab with an equal ba passes it and fails the second.
  if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
  if (update::ComparePrecedence(*a, *a) != 0) std::abort();
}

void multipart(std::string_view text) {
  const auto [content_type, body] = split(text);
  server::Request request;
  request.method = "POST";
  request.headers.Add("Content-Type", std::string(content_type));
  request.body = std::string(body);
  handlers::MultipartLimits limits;
  limits.maxBytes = 4096;
  limits.maxParts = 16;
  limits.maxHeaderBytes = 512;
  auto form = handlers::ParseMultipartForm(request, limits);
  if (!form) return;
  std::size_t bytes = 0;
  std::size_t parts = 0;
  for (const auto& [name, values] : form->values) {
    parts += values.size();
    for (const auto& value : values) bytes += value.size();
  }
  for (const auto& [name, files] : form->files) {
    parts += files.size();
    for (const auto& file : files) bytes += file.content.size();
  }
  // Fields and files share the limits: 16 parts in total pass, and a 17th in an accepted form
  // aborts. Names and headers are not counted in the bytes.
  if (bytes > limits.maxBytes || parts > limits.maxParts) std::abort();
}

void json_binding(std::string_view text) {
  server::Request request;
  request.method = "POST";
  request.headers.Add("Content-Type", "application/json");
  request.body = std::string(text);
  std::string name;
  std::string environment;
  std::optional<models::Uuid> id;
  (void)handlers::BindJSON(request, {{"name", &name}, {"environment", &environment}, {"id", &id}});
  // The answer is an offset into the text, so it must name an existing byte: in ten bytes, 9 is
  // the last allowed and 10 aborts.
  if (auto deep = handlers::ExcessiveNesting(text); deep && *deep >= text.size()) std::abort();
  request.params["appid"] = std::string(text);
  (void)handlers::ParamUUID(request, "appid");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Guards the selector read below and size - 1, which would wrap round at zero.
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder gives each byte value a reader, so 7 runs the token reader just as 1 does. The
  // seeds' selector bytes follow this numbering.
  switch (data[0] % 6) {
    case 0: percent_and_query(rest); break;
    case 1: token(rest); break;
    case 2: changelog(rest); break;
    case 3: semver(rest); break;
    case 4: multipart(rest); break;
    default: json_binding(rest); break;
  }
  return 0;
}
