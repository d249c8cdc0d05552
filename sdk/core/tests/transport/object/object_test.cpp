#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "../held_lookups.hpp"
#include "../test_ca.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "log/log.hpp"
#include "objects/object_server.hpp"
#include "token/token.hpp"
#include "transport/object/object_store.hpp"

namespace {

using namespace vumo::core;
using ::testing::HasSubstr;
using ::testing::Not;
using transport::object::Bytes;
using transport::object::ObjectStore;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The error kind of a failed result, nothing for a success: safe to compare either way.
template <typename T>
std::optional<SdkErrorKind> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind();
}

std::shared_ptr<token::Authenticator> authenticator_with_key(std::optional<Bytes> identity_token = std::nullopt) {
  auto authenticator = std::make_shared<token::Authenticator>();
  authenticator->set_keypair(keypair::SigningKeyPair::generate());
  authenticator->set_registration_token(std::move(identity_token));
  return authenticator;
}

ObjectStore store_for(const std::string& url, std::shared_ptr<const token::Authenticator> authenticator,
                      transport::object::Options options = {}) {
  auto store = ObjectStore::create(url, std::move(authenticator), std::move(options));
  EXPECT_TRUE(store.has_value()) << url;
  return std::move(store.value());
}

Bytes id_of(const Bytes& bytes) {
  const auto digest = crypto::sha3_256(bytes);
  return Bytes(digest.begin(), digest.end());
}

// The warnings logged while it lives, through the SDK's log sink.
class CapturedWarnings {
 public:
  CapturedWarnings() {
    log::reset_for_tests();
    const bool installed = log::install_sink(
        [this](log::Level, std::string_view, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(message);
        },
        log::Level::Warn);
    EXPECT_TRUE(installed);
  }
  ~CapturedWarnings() { log::reset_for_tests(); }
  CapturedWarnings(const CapturedWarnings&) = delete;
  CapturedWarnings& operator=(const CapturedWarnings&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ObjectStoreDevnet, UploadedObjectsComeBackByTheirHash) {
  auto server = vumo::devnet::ObjectServer::start({});
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/api";
  const Bytes object = crypto::random_bytes(100'000);

  for (const auto& identity_token : {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{6, 1, 2}}}) {
    const ObjectStore store = store_for(url, authenticator_with_key(identity_token));
    ASSERT_TRUE(store.upload(object).has_value());
    auto downloaded = store.download(id_of(object));
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().name();
    EXPECT_EQ(*downloaded, object);
    EXPECT_EQ(error_of(store.download(id_of(Bytes{1}))), SdkErrorKind::HTTPResponseNotFound);
  }
  // Without a key pair the token is empty: the devnet takes such an upload anonymously (as
  // the network takes an account-less backup restore's) but hands nothing out for it.
  const ObjectStore anonymous = store_for(url, std::make_shared<token::Authenticator>());
  EXPECT_TRUE(anonymous.upload(object).has_value());
  EXPECT_EQ(error_of(anonymous.download(id_of(object))), SdkErrorKind::HTTPResponseUnauthorized);
}

// An object server on loopback whose certificate the test authority issued for "localhost" and
// 127.0.0.1, and the options that trust that authority.
struct TlsObjectServer {
  vumo::testing::TestCa ca = vumo::testing::make_test_ca();
  std::unique_ptr<vumo::devnet::ObjectServer> server;
  std::string port;
  transport::object::Options trusted;

