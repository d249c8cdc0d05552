#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/sdk_error.hpp"

namespace vumo::core::transport::endpoint {

// One network endpoint of an account (relay, rpc or object store), split into what a
// connection needs.
struct Endpoint {
  std::string scheme;  // lower case: "ws", "wss", "http" or "https"
  std::string host;    // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" when the URL has none
  bool secure = false; // TLS ("wss" or "https")
};

// True for the hosts whose traffic never leaves the machine: 127.0.0.0/8, ::1 and localhost.
bool is_loopback_host(std::string_view host);

enum class Kind { Websocket, Http };

// Parses an absolute endpoint URL of the given kind ("ws"/"wss" or "http"/"https"). A
// plaintext scheme is accepted only for a loopback host, so that the tokens an account sends
// never cross a network in clear. Fails with `invalid` on anything else.
Result<Endpoint> parse(std::string_view url, Kind kind, SdkErrorKind invalid);

}  // namespace vumo::core::transport::endpoint
