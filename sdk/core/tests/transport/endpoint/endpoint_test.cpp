#include "transport/endpoint/endpoint.hpp"

#include <gtest/gtest.h>

namespace vumo::core::transport::endpoint {
namespace {

constexpr SdkErrorKind kInvalid = SdkErrorKind::WebsocketUrlError;

TEST(EndpointTest, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "localhost", "LOCALHOST", "localhost.", "::1"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256", "10.0.0.1",
                           "localhost.example", "127.0.0.1.nip.io", "", "::2", "1270.0.0.1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(EndpointTest, PlaintextOnlyForLoopback) {
  struct Case {
    const char* url;
    Kind kind;
    bool ok;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9000/", Kind::Websocket, true},
      {"ws://localhost:9000", Kind::Websocket, true},
      {"ws://[::1]:9000/", Kind::Websocket, true},
      {"wss://relay.example:443/", Kind::Websocket, true},
      {"ws://relay.example:9000/", Kind::Websocket, false},
      {"ws://10.1.2.3/", Kind::Websocket, false},
      {"http://127.0.0.1:8080/", Kind::Websocket, false},
      {"http://127.0.0.1:8080/", Kind::Http, true},
      {"https://objects.example/", Kind::Http, true},
      {"http://objects.example/", Kind::Http, false},
      {"ftp://127.0.0.1/", Kind::Http, false},
      {"https://user:secret@objects.example/", Kind::Http, false},
      {"https://objects.example:0/", Kind::Http, false},
      {"not a url", Kind::Http, false},
      {"", Kind::Http, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.url, c.kind, kInvalid);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.url;
    if (!c.ok && !parsed) {
      EXPECT_EQ(parsed.error(), kInvalid) << c.url;
    }
  }
}

TEST(EndpointTest, Parts) {
  auto parsed = parse("WSS://Relay.Example/socket?x=1", Kind::Websocket, kInvalid);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, "wss");
  EXPECT_TRUE(parsed->secure);
  EXPECT_EQ(parsed->port, 443);
  EXPECT_EQ(parsed->target, "/socket?x=1");
  auto loopback = parse("http://[::1]:8090", Kind::Http, kInvalid);
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->host, "::1");
  EXPECT_EQ(loopback->port, 8090);
  EXPECT_EQ(loopback->target, "/");
  EXPECT_FALSE(loopback->secure);
}

}  // namespace
}  // namespace vumo::core::transport::endpoint