  TlsObjectServer() {
    vumo::devnet::ObjectServer::Settings settings;
    settings.tls = vumo::devnet::TlsIdentity{ca.server_certificate_pem, ca.server_private_key_pem};
    auto started = vumo::devnet::ObjectServer::start(settings);
    if (!started) throw std::runtime_error("object server: " + started.error());
    server = std::move(*started);
    port = std::to_string(server->port());
    trusted.root_certificates = ca.ca_certificate_pem;
  }
};

TEST(ObjectStoreTls, TrustsTheGivenAuthorityBesideTheDefaults) {
  const TlsObjectServer tls;
  const auto& [ca, server, port, trusted] = tls;
  const Bytes object = crypto::random_bytes(1000);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    const ObjectStore store =
        store_for(std::string("https://") + host + ":" + port + "/", authenticator_with_key(), trusted);
    ASSERT_TRUE(store.upload(object).has_value()) << host;
    EXPECT_EQ(store.download(id_of(object)).value(), object);
  }
  const ObjectStore untrusting = store_for("https://localhost:" + port + "/", authenticator_with_key());
  EXPECT_EQ(error_of(untrusting.upload(object)), SdkErrorKind::HTTPRequestConnectionFailed);
}

// The addresses come from the SDK's own lookup, yet the certificate is still checked against
// the name the endpoint gives: the test authority's certificate carries "localhost" (and
// 127.0.0.1), so the store is reached by those names and refused under another name for the
// same address; a name that does not exist fails the connection.
TEST(ObjectStoreTls, TheCertificateIsCheckedAgainstTheEndpointsName) {
  const TlsObjectServer tls;
  const auto& [ca, server, port, trusted] = tls;
  const Bytes object = crypto::random_bytes(1000);
  const std::vector<std::pair<std::string_view, std::optional<SdkErrorKind>>> cases = {
      {"localhost", std::nullopt},
      {vumo::test::kHeldHost, std::nullopt},  // through the test's getaddrinfo
      {vumo::test::kOtherHost, SdkErrorKind::HTTPRequestConnectionFailed},
      {vumo::test::kMissingHost, SdkErrorKind::HTTPRequestConnectionFailed},
  };
  for (const auto& [host, expected] : cases) {
    SCOPED_TRACE(host);
    const ObjectStore store =
        store_for("https://" + std::string(host) + ":" + port + "/", authenticator_with_key(), trusted);
    EXPECT_EQ(error_of(store.upload(object)), expected);
    if (!expected) {
      EXPECT_EQ(store.download(id_of(object)).value(), object);
    }
  }
}

TEST(ObjectStoreCreate, RefusesPlaintextOffLoopbackAndBadEndpoints) {
  auto authenticator = authenticator_with_key();
  for (const char* url : {"http://0.0.0.0:8090/", "http://[::]:8090/", "ws://127.0.0.1:8090/", "objects"}) {
    auto store = ObjectStore::create(url, authenticator);
    ASSERT_FALSE(store.has_value()) << url;
    EXPECT_EQ(error_of(store), SdkErrorKind::HTTPRequestURLInvalid) << url;
  }
  EXPECT_TRUE(ObjectStore::create("http://localhost:8090/", authenticator).has_value());
  EXPECT_TRUE(ObjectStore::create("https://objects.example/", authenticator).has_value());
}

// A server that answers every request with one scripted response and keeps each request's
// text, so a test sees exactly what the client sent.
class ScriptedHttp {
 public:
  explicit ScriptedHttp(std::string response) : response_(std::move(response)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttp() {
    stopping_ = true;
    tcp::socket wake(context_);
    boost::system::error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      tcp::socket socket(context_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) return;
      asio::streambuf buffer;
      const std::size_t head = asio::read_until(socket, buffer, "\r\n\r\n", error);
      if (error) continue;
      std::string text(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      std::size_t length = 0;
      if (auto at = text.find("Content-Length: "); at != std::string::npos) length = std::stoul(text.substr(at + 16));
      if (text.size() < head + length)
        asio::read(socket, buffer, asio::transfer_exactly(head + length - text.size()), error);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(text.substr(0, head));
      }
      asio::write(socket, asio::buffer(response_), error);
    }
  }

  std::string response_;
  asio::io_context context_;
  tcp::acceptor acceptor_{context_};
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::thread thread_;
};

std::string answer(int status, std::string extra_headers = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n" +
         extra_headers + "\r\n";
}

