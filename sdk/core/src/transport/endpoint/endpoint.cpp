/*
 * Splits a URL into scheme, host, port and request target, reporting each failure as the error
 * kind the caller chose. Unencrypted schemes are accepted only for loopback hosts, which
 * is_loopback_host decides from the text alone, without a name lookup.
 */
#include "transport/endpoint/endpoint.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace vumo::core::transport::endpoint {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string name = lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name == "::1" || name == "0:0:0:0:0:0:0:1") return true;
  // Dotted IPv4 with a first octet of 127 and three more octets of 0..255.
  int octets = 0;
  std::size_t pos = 0;
  int first = -1;
  // The bound includes size() so that an empty name or a remaining final dot yields an empty part,
  // which is rejected.
  while (pos <= name.size()) {
    std::size_t end = name.find('.', pos);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + pos, end - pos);
    int value = 0;
    if (part.empty() || part.size() > 3 ||
        !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // Cannot fail, as the part is one to three digits.
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    if (octets == 0) first = value;
    ++octets;
    pos = end + 1;
    if (end == name.size()) break;
  }
  // Short forms such as 127.1 have too few octets and do not count.
  return octets == 4 && first == 127;
}

Result<Endpoint> parse(std::string_view url, Kind kind, SdkErrorKind invalid) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return fail(invalid);
  const boost::urls::url_view& view = *parsed;
  Endpoint endpoint;
  endpoint.scheme = lower(view.scheme());
  const std::string_view plain = kind == Kind::Websocket ? "ws" : "http";
  const std::string_view tls = kind == Kind::Websocket ? "wss" : "https";
  if (endpoint.scheme == tls) {
    endpoint.secure = true;
  } else if (endpoint.scheme != plain) {
    return fail(invalid);
  }
  // host_address drops the brackets of an IPv6 literal, so [::1] can match the loopback test.
  endpoint.host = view.host_address();
  if (endpoint.host.empty() || view.has_userinfo()) return fail(invalid);
  if (!endpoint.secure && !is_loopback_host(endpoint.host)) return fail(invalid);
  if (view.has_port()) {
    // port_number also gives 0 for a port that does not fit 16 bits.
    if (view.port().empty() || view.port_number() == 0) return fail(invalid);
    endpoint.port = view.port_number();
  } else {
    endpoint.port = endpoint.secure ? 443 : 80;
  }
  // Path and query stay percent-encoded. A wss URL with no path and the query x=1 gives the target
  // /?x=1.
  endpoint.target = std::string(view.encoded_path());
  if (endpoint.target.empty()) endpoint.target = "/";
  if (view.has_query()) endpoint.target += "?" + std::string(view.encoded_query());
  return endpoint;
}

}  // namespace vumo::core::transport::endpoint
