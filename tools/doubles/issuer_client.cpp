/*
 * Fetches one credential from the development issuer with a single blocking HTTP POST. The URL is
 * taken apart and limited to loopback hosts before anything is sent, the request is built as JSON,
 * and the body of a 200 answer is decoded into a credential. Each kind of failure, from a bad URL
 * to an undecodable answer, comes back as text in the Expected.
 */
#include "issuer_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

#include <vumo.h>

namespace vumo::doubles {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Url {
  std::string host;
  std::string port;
  std::string target;
};

Expected<Url> parse_url(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::unexpected("issuer URL: only http:// on a loopback host is taken");
  const std::string rest = url.substr(kScheme.size());
  // Without a slash, substr takes npos as its length, so all of the rest is the authority and the
  // target becomes "/". With "localhost:8080/x" the authority is "localhost:8080" and the target
  // "/x".
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  Url parsed;
  parsed.target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = authority;
  parsed.port = "80";
  // An IPv6 host contains colons itself, so its port is looked for only after the bracket:
  // "[::1]:8080" gives host "::1" and port "8080", and "[::1]" keeps port 80.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::unexpected("issuer URL: bad host");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') parsed.port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    parsed.port = authority.substr(colon + 1);
  }
  // The issuer answers without authentication and in the clear: it is a loopback service only.
  if (host != "127.0.0.1" && host != "localhost" && host != "::1")
    return std::unexpected("issuer URL: only a loopback host is taken, not " + host);
  // The name is replaced by the IPv4 loopback address, so the connection does not depend on how
  // the machine resolves it.
  parsed.host = host == "localhost" ? "127.0.0.1" : host;
  return parsed;
}

}  // namespace

Expected<binding::credential::VerifiableCredential> request_development_credential(
    const std::string& issuer_url, const std::string& type, const binding::signing::PublicKey& subject,
    const std::string& claims_json, const CredentialValidity& validity) {
  auto url = parse_url(issuer_url);
  if (!url) return std::unexpected(url.error());
  // With exceptions turned off, bad text gives a discarded value, which is reported like the other
  // failures instead of being thrown.
  const nlohmann::json claims = nlohmann::json::parse(claims_json, nullptr, false);
  if (claims.is_discarded()) return std::unexpected("issuer request: claims are not JSON");
  nlohmann::json asked{{"type", type}, {"subject", subject.String()}, {"claims", claims}};
  // Counts are whole seconds since the epoch. A bound that is not given leaves its field out of
  // the request.
  if (validity.valid_from) asked["validFrom"] = validity.valid_from->time_since_epoch().count();
  if (validity.valid_until) asked["validUntil"] = validity.valid_until->time_since_epoch().count();
  const std::string body = asked.dump();

  http::response<http::string_body> response;
  // The resolver, the connection and the HTTP calls throw on failure; the catch turns that into an
  // error text.
  try {
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    beast::tcp_stream stream(context);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(resolver.resolve(url->host, url->port));
    http::request<http::string_body> request(http::verb::post, url->target, 11);
    request.set(http::field::host, url->host);
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    // Sets the content length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::read(stream, buffer, response);
    beast::error_code ignored;
    // The answer has been read in full by now, so an error while shutting down changes nothing and
    // is dropped.
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  } catch (const std::exception& error) {
    return std::unexpected(std::string("issuer request: ") + error.what());
  }
  // Only 200 counts as success; another 2xx status is an error too, reported with the body.
  if (response.result() != http::status::ok)
    return std::unexpected("issuer request: status " + std::to_string(response.result_int()) + ": " + response.body());
  vumo_verifiable_credential* decoded = nullptr;
  const std::string& json = response.body();
  const vumo_status status = vumo_verifiable_credential_decode(
      &decoded, reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  if (auto checked = binding::check(status); !checked)
    return std::unexpected(describe("issued credential", checked.error()));
  return binding::credential::newVerifiableCredential(decoded);
}

}  // namespace vumo::doubles