TEST(ObjectStoreStatus, EachStatusMapsToItsResult) {
  const std::vector<std::pair<int, std::optional<SdkErrorKind>>> table = {
      {200, std::nullopt},
      {204, std::nullopt},
      {299, std::nullopt},
      {400, SdkErrorKind::HTTPResponseBadRequest},
      {401, SdkErrorKind::HTTPResponseUnauthorized},
      {403, SdkErrorKind::HTTPResponseForbidden},
      {404, SdkErrorKind::HTTPResponseNotFound},
      {406, SdkErrorKind::HTTPResponseNotAcceptable},
      {409, SdkErrorKind::HTTPResponseConflict},
      {413, SdkErrorKind::HTTPResponsePayloadTooLarge},
      {500, SdkErrorKind::HTTPResponseInternalServerError},
      {503, SdkErrorKind::HTTPResponseServiceUnavailable},
      {304, SdkErrorKind::HTTPResponseUnexpected},
      {402, SdkErrorKind::HTTPResponseUnexpected},
      {429, SdkErrorKind::HTTPResponseUnexpected},
      {502, SdkErrorKind::HTTPResponseUnexpected},
  };
  for (const auto& [status, error] : table) {
    ScriptedHttp server(answer(status));
    const ObjectStore store =
        store_for("http://127.0.0.1:" + std::to_string(server.port()) + "/", authenticator_with_key());
    auto uploaded = store.upload(Bytes{1, 2, 3});
    auto downloaded = store.download(Bytes{0x0a, 0xff});
    if (error) {
      EXPECT_EQ(error_of(uploaded), *error) << status;
      EXPECT_EQ(error_of(downloaded), *error) << status;
    } else {
      EXPECT_TRUE(uploaded.has_value()) << status;
      EXPECT_TRUE(downloaded.has_value()) << status;
    }
  }
}

TEST(ObjectStoreRequests, PathsReplaceTheEndpointPathAndHeadersCarryTheCredentials) {
  ScriptedHttp server(answer(200));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const Bytes payload{1, 2, 3};
  ASSERT_TRUE(store_for(base + "/api/v1", authenticator_with_key(Bytes{9, 9})).upload(payload).has_value());
  ASSERT_TRUE(store_for(base, authenticator_with_key()).download(Bytes{0x0a, 0xff}).has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], ::testing::StartsWith("POST /objects/ HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("X-Vumo-Identity-Token: " + encoding::base64url_encode(Bytes{9, 9}) + "\r\n"));
  EXPECT_THAT(requests[1], ::testing::StartsWith("GET /objects/0aff HTTP/1.1\r\n"));
  EXPECT_THAT(requests[1], Not(HasSubstr("X-Vumo-Identity-Token")));

  // The authorization token is bound to the payload: the body for an upload, the identifier's
  // bytes (not its hex text) for a download.
  const std::vector<std::pair<std::string, Bytes>> bound = {{requests[0], payload}, {requests[1], Bytes{0x0a, 0xff}}};
  for (const auto& [request, content] : bound) {
    const auto at = request.find("Authorization: ");
    ASSERT_NE(at, std::string::npos);
    const auto token = encoding::base64url_decode(request.substr(at + 15, request.find("\r\n", at) - at - 15));
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), token::kAuthenticationTokenSize);
    const auto digest = crypto::sha3_256(content);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), token->begin() + 42));
  }

  // Without a key pair the header is still sent, empty.
  ASSERT_TRUE(store_for(base, std::make_shared<token::Authenticator>()).upload(payload).has_value());
  EXPECT_THAT(server.requests().back(), HasSubstr("\r\nAuthorization:\r\n"));
}

TEST(ObjectStoreRequests, RedirectsAreNotFollowedWithTheCredentials) {
  ScriptedHttp target(answer(200));
  const std::string location = "http://127.0.0.1:" + std::to_string(target.port()) + "/objects/";
  for (int status : {301, 302, 307, 308}) {
    ScriptedHttp server(answer(status, "Location: " + location + "\r\n"));
    const ObjectStore store =
        store_for("http://127.0.0.1:" + std::to_string(server.port()) + "/", authenticator_with_key(Bytes{6, 6}));
    EXPECT_EQ(error_of(store.upload(Bytes{1})), SdkErrorKind::HTTPResponseUnexpected) << status;
    EXPECT_EQ(error_of(store.download(Bytes{1})), SdkErrorKind::HTTPResponseUnexpected) << status;
    EXPECT_EQ(server.requests().size(), 2u);
  }
  EXPECT_TRUE(target.requests().empty());
}

