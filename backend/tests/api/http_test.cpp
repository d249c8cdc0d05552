/*
 * Drives the console's HTTP server over local sockets and checks the statuses, headers and bodies
 * that come back. Tests built on test_server::Console see the console's own routes: the front end,
 * the token checks on /v1, the cross-origin rules and the websocket handshake. ProtectedRouteTest
 * instead puts a router with the token middleware around small handlers, so that a test can
 * observe what reaches a handler or hold one open halfway through its answer. Each exchange uses a
 * connection of its own, apart from the event stream test, which keeps a descriptor to look at an
 * answer while it is still being written.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/api/middleware/middleware.hpp"
#include "internal/api/validator.hpp"
#include "internal/domain/auth/context.hpp"
#include "internal/server/router.hpp"
#include "internal/server/server.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

namespace {

using test_client::request;
using test_server::kSecret;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The built front end that the executable embeds.
std::string read_source(const std::string& relative) {
  // Binary mode keeps every byte, so images and scripts can be compared with what the server
  // sends. A file that cannot be opened gives an empty string instead of an error.
  std::ifstream in(std::string(CONSOLE_WEB_ROOT) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Any header and payload, HMAC-SHA256-signed with the console's secret: a client that knows
// a valid signature scheme trying another algorithm name.
std::string signed_with_header(const std::string& header, const std::string& payload) {
  // The signature covers both encoded parts and the dot between them. The header goes in as given,
  // so the algorithm it names may differ from the HMAC-SHA256 that is really applied below.
  const std::string input = zub::auth::Base64UrlEncode(header) + "." + zub::auth::Base64UrlEncode(payload);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC reports the digest's real size through `length`, 32 bytes for SHA-256. The buffer is
  // sized for the largest digest, so only `length` bytes of it may be encoded.
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), digest, &length);
  return input + "." + zub::auth::Base64UrlEncode(std::string(reinterpret_cast<char*>(digest), length));
}

// What every answer of the front end carries; `host` is the websocket origin the policy names.
void expect_page_headers(const test_client::Response& response, const std::string& host, const std::string& target) {
  const std::string websocket = host.empty() ? "" : " ws://" + host + " wss://" + host;
  // The policy is compared as one whole string, so a directive that is added, dropped or moved
  // fails here and has to be changed in both places.
  EXPECT_EQ(response.header("content-security-policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
            "connect-src 'self'" + websocket + "; object-src 'none'; base-uri 'self'; form-action 'self'; "
            "frame-ancestors 'none'")
      << target;
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff") << target;
  EXPECT_EQ(response.header("referrer-policy"), "no-referrer") << target;
}

TEST(SpaTest, FrontEndPathsAndRedirects) {
  test_server::Console console;
  // Expected bodies are read when the test runs, so a rebuilt front end needs no edit here as long
  // as the server embeds the same build.
  const std::string index = read_source("index.html");
  const std::string script = read_source("static/js/main.js");
  // An empty body in the table below means "not checked". Without these two asserts an unreadable
  // file would silently turn off the comparisons that use it.
  ASSERT_FALSE(index.empty());
  ASSERT_FALSE(script.empty());
  struct Case {
    const char* target;
    int status;
    std::string body;  // empty: not checked
    const char* content_type;
    const char* location;
  };
  // Paths that match no file get the index page with 200, so a deep link such as /settings/users
  // still loads the front end; "/v1" without a further segment is one of them. A directory without
  // its final slash is redirected with its query kept, and /index.html is redirected to "/". Paths
  // with dot segments or doubled slashes are not resolved to a file: "/static/../manifest.json"
  // gives the index page, not the manifest.
  const Case cases[] = {
      {"/", 200, index, "text/html; charset=utf-8", ""},
      {"/apps/3f0c6a2e-1111-4222-8333-444455556666", 200, index, "text/html; charset=utf-8", ""},
      {"/settings/users", 200, index, "text/html; charset=utf-8", ""},
      {"/v1", 200, index, "text/html; charset=utf-8", ""},
      {"/static/js/main.js", 200, script, "text/javascript; charset=utf-8", ""},
      {"/static/js/main.js.map", 200, read_source("static/js/main.js.map"), "application/json", ""},
      {"/static/css/main.css", 200, read_source("static/css/main.css"), "text/css; charset=utf-8", ""},
      {"/manifest.json", 200, read_source("manifest.json"), "application/json", ""},
      {"/robots.txt", 200, read_source("robots.txt"), "text/plain; charset=utf-8", ""},
      {"/favicon.ico", 200, read_source("favicon.ico"), "image/vnd.microsoft.icon", ""},
      {"/logo192.png", 200, read_source("logo192.png"), "image/png", ""},
      {"/static/js", 301, "", "", "/static/js/"},
      {"/static/js/", 200, index, "text/html; charset=utf-8", ""},
      {"/static/js?x=1", 301, "", "", "/static/js/?x=1"},
      {"/index.html", 301, "", "", "/"},
      {"/static/../manifest.json", 200, index, "text/html; charset=utf-8", ""},
      {"/static//js/main.js", 200, index, "text/html; charset=utf-8", ""},
      {"/%2e%2e/etc/passwd", 200, index, "text/html; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    const auto response = request(console.port, "GET", c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << c.target;
    }
    if (*c.content_type) {
      EXPECT_EQ(response.header("content-type"), c.content_type) << c.target;
    }
    // Compared in each row. An absent header reads as an empty string, so the 200 rows also prove
    // that no redirect target is sent.
    EXPECT_EQ(response.header("location"), c.location) << c.target;
    expect_page_headers(response, "127.0.0.1", c.target);
  }

  // Both ends of a byte range are included: 0-8 is nine bytes, hence substr(0, 9). The number
  // after the slash is the size of the whole page, not of the part.
  const auto ranged = request(console.port, "GET", "/", {{"Range", "bytes=0-8"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, index.substr(0, 9));
  EXPECT_EQ(ranged.header("content-range"), "bytes 0-8/" + std::to_string(index.size()));
  // HEAD must announce the length that GET would send while sending no body.
  const auto head = request(console.port, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(index.size()));
  expect_page_headers(head, "127.0.0.1", "HEAD /");
  // The range starts far past the end of the page. Even this error answer has to carry the page
  // headers.
  const auto out_of_range = request(console.port, "GET", "/", {{"Range", "bytes=999999999-"}});
  EXPECT_EQ(out_of_range.status, 416);
  expect_page_headers(out_of_range, "127.0.0.1", "416");
}

// The Host header names the websocket in the policy only when it cannot add to the policy.
TEST(SpaTest, PolicyNamesOnlyAPlainHost) {
  test_server::Console console;
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:8000", "localhost:8000"},
      {"[::1]:8000", "[::1]:8000"},
      {"console.example.org", "console.example.org"},
      {"evil; script-src *", ""},
      {"a b", ""},
      {"", ""},
  };
  // The raw exchange is needed because request() writes its own Host. A semicolon would end
  // connect-src and start a new directive, and a space would add another source, so for such hosts
  // the policy falls back to 'self'. The page itself is still served with 200.
  for (const auto& [host, named] : cases) {
    const auto response = test_client::exchange_raw(
        console.port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response.status, 200) << host;
    expect_page_headers(response, named, host);
  }
}

TEST(RouteProtectionTest, EveryPathUnderV1PassesBothTokenChecks) {
  test_server::Console console;
  const std::string good = test_server::valid_token();
  // The expiry lies far in the future, so a token carrying this payload can only be refused for
  // its header or signature.
  const std::string payload = R"({"aud":"0011aa","exp":4102444800})";
  // Signed with the right secret and expired since 1970, which leaves the expiry as the only
  // reason to refuse it.
  const auto expired = zub::auth::SignToken(nlohmann::ordered_json::parse(R"({"aud":"0011aa","exp":1000})"), kSecret);
  struct Case {
    const char* name;
    Headers headers;
    int status;
    const char* message;
  };
  // Every row asks for the same path, which has no route, so the outcome depends on the headers
  // alone. A missing or unusable Bearer value gives 400, a token that fails verification gives
  // 401, and a lower-case prefix gives 401 with a message of its own. Only the good token gets as
  // far as 404, which shows that the checks come before the route lookup: a caller without a token
  // cannot learn which routes exist.
  const Case cases[] = {
      {"no header", {}, 400, "missing or malformed jwt"},
      {"prefix only", {{"Authorization", "Bearer "}}, 400, "missing or malformed jwt"},
      {"other scheme", {{"Authorization", "Basic " + good}}, 400, "missing or malformed jwt"},
      {"malformed", {{"Authorization", "Bearer not.a.token"}}, 401, "invalid or expired jwt"},
      {"expired", {{"Authorization", "Bearer " + expired}}, 401, "invalid or expired jwt"},
      {"other secret", {{"Authorization", "Bearer " + test_server::valid_token("some-other-secret")}}, 401,
       "invalid or expired jwt"},
      {"alg HS384", {{"Authorization", "Bearer " + signed_with_header(R"({"alg":"HS384","typ":"JWT"})", payload)}}, 401,
       "invalid or expired jwt"},
      {"alg none",
       {{"Authorization", "Bearer " + zub::auth::Base64UrlEncode(R"({"alg":"none"})") + "." +
                              zub::auth::Base64UrlEncode(payload) + "."}},
       401, "invalid or expired jwt"},
      {"lower-case prefix", {{"Authorization", "bearer " + good}}, 401, "invalid token format"},
      {"valid token, unknown route", {{"Authorization", "Bearer " + good}}, 404, "Not Found"},
  };
  for (const Case& c : cases) {
    const auto response = request(console.port, "GET", "/v1/org", c.headers);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, zub::server::ErrorBody(c.message)) << c.name;
    EXPECT_EQ(response.header("content-type"), "application/json") << c.name;
    // The API's answers are neither sniffed nor kept by any cache, refusals included.
    EXPECT_EQ(response.header("x-content-type-options"), "nosniff") << c.name;
    EXPECT_EQ(response.header("cache-control"), "no-store") << c.name;
  }
  // A method the public websocket route does not answer is still behind the checks.
  EXPECT_EQ(request(console.port, "POST", "/v1/ws").status, 400);
  // With a good token the path is recognised but not the method, so the answer is 405 and not 404.
  EXPECT_EQ(request(console.port, "POST", "/v1/ws", {{"Authorization", "Bearer " + good}}).status, 405);
  // No token is sent, so this is a refusal. Its error body has to be left out because the method
  // is HEAD.
  EXPECT_EQ(request(console.port, "HEAD", "/v1/org").body, "");
}

// A protected route of the console's own shape, to see what reaches the handler.
class ProtectedRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.Use(zub::middleware::CORS(""));
    // Both checks belong to the group, so each route added through `group` sits behind them. They
    // are given the same secret that the test tokens are signed with; with different secrets no
    // token could pass both.
    auto group = routes_.AddGroup("/v1", {zub::middleware::JWTBearer(kSecret),
                                          zub::middleware::AuthMiddleware(zub::middleware::JWTConfig{kSecret})});
    // Echoes the claim and both parameters in one body that a test can compare whole. A missing
    // user address would show up as "?" instead of breaking the handler.
    group.GET("/apps/:appid/sdks/:sdkid", [](zub::server::Request& request, zub::server::ResponseWriter& writer) {
      const auto address = zub::auth::GetUserAddressFromContext(request.context);
      zub::server::WriteJSON(writer, 200,
                             "{\"user\":\"" + address.value_or("?") + "\",\"app\":\"" + request.Param("appid") +
                                 "\",\"sdk\":\"" + request.Param("sdkid") + "\"}");
      return zub::server::Result{};
    });
    // Overlaps with :sdkid above and is registered after it. A request for "special" must still
    // arrive here, so a fixed segment has to win over a parameter whatever the order of
    // registration.
    group.GET("/apps/:appid/sdks/special", [](zub::server::Request&, zub::server::ResponseWriter& writer) {
      zub::server::WriteJSON(writer, 200, "{\"special\":true}");
      return zub::server::Result{};
    });
    routes_.SetValidator(&validator_);
    // The raw body stands in for the field "Name". An empty body fails "required" and returns 400,
    // while any other body returns 201 with its size, which tells the size tests that the handler
    // saw all of it.
    group.POST("/apps", [](zub::server::Request& request, zub::server::ResponseWriter& writer) {
      // The validation hook reaches the handler with the request.
      if (auto failure = request.Validate("CreateAppRequest", {{"Name", request.body, "required"}})) {
        return zub::server::Fail(400, *failure);
      }
      zub::server::WriteJSON(writer, 201, "{\"size\":" + std::to_string(request.body.size()) + "}");
      return zub::server::Result{};
    });
    // The error has no status of its own, only an internal message. The tests expect this to
    // become a 500 with a general text.
    group.GET("/broken", [](zub::server::Request&, zub::server::ResponseWriter&) {
      return zub::server::Result(zub::server::HTTPError{std::nullopt, "database is on fire"});
    });
    // Sends one event, then blocks until a test sets release_. In between, the answer is provably
    // unfinished, so whatever the client has received by then was flushed and not held back until
    // the handler returned.
    group.GET("/events", [this](zub::server::Request&, zub::server::ResponseWriter& writer) {
      writer.Header().Set("Content-Type", "text/event-stream");
      writer.Write("data: {\"status\":\"first\"}\n\n");
      writer.Flush();
      std::unique_lock lock(mutex_);
      // The predicate covers both a release that came before the wait and a spurious wake-up; a
      // bare wait could miss the first and would return too early on the second.
      released_.wait(lock, [this] { return release_; });
      writer.Write("data: {\"status\":\"completed\"}\n\n");
      return zub::server::Result{};
    });
    zub::server::ServerOptions options;
    // A small limit lets the tests cross it with a few kilobytes. The error text expected in
    // OversizedBodiesAre413 names this value and must change with it.
    options.max_body_bytes = 4096;
    // The lambda reads routes_ through `this` from the server's side, so all routes are registered
    // before serving starts and the fixture must outlive the serving thread.
    server_ = std::make_unique<zub::server::Server>(
        [this](zub::server::Request& request, zub::server::ResponseWriter& writer) { routes_.Serve(request, writer); },
        options);
    // Port "0" lets the system pick a free port, so tests can run side by side. Listen returns a
    // value only on failure, and the real port is read after it has succeeded.
    ASSERT_FALSE(server_->Listen("127.0.0.1", "0").has_value());
    port_ = server_->Port();
    // Serve occupies its thread until Stop is called, so it cannot run on the thread of the test.
    serving_ = std::thread([this] { server_->Serve(); });
  }
  // The order matters: handlers are released first, then the server is stopped, then its thread is
  // joined. If a test fails early, a handler may still be waiting in /v1/events, and it would
  // never return without the release.
  void TearDown() override {
    {
      // Setting the flag under the mutex keeps the change from falling between the handler's check
      // of the predicate and its going to sleep, where the notification would be lost.
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_->Stop();
    serving_.join();
  }

  Headers bearer() const { return {{"Authorization", "Bearer " + test_server::valid_token()}}; }

  // The declaration order follows use: routes_ is given a pointer to validator_, and server_ calls
  // into routes_. Destruction runs in reverse, so nothing is destroyed before its user.
  zub::api::CustomValidator validator_;
  zub::server::Router routes_;
  std::unique_ptr<zub::server::Server> server_;
  std::uint16_t port_ = 0;
  std::thread serving_;
  std::mutex mutex_;
  std::condition_variable released_;
  // Guarded by mutex_. Once true it stays true for the rest of the test, so a second request for
  // /v1/events would not block.
  bool release_ = false;
};

TEST_F(ProtectedRouteTest, ClaimsAndParametersReachTheHandler) {
  // "s%2F2" is one path segment and must reach the handler as "s/2". If the path were decoded
  // before it was split, the slash would make an extra segment and the route would not match.
  const auto response = request(port_, "GET", "/v1/apps/a1/sdks/s%2F2", bearer());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"user":"0011aa","app":"a1","sdk":"s/2"})");
  EXPECT_EQ(request(port_, "GET", "/v1/apps/a1/sdks/special", bearer()).body, R"({"special":true})");
  EXPECT_EQ(request(port_, "GET", "/v1/apps/a1/sdks/s2").status, 400);
  // An empty segment does not match :appid, so the handler is never called with an empty id.
  EXPECT_EQ(request(port_, "GET", "/v1/apps//sdks/s2", bearer()).status, 404);
  const auto broken = request(port_, "GET", "/v1/broken", bearer());
  EXPECT_EQ(broken.status, 500);
  // The handler's own text, "database is on fire", must not reach the client.
  EXPECT_EQ(broken.body, zub::server::ErrorBody("Internal Server Error"));
}

TEST_F(ProtectedRouteTest, OversizedBodiesAre413) {
  // A body of exactly 4096 bytes is accepted: the limit itself is still allowed.
  EXPECT_EQ(request(port_, "POST", "/v1/apps", bearer(), std::string(4096, 'x')).status, 201);
  // Without a body the request passes the size check and fails later, in the handler's validation.
  EXPECT_EQ(request(port_, "POST", "/v1/apps", bearer()).body,
            zub::server::ErrorBody("name is required"));
  // Declared too large: refused from the header alone.
  const auto declared = test_client::exchange_raw(
      port_, "POST /v1/apps HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + test_server::valid_token() +
                 "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 104857600\r\n\r\n");
  // 100 MiB were declared and no body byte was sent. A server that waited for the body would leave
  // the client with no answer and a status of 0.
  EXPECT_EQ(declared.status, 413);
  // The answer names the limit, so the user knows what to send instead.
  const std::string named =
      zub::server::ErrorBody("the request is too large: the console accepts at most 4 KiB (4,096 bytes) in one request");
  EXPECT_EQ(declared.body, named);
  // Chunked without a declared length: refused once the limit is passed.
  std::string chunked = "POST /v1/apps HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + test_server::valid_token() +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 0x400, or 1024, bytes. Four of them fill the 4096 allowed, and the fifth brings
  // the total to 5120.
  for (int i = 0; i < 5; ++i) chunked += "400\r\n" + std::string(1024, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  const auto streamed = test_client::exchange_raw(port_, chunked);
  EXPECT_EQ(streamed.status, 413);
  EXPECT_EQ(streamed.body, named);
}

TEST(BodyTooLargeMessage, NamesTheLimitInUnitsAndBytes) {
  // Whole multiples of a unit are named in that unit with the bytes in brackets; 1000 is no
  // multiple of 1024 and stays in bytes. The pair 1000 and 999 marks where the thousands separator
  // begins.
  const std::pair<std::size_t, const char*> cases[] = {
      {8 * 1024 * 1024, "8 MiB (8,388,608 bytes)"},
      {64 * 1024, "64 KiB (65,536 bytes)"},
      {1000, "1,000 bytes"},
      {999, "999 bytes"},
  };
  for (const auto& [limit, named] : cases) {
    EXPECT_EQ(zub::server::BodyTooLargeMessage(limit),
              std::string("the request is too large: the console accepts at most ") + named + " in one request");
  }
}

TEST_F(ProtectedRouteTest, EventStreamIsFlushedPerEvent) {
  // The descriptor is kept here because request() returns only once the stream has ended, which
  // would hide when each event arrived.
  const int fd = test_client::connect_local(port_);
  ASSERT_TRUE(test_client::send_all(fd, "GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                            test_server::valid_token() + "\r\n\r\n"));
  std::string received;
  // The head and the first event may come in separate reads, so bytes are collected until the
  // event shows up.
  while (received.find("first") == std::string::npos) {
    const std::string chunk = test_client::receive_some(fd);
    ASSERT_FALSE(chunk.empty()) << "the first event did not arrive before the handler finished";
    received += chunk;
  }
  EXPECT_NE(received.find("Transfer-Encoding: chunked"), std::string::npos);
  // The handler is still waiting at this point, so the second event cannot have been written yet.
  EXPECT_EQ(received.find("completed"), std::string::npos);
  {
    std::lock_guard lock(mutex_);
    release_ = true;
  }
  released_.notify_all();
  // The zero-length chunk ends the answer. Reading up to it leaves none of this answer in the
  // socket to be mistaken for the next one.
  while (received.find("0\r\n\r\n") == std::string::npos) {
    const std::string chunk = test_client::receive_some(fd);
    ASSERT_FALSE(chunk.empty());
    received += chunk;
  }
  EXPECT_NE(received.find("data: {\"status\":\"completed\"}\n\n"), std::string::npos);
  // Keep-alive: the same connection answers the next request.
  ASSERT_TRUE(test_client::send_all(fd, "GET /v1/broken HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                            test_server::valid_token() + "\r\n\r\n"));
  // The status 500 is unlike the 200 of the stream, so it can only belong to the second request.
  EXPECT_NE(test_client::receive_some(fd).find("HTTP/1.1 500"), std::string::npos);
  ::close(fd);
}

TEST(CorsTest, PreflightAndOriginsInBothModes) {
  struct Case {
    const char* mode;
    const char* method;
    const char* origin;
    bool preflight;
    int status;
    const char* allow_origin;
  };
  const Case cases[] = {
      {"", "OPTIONS", "https://anywhere.example", true, 204, "*"},
      {"production", "OPTIONS", "http://localhost:3000", true, 204, "*"},
      {"", "GET", "https://anywhere.example", false, 400, "*"},
      {"development", "OPTIONS", "http://localhost:3000", true, 204, "http://localhost:3000"},
      {"development", "OPTIONS", "https://anywhere.example", true, 204, ""},
      {"development", "GET", "http://localhost:3000", false, 400, "http://localhost:3000"},
      {"development", "GET", "https://anywhere.example", false, 400, ""},
  };
  for (const Case& c : cases) {
    // The mode is set when a console is built, so each row needs a new one.
    test_server::Console console({}, c.mode);
    Headers headers = {{"Origin", c.origin}};
    // This header is what marks an OPTIONS request as a preflight.
    if (c.preflight) headers.emplace_back("Access-Control-Request-Method", "POST");
    const auto response = request(console.port, c.method, "/v1/org", headers);
    const std::string label = std::string(c.mode) + " " + c.method + " " + c.origin;
    EXPECT_EQ(response.status, c.status) << label;
    EXPECT_EQ(response.header("access-control-allow-origin"), c.allow_origin) << label;
    // Looks at the first character, so it is false for the rows that expect no allowed origin.
    if (*c.allow_origin) {
      EXPECT_EQ(response.header("access-control-allow-credentials"), "true") << label;
    }
    if (c.preflight && *c.allow_origin) {
      EXPECT_EQ(response.header("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS") << label;
      EXPECT_EQ(response.header("access-control-allow-headers"),
                "Origin,Content-Type,Accept,Authorization,Cache-Control,Upgrade,Connection")
          << label;
      EXPECT_EQ(response.header("access-control-max-age"), "") << label;
    }
  }
}

TEST(WebSocketRouteTest, RefusedConnections) {
  // Development mode makes the origin matter, which the 403 row below relies on.
  test_server::Console console({}, "development");
  const auto expired = zub::auth::SignToken(nlohmann::ordered_json::parse(R"({"aud":"0011aa","exp":1000})"), kSecret);
  const auto hs384 = signed_with_header(R"({"alg":"HS384"})", R"({"aud":"0011aa"})");
  struct Case {
    std::string target;
    std::string origin;
    int status;
    const char* message;
  };
  // The rows with a bad token come from the allowed origin, and the row with the foreign origin
  // has a valid token, so each refusal has one possible cause. Wrong tokens give 401 and a wrong
  // origin gives 403.
  const Case cases[] = {
      {"/v1/ws", "http://localhost:3000", 401, "token is required"},
      {"/v1/ws?token=", "http://localhost:3000", 401, "token is required"},
      {"/v1/ws?token=short", "http://localhost:3000", 401, "invalid token"},
      {"/v1/ws?token=" + expired, "http://localhost:3000", 401, "invalid token"},
      {"/v1/ws?token=" + hs384, "http://localhost:3000", 401, "invalid token"},
      {"/v1/ws?token=" + test_server::valid_token("other-secret"), "http://localhost:3000", 401, "invalid token"},
      {"/v1/ws?token=" + test_server::valid_token(), "https://anywhere.example", 403, nullptr},
  };
  for (const Case& c : cases) {
    test_client::WebSocketClient client;
    EXPECT_EQ(client.Connect(console.port, c.target, c.origin), c.status) << c.target;
  }
  // A plain GET with a valid token is not a websocket handshake.
  const auto plain = request(console.port, "GET", "/v1/ws?token=" + test_server::valid_token(),
                             {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(plain.status, 400);
  test_client::WebSocketClient allowed;
  // The same kind of token and origin as in the plain GET, now with the upgrade headers, succeeds.
  // This shows that the refusals above do not come from a route that turns everyone away.
  EXPECT_EQ(allowed.Connect(console.port, "/v1/ws?token=" + test_server::valid_token(), "http://localhost:3000"), 101);
}

}  // namespace
