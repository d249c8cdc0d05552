// The devnet's object store checks the credential headers the way the SDK sends them, so the
// SDK's own tests against it mean something.

#include "objects/object_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "encoding/hex.hpp"
#include "token/token.hpp"

namespace {

using namespace vumo::core;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Sends one request with "Connection: close" and returns the whole answer.
std::string send_request(std::uint16_t port, const std::string& head, const std::string& body = {}) {
  // The context is never run: connect, write and read here are the blocking forms, so each returns
  // only when its step is done.
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // `head` must end with "\r\n", because the Host header is appended straight after it. With no
  // body the request still carries "Content-Length: 0".
  const std::string request = head +
                              "Host: 127.0.0.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code error;
  // Reads until the stream ends, which "Connection: close" brings about. The end of the stream
  // arrives as an error code, so `error` is taken to keep the call from throwing and is not looked
  // at.
  asio::read(socket, asio::dynamic_buffer(answer), error);
  return answer;
}

// Signs with a new key pair on each call, so no two tokens here share a signer. What matters is
// `payload`: for an upload the object's bytes, for a download the raw id bytes.
std::string token_over(const Bytes& payload) {
  token::Authenticator authenticator;
  authenticator.set_keypair(keypair::SigningKeyPair::generate());
  return encoding::base64url_encode(token::issue_authentication_token(authenticator, payload)->authentication);
}

// In "HTTP/1.1 200 OK" the code starts at index 9, giving "200". `substr` throws when the answer
// is shorter than 9 characters, so callers check the length first.
std::string status_of(const std::string& answer) { return answer.substr(9, 3); }

TEST(DevnetObjectServer, ChecksCredentialsAndRoutes) {
  auto server = vumo::devnet::ObjectServer::start({});
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::uint16_t port = (*server)->port();
  const std::string body = "object bytes";
  const Bytes payload(body.begin(), body.end());
  const auto digest = crypto::sha3_256(payload);
  const Bytes id(digest.begin(), digest.end());
  // The id is the SHA3-256 digest of the body, 32 bytes, so its hex form in the path has 64
  // characters.
  const std::string hex = encoding::hex_encode(id);

  struct Case {
    const char* name;
    std::string head;
    std::string body;
    std::string status;
  };
  // The rows run in order against one server: the accepted uploads must come before the "download"
  // row, which fetches the object they stored. An empty Authorization header is enough for an
  // upload but not for a download, and a missing one is refused even for an upload.
  const std::vector<Case> cases = {
      {"no Authorization", "POST /objects/ HTTP/1.1\r\n", body, "401"},
      {"anonymous upload", "POST /objects/ HTTP/1.1\r\nAuthorization:\r\n", body, "200"},
      {"anonymous download", "GET /objects/" + hex + " HTTP/1.1\r\nAuthorization:\r\n", "", "401"},
      {"not base64url", "POST /objects/ HTTP/1.1\r\nAuthorization: a+b/\r\n", body, "401"},
      {"token over other bytes", "POST /objects/ HTTP/1.1\r\nAuthorization: " + token_over({1}) + "\r\n", body, "401"},
      {"bad identity token",
       "POST /objects/ HTTP/1.1\r\nAuthorization: " + token_over(payload) + "\r\nX-Vumo-Identity-Token: =\r\n", body,
       "401"},
      {"upload", "POST /objects/ HTTP/1.1\r\nAuthorization: " + token_over(payload) + "\r\n", body, "200"},
      {"download by hex bytes, not hex text",
       "GET /objects/" + hex + " HTTP/1.1\r\nAuthorization: " + token_over(Bytes(hex.begin(), hex.end())) + "\r\n", "",
       "401"},
      {"download", "GET /objects/" + hex + " HTTP/1.1\r\nAuthorization: " + token_over(id) + "\r\n", "", "200"},
      {"not hex", "GET /objects/xyz HTTP/1.1\r\nAuthorization: " + token_over(id) + "\r\n", "", "400"},
      {"other method", "PUT /objects/ HTTP/1.1\r\n", body, "405"},
      {"other path", "GET /elsewhere HTTP/1.1\r\n", "", "404"},
  };
  for (const auto& c : cases) {
    const std::string answer = send_request(port, c.head, c.body);
    // 12 is the 9 characters before the status code plus its 3 digits, so `status_of` has a full
    // code to cut out.
    ASSERT_GE(answer.size(), 12u) << c.name;
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer;
  }
  // The upload answered with the object's id; the download with its bytes.
  const std::string download =
      send_request(port, "GET /objects/" + hex + " HTTP/1.1\r\nAuthorization: " + token_over(id) + "\r\n");
  // Including the blank line in the expected ending shows that the body is exactly the uploaded
  // bytes, with nothing before them.
  EXPECT_TRUE(download.ends_with("\r\n\r\n" + body));
}

}  // namespace