// A download bounded by its caller takes in nothing past the bound: an answer announcing a
// larger body is refused on its announcement, one that announces no length is cut off once it
// passes the bound, and the store's own bound still holds when the caller's is larger.
TEST(ObjectStoreRequests, ADownloadBoundedByItsCallerTakesInNothingPastTheBound) {
  const std::string body(1000, 'x');
  for (const std::string& length : {std::string("Content-Length: 1000\r\n"), std::string()}) {
    ScriptedHttp server("HTTP/1.1 200 Scripted\r\n" + length + "Connection: close\r\n\r\n" + body);
    transport::object::Options options;
    options.max_download_size = 1000;
    const ObjectStore store =
        store_for("http://127.0.0.1:" + std::to_string(server.port()) + "/", authenticator_with_key(), options);
    for (const auto& [bound, fits] : {std::pair<std::optional<std::size_t>, bool>{999, false},
                                      std::pair<std::optional<std::size_t>, bool>{1000, true},
                                      std::pair<std::optional<std::size_t>, bool>{std::nullopt, true},
                                      std::pair<std::optional<std::size_t>, bool>{5000, true}}) {
      SCOPED_TRACE(length + std::to_string(bound.value_or(0)));
      const auto fetched = store.download(Bytes{1}, bound);
      if (fits) {
        ASSERT_TRUE(fetched.has_value()) << fetched.error();
        EXPECT_EQ(fetched->size(), 1000u);
      } else {
        EXPECT_EQ(error_of(fetched), SdkErrorKind::HTTPResponsePayloadTooLarge);
      }
    }
  }
  ScriptedHttp larger("HTTP/1.1 200 Scripted\r\nConnection: close\r\n\r\n" + body + "x");
  transport::object::Options options;
  options.max_download_size = 1000;
  EXPECT_EQ(error_of(store_for("http://127.0.0.1:" + std::to_string(larger.port()) + "/", authenticator_with_key(), options)
                         .download(Bytes{1}, 5000)),
            SdkErrorKind::HTTPResponsePayloadTooLarge);
}

TEST(ObjectStoreRequests, ARefusedConnectionIsAConnectionFailure) {
  std::uint16_t closed_port = 0;
  {
    asio::io_context context;
    tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  const ObjectStore store =
      store_for("http://127.0.0.1:" + std::to_string(closed_port) + "/", authenticator_with_key());
  EXPECT_EQ(error_of(store.upload(Bytes{1})), SdkErrorKind::HTTPRequestConnectionFailed);
}

TEST(ObjectStoreRequests, AStoreThatNeverAnswersEndsInATimeoutOverPlainHttp) {
  // The kernel completes the connection into the backlog; nothing ever reads or answers.
  asio::io_context context;
  tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.1"), 0});
  transport::object::Options options;
  options.request_timeout = std::chrono::milliseconds(300);
  const ObjectStore store = store_for("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/",
                                      authenticator_with_key(), options);
  EXPECT_EQ(error_of(store.upload(Bytes{1})), SdkErrorKind::HTTPRequestConnectionTimeout);
  EXPECT_EQ(error_of(store.download(Bytes{1})), SdkErrorKind::HTTPRequestConnectionTimeout);
}

// An exchange waiting on a store that never answers ends as soon as the client is let go,
// not at its timeout (the default minute here), and so does every later one, at once.
TEST(ObjectStoreRequests, AbortEndsTheExchangesThatWaitAndFailsLaterOnes) {
  asio::io_context context;
  tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.1"), 0});
  const ObjectStore store = store_for("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/",
                                      authenticator_with_key());
  auto upload = std::async(std::launch::async, [&] { return store.upload(Bytes{1}); });
  auto download = std::async(std::launch::async, [&] { return store.download(Bytes{1}); });
  // Both are connected, so both are inside their exchange.
  tcp::socket first = silent.accept();
  tcp::socket second = silent.accept();
  store.abort();
  EXPECT_EQ(error_of(upload.get()), SdkErrorKind::HTTPRequestUnknown);
  EXPECT_EQ(error_of(download.get()), SdkErrorKind::HTTPRequestUnknown);
  const ObjectStore copy = store;
  EXPECT_EQ(error_of(copy.upload(Bytes{1})), SdkErrorKind::HTTPRequestUnknown);
}

// A host given by name is looked up on a thread of the SDK's own lookup, never by libcurl,
// which gets the addresses with the name kept: the request still names the host as the
// endpoint does.
TEST(ObjectStoreRequests, ANamedHostIsLookedUpByTheSdkAndKeptInTheRequest) {
  using vumo::test::HeldLookups;
  auto& lookups = HeldLookups::instance();
  ScriptedHttp server(answer(200));
  const std::string service = std::to_string(server.port());
  const std::string authority = std::string(vumo::test::kHeldHost) + ":" + service;
  const ObjectStore store = store_for("http://" + authority + "/", authenticator_with_key());
  const int started = lookups.count(HeldLookups::Count::Started, service);
  const int ours = lookups.count(HeldLookups::Count::OnLookupThread, service);
  const int held = lookups.count(HeldLookups::Count::Held, service);

  lookups.hold(true);
  auto upload = std::async(std::launch::async, [&] { return store.upload(Bytes{1}); });
  const bool waiting = lookups.wait_for(HeldLookups::Count::Held, service, held + 1);
  const int ours_while_held = lookups.count(HeldLookups::Count::OnLookupThread, service);
  lookups.hold(false);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(ours_while_held, ours + 1) << "the held lookup runs on a thread the SDK's lookup started";
  EXPECT_TRUE(upload.get().has_value());
  EXPECT_EQ(lookups.count(HeldLookups::Count::Started, service), started + 1) << "libcurl looked the name up itself";
  EXPECT_EQ(lookups.count(HeldLookups::Count::OnLookupThread, service), ours + 1);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0], HasSubstr("\r\nHost: " + authority + "\r\n"));
  EXPECT_TRUE(lookups.wait_all_ended({service}));
}

// A lookup may answer a link-local IPv6 address with its zone, as getaddrinfo gives one, and
// libcurl refuses every address it is handed for a host once one of them carries a zone: such
// an address is left out and the others are used, and a host with no other address fails as
// a connection failure whose warning says why. Against a real object server, the host's
// answers steered by the test's getaddrinfo.
TEST(ObjectStoreRequests, ZoneScopedAddressesAreLeftOutAndTheOthersUsed) {
  using vumo::test::HeldLookups;
  auto server = vumo::devnet::ObjectServer::start({});
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::string host(vumo::test::kHeldHost);
  const std::string url = "http://" + host + ":" + std::to_string((*server)->port()) + "/";
  struct Restore {
    ~Restore() { HeldLookups::instance().answer_with({}); }
  } restore;
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::optional<SdkErrorKind> expected;
  };
  const Case cases[] = {
      {"a scoped address before the loopback one", {"fe80::1%lo", "127.0.0.1"}, std::nullopt},
      {"the loopback one between scoped ones", {"fe80::1%lo", "127.0.0.1", "fe80::2%lo"}, std::nullopt},
      {"scoped addresses only", {"fe80::1%lo", "fe80::2%lo"}, SdkErrorKind::HTTPRequestConnectionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldLookups::instance().answer_with(c.answers);
    CapturedWarnings warnings;
    const ObjectStore store = store_for(url, authenticator_with_key());
    const Bytes object = crypto::random_bytes(1000);
    const auto uploaded = store.upload(object);
    if (!c.expected) {
      EXPECT_TRUE(uploaded.has_value()) << uploaded.error();
      if (uploaded) {
        EXPECT_EQ(store.download(id_of(object)).value(), object);
      }
      EXPECT_THAT(warnings.lines(), ::testing::IsEmpty());
    } else {
      EXPECT_EQ(error_of(uploaded), *c.expected);
      EXPECT_THAT(warnings.lines(),
                  ::testing::Contains(::testing::AllOf(HasSubstr(host), HasSubstr("fe80::1%lo"), HasSubstr("fe80::2%lo"),
                                                       HasSubstr("link-local"))));
    }
  }
}

// An option that libcurl refuses fails the exchange before anything is sent, and the warning
// names it, rather than the exchange running without it: a URL longer than libcurl takes (a
// download by an over-long identifier). A download bound beyond what libcurl's size type holds
// is no such option: it bounds nothing, and the object arrives.
TEST(ObjectStoreRequests, AnOptionLibcurlRefusesFailsTheExchangeAndIsNamed) {
  CapturedWarnings warnings;
  {
    ScriptedHttp server(answer(200));
    const ObjectStore store = store_for("http://127.0.0.1:" + std::to_string(server.port()) + "/",
                                        authenticator_with_key(), transport::object::Options{});
    EXPECT_EQ(error_of(store.download(Bytes(4'000'001, 0xab))), SdkErrorKind::HTTPRequestUnknown);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_THAT(warnings.lines(), ::testing::Contains(HasSubstr("CURLOPT_URL")));
    warnings.clear();
  }
  {
    ScriptedHttp server("HTTP/1.1 200 Scripted\r\nContent-Length: 5\r\nConnection: close\r\n\r\nwhole");
    transport::object::Options options;
    options.max_download_size = std::numeric_limits<std::size_t>::max();
    const ObjectStore store =
        store_for("http://127.0.0.1:" + std::to_string(server.port()) + "/", authenticator_with_key(), options);
    const auto downloaded = store.download(Bytes{1});
    ASSERT_TRUE(downloaded.has_value());
    EXPECT_EQ(std::string(downloaded->begin(), downloaded->end()), "whole");
    EXPECT_THAT(warnings.lines(), ::testing::Not(::testing::Contains(HasSubstr("CURLOPT_"))));
  }
}

// An exchange whose name lookup hangs, as on a machine that lost its network, ends when the
// client is let go, or at its connect timeout, without waiting for the lookup; the lookup's
// thread ends on its own once getaddrinfo returns.
TEST(ObjectStoreRequests, AnExchangeEndsWithoutWaitingForAHangingNameLookup) {
  using vumo::test::HeldLookups;
  auto& lookups = HeldLookups::instance();
  asio::io_context context;
  tcp::acceptor listening(context, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string service = std::to_string(listening.local_endpoint().port());
  const std::string url = "http://" + std::string(vumo::test::kHeldHost) + ":" + service + "/";
  struct Case {
    const char* name;
    bool abort;  // else the connect timeout ends it
    SdkErrorKind expected;
  };
  const Case cases[] = {{"aborted", true, SdkErrorKind::HTTPRequestUnknown},
                        {"out of time", false, SdkErrorKind::HTTPRequestConnectionTimeout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport::object::Options options;
    if (!c.abort) options.connect_timeout = std::chrono::milliseconds(300);
    const ObjectStore store = store_for(url, authenticator_with_key(), options);
    const int before = lookups.count(HeldLookups::Count::Held, service);
    lookups.hold(true);
    auto upload = std::async(std::launch::async, [&] { return store.upload(Bytes{1}); });
    ASSERT_TRUE(lookups.wait_for(HeldLookups::Count::Held, service, before + 1));
    if (c.abort) store.abort();
    const bool ended = upload.wait_for(vumo::test::scaled(std::chrono::seconds(5))) == std::future_status::ready;
    // Unblocks an exchange that would otherwise wait for the whole hold.
    lookups.hold(false);
    EXPECT_TRUE(ended) << "the exchange waited on the lookup";
    EXPECT_EQ(error_of(upload.get()), c.expected);
    EXPECT_TRUE(lookups.wait_all_ended({service}));
  }
}

}  // namespace
