/*
 * Drives the rpc client end to end over real connections and checks what it puts on the wire, what
 * it makes of each answer and how it fails. Servers come in three kinds: an in-process devnet that
 * validates operations, a scripted gRPC service that gives whatever answer was set last and
 * records what it received, and a bare TCP listener that stays silent. Calls mostly go through
 * await, which turns the completion callback into a blocking wait and reads the answer on the
 * test's own thread. In the scripted tests the order matters: script the answer, make the call,
 * then look at the recorded requests.
 */
#include "transport/rpc/rpc.hpp"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <utility>

#include "../../hashgraph/operation_builder.hpp"
#include "../test_ca.hpp"
#include "crypto/primitives.hpp"
#include "hashgraph/hashgraph.hpp"
#include "log/log.hpp"
#include "rpc/rpc_server.hpp"
#include "token/token.hpp"
#include "scripted_api.hpp"
#include "transport/rpc/api.grpc.pb.h"

namespace {

using namespace vumo::core;
using namespace std::chrono_literals;
using hashgraph::testing::grant_embedded;
using hashgraph::testing::next_operation;
using keypair::SigningKeyPair;
using transport::rpc::Bytes;
using transport::rpc::Rpc;
using transport::rpc::testing::ScriptedApi;

// The error kind of a failed result, nothing for a success: safe to compare either way.
template <typename T>
std::optional<SdkErrorKind> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind();
}

// Runs one asynchronous call, waits for its completion and reads its answer on this thread.
template <typename T>
Result<T> await(const std::function<void(transport::rpc::Completion<T>)>& start) {
  // The promise lives on this stack frame and the completion refers to it, so the function leaves
  // only after the completion has run. A completion that never ran would block here for good, and
  // one that ran twice would throw std::future_error from set_value.
  std::promise<transport::rpc::Answer<T>> promise;
  start([&promise](transport::rpc::Answer<T> answer) { promise.set_value(std::move(answer)); });
  // The callback only stores the answer; read() runs here, after get(). Status mapping and failure
  // warnings therefore happen on the calling thread, before await returns, which the tests that
  // collect log lines rely on.
  return promise.get_future().get().read();
}

Result<std::vector<Bytes>> resolve(Rpc& rpc, const Bytes& address, std::uint32_t from) {
  // T has to be spelled out: the generic lambda is converted to a std::function, and no type can
  // be deduced from it.
  return await<std::vector<Bytes>>([&](auto done) { rpc.identity_resolve(address, from, std::move(done)); });
}

Result<void> execute(Rpc& rpc, const Bytes& address, const Bytes& operation) {
  return await<void>([&](auto done) { rpc.identity_execute(address, operation, std::move(done)); });
}

// Each call generates a new key pair, so two clients built with this never sign with the same key.
// No registration token is set here; a test that wants one adds it.
std::shared_ptr<token::Authenticator> authenticator_with_key() {
  auto authenticator = std::make_shared<token::Authenticator>();
  authenticator->set_keypair(SigningKeyPair::generate());
  return authenticator;
}

std::shared_ptr<Rpc> connect(const std::string& url, std::shared_ptr<const token::Authenticator> authenticator,
                             transport::rpc::Options options = {}) {
  auto rpc = Rpc::connect(url, std::move(authenticator), std::move(options));
  // The streamed text is evaluated only when the check fails, so error() is not touched on a
  // success. A failure is recorded without ending the test and gives a null client, which is why
  // callers assert on the pointer before using it.
  EXPECT_TRUE(rpc.has_value()) << rpc.error().name();
  return rpc ? *rpc : nullptr;
}

std::string loopback(std::uint16_t port, std::string_view scheme = "http", std::string_view host = "127.0.0.1") {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port) + "/";
}

// An identity of two signed operations: the genesis granting A and B, then one granting C.
struct Identity {
  SigningKeyPair a = SigningKeyPair::generate();
  SigningKeyPair b = SigningKeyPair::generate();
  SigningKeyPair c = SigningKeyPair::generate();
  std::vector<Bytes> operations;

  // The key pairs are initialized before this body runs, so they can be used as signers here.
  Identity() {
    constexpr std::uint64_t roles = hashgraph::kRoleVerification | hashgraph::kRoleInvocation;
    hashgraph::Hashgraph graph;
    operations.push_back(next_operation(
        graph, 100, {grant_embedded(a.public_key, roles), grant_embedded(b.public_key, roles)}, {&a, &b}));
    // The genesis has to be applied to the graph before the next operation is built, since
    // next_operation works from the graph it is given. The second operation is not applied: the
    // graph is local and only the bytes are kept.
    EXPECT_TRUE(graph.execute(operations.back(), true).has_value());
    operations.push_back(next_operation(graph, 200, {grant_embedded(c.public_key, roles)}, {&a, &c}));
  }
  // The address is the public key of A, the first key the genesis grants; the devnet test checks
  // that a document built from the operations has it as identifier.
  const Bytes& address() const { return a.public_key; }
};

class DevnetRpc : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use server_ and rpc_
  // without checking them.
  void SetUp() override {
    auto server = vumo::devnet::RpcServer::start({});
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    rpc_ = connect(loopback(server_->port()), authenticator_with_key());
    ASSERT_NE(rpc_, nullptr);
  }
  // Members are destroyed in reverse order: the fixture lets go of its client before the server it
  // talks to goes away.
  std::unique_ptr<vumo::devnet::RpcServer> server_;
  std::shared_ptr<Rpc> rpc_;
};

TEST_F(DevnetRpc, ResolveAnswersTheOperationsTheDevnetValidated) {
  Identity identity;
  // The operations are sent one at a time and in order, each waiting for its answer, because the
  // devnet accepts only the document's next operation.
  for (const auto& operation : identity.operations) {
    auto executed = execute(*rpc_, identity.address(), operation);
    ASSERT_TRUE(executed.has_value()) << executed.error().name();
  }
  auto all = resolve(*rpc_, identity.address(), 0);
  ASSERT_TRUE(all.has_value()) << all.error().name();
  EXPECT_EQ(*all, identity.operations);
  auto document = hashgraph::Hashgraph::from_operations(*all);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->identifier(), identity.address());

  // The last argument is an index into the operations. With two stored, 0 gives both, 1 gives the
  // second alone, and 2, one past the end, is a success with nothing in it rather than an error.
  auto rest = resolve(*rpc_, identity.address(), 1);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, std::vector<Bytes>{identity.operations[1]});
  auto none = resolve(*rpc_, identity.address(), 2);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(DevnetRpc, RefusalsMapToTheirErrors) {
  Identity identity;
  // Only the genesis is stored, so operations[1] is the valid next operation. Each refusal below
  // that uses it can then be due only to the one thing changed: a flipped bit, a wrong address or
  // a missing token.
  ASSERT_TRUE(execute(*rpc_, identity.address(), identity.operations[0]).has_value());
  Bytes forged = identity.operations[1];
  // Flipping one bit leaves the length and the layout as they were, so the refusal comes from the
  // contents and not from a cut or misshapen operation.
  forged[forged.size() - 10] ^= 0x01;  // inside the last signature
  // An authenticator without a key pair still connects, but its requests carry an empty token. The
  // refusal therefore shows up on the call and not in connect.
  auto anonymous = connect(loopback(server_->port()), std::make_shared<token::Authenticator>());
  ASSERT_NE(anonymous, nullptr);

  // A temporary Identity has new keys, so no operation was ever stored under its address.
  EXPECT_EQ(error_of(resolve(*rpc_, Identity().address(), 0)), SdkErrorKind::RpcNotFound);
  EXPECT_EQ(error_of(execute(*rpc_, identity.address(), forged)), SdkErrorKind::RpcBadRequest);
  // Sending the genesis a second time is refused too: a replay is not quietly accepted as already
  // done.
  EXPECT_EQ(error_of(execute(*rpc_, identity.address(), identity.operations[0])), SdkErrorKind::RpcBadRequest);
  // The second operation on another address is not that document's next operation.
  EXPECT_EQ(error_of(execute(*rpc_, identity.b.public_key, identity.operations[1])), SdkErrorKind::RpcBadRequest);
  EXPECT_EQ(error_of(execute(*anonymous, identity.address(), identity.operations[1])), SdkErrorKind::RpcUnauthorized);
  // Nothing refused was kept, and the client stays usable after failures.
  EXPECT_EQ(resolve(*rpc_, identity.address(), 0).value().size(), 1u);
}

TEST_F(DevnetRpc, AServiceGoneFailsCallsAtOnce) {
  // The client is already connected when its server is destroyed, so this covers a lost service
  // and not a failed connect. The expected kind is RpcRequestFailed; a call that sat waiting for
  // its deadline would report RpcRequestTimeout.
  server_.reset();
  EXPECT_EQ(error_of(resolve(*rpc_, Identity().address(), 0)), SdkErrorKind::RpcRequestFailed);
}

TEST(RpcConnect, RefusesPlaintextOffLoopbackAndReportsRefusedConnections) {
  auto authenticator = authenticator_with_key();
  // 0.0.0.0 is not a loopback host; were it dialled anyway, the traffic would stay local.
  for (const char* url : {"http://0.0.0.0:8080/", "http://[::]:8080/", "ftp://127.0.0.1/", "not a url"}) {
    // The refusal must come from connect itself, as RpcConnectionFailed. Besides the two plaintext
    // wildcard addresses the list has a scheme the client does not speak and a string that is no
    // URL.
    auto refused = Rpc::connect(url, authenticator);
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(error_of(refused), SdkErrorKind::RpcConnectionFailed) << url;
  }
  // A server is started only to learn a port that was free, then destroyed at the end of the
  // block. Nothing listens there afterwards, so the next connect is turned away by the system
  // instead of left waiting.
  std::uint16_t closed_port = 0;
  {
    auto server = vumo::devnet::RpcServer::start({});
    ASSERT_TRUE(server.has_value());
    closed_port = (*server)->port();
  }
  auto nobody = Rpc::connect(loopback(closed_port), authenticator);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(error_of(nobody), SdkErrorKind::RpcConnectionFailed);
}

TEST(RpcTls, ConnectsOnlyToAServerItsTrustAnchorsVouchFor) {
  const auto ca = vumo::testing::make_test_ca();
  vumo::devnet::RpcServer::Settings settings;
  // The server presents a certificate issued by the test CA, and the client is told to trust that
  // CA through root_certificates. The failing cases below change only what the client trusts, not
  // the server.
  settings.tls = vumo::devnet::TlsIdentity{ca.server_certificate_pem, ca.server_private_key_pem};
  auto server = vumo::devnet::RpcServer::start(settings);
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::uint16_t port = (*server)->port();
  Identity identity;
  // Both the name and the numeric address have to pass, since the certificate is checked against
  // the host written in the URL.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    transport::rpc::Options trusted;
    trusted.root_certificates = ca.ca_certificate_pem;
    auto rpc = connect(loopback(port, "https", host), authenticator_with_key(), trusted);
    ASSERT_NE(rpc, nullptr) << host;
    if (std::string_view(host) == "localhost") {
      ASSERT_TRUE(execute(*rpc, identity.address(), identity.operations[0]).has_value());
    }
    auto resolved = resolve(*rpc, identity.address(), 0);
    ASSERT_TRUE(resolved.has_value()) << host << " " << resolved.error().name();
    EXPECT_EQ(resolved->size(), 1u);
  }
  // The built-in root does not vouch for the test CA, and plaintext does not reach a TLS port.
  EXPECT_EQ(error_of(Rpc::connect(loopback(port, "https", "localhost"), authenticator_with_key())),
            SdkErrorKind::RpcConnectionFailed);
  transport::rpc::Options other;
  // A second call makes a separate CA. The client then has a well-formed trust anchor of its own,
  // just not the one that issued the server's certificate, and must still refuse.
  other.root_certificates = vumo::testing::make_test_ca().ca_certificate_pem;
  EXPECT_EQ(error_of(Rpc::connect(loopback(port, "https", "localhost"), authenticator_with_key(), other)),
            SdkErrorKind::RpcConnectionFailed);
}

TEST(RpcStatus, EveryStatusAbove204MapsToItsError) {
  // The last five rows are values without an error of their own. They cover 205, the first value
  // past the successes, gaps such as 407 and 418, a number far out of range and a negative one;
  // all fall back to RpcUnknown instead of being rounded to a neighbour such as RpcBadRequest.
  const std::vector<std::pair<std::int32_t, SdkErrorKind>> table = {{400, SdkErrorKind::RpcBadRequest},
                                                                    {401, SdkErrorKind::RpcUnauthorized},
                                                                    {402, SdkErrorKind::RpcPaymentRequired},
                                                                    {403, SdkErrorKind::RpcForbidden},
                                                                    {404, SdkErrorKind::RpcNotFound},
                                                                    {405, SdkErrorKind::RpcMethodNotAllowed},
                                                                    {406, SdkErrorKind::RpcNotAcceptable},
                                                                    {408, SdkErrorKind::RpcRequestTimeout},
                                                                    {409, SdkErrorKind::RpcConflict},
                                                                    {410, SdkErrorKind::RpcGone},
                                                                    {411, SdkErrorKind::RpcLengthRequired},
                                                                    {412, SdkErrorKind::RpcPreconditionFailed},
                                                                    {413, SdkErrorKind::RpcRequestEntityTooLarge},
                                                                    {417, SdkErrorKind::RpcExpectationFailed},
                                                                    {500, SdkErrorKind::RpcInternalServerError},
                                                                    {501, SdkErrorKind::RpcNotImplemented},
                                                                    {502, SdkErrorKind::RpcBadGateway},
                                                                    {503, SdkErrorKind::RpcServiceUnavailable},
                                                                    {504, SdkErrorKind::RpcGatewayTimeout},
                                                                    {205, SdkErrorKind::RpcUnknown},
                                                                    {407, SdkErrorKind::RpcUnknown},
                                                                    {418, SdkErrorKind::RpcUnknown},
                                                                    {999, SdkErrorKind::RpcUnknown},
                                                                    {-1, SdkErrorKind::RpcUnknown}};
  for (const auto& [status, kind] : table) EXPECT_EQ(transport::rpc::status_error(status), kind) << status;
}

class ScriptedRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port and write it to port_, so tests running side by
    // side do not collide. The value is known only after BuildAndStart, and stays 0 if binding
    // failed.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(port_, 0);
    authenticator_ = authenticator_with_key();
    // These three bytes come back as identity_token in the envelope checks, where protoc prints
    // them as \006\006\006.
    authenticator_->set_registration_token(Bytes{6, 6, 6});
    rpc_ = connect(loopback(static_cast<std::uint16_t>(port_)), authenticator_);
    ASSERT_NE(rpc_, nullptr);
    // For answers that never come: a short deadline, used for nothing else so that a slow
    // machine cannot turn an answer into a timeout.
    transport::rpc::Options hasty;
    hasty.call_deadline = 300ms;
    hasty_ = connect(loopback(static_cast<std::uint16_t>(port_)), authenticator_, hasty);
    ASSERT_NE(hasty_, nullptr);
  }
  // The deadline matters when a scripted answer hangs: gRPC gives calls in progress one second to
  // end and then cancels them, where Shutdown without a deadline would wait for them.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  // Declared before server_ and so destroyed after it: the builder registered a plain pointer, and
  // the service must outlive the server that calls it.
  ScriptedApi service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::shared_ptr<token::Authenticator> authenticator_;
  std::shared_ptr<Rpc> rpc_;
  std::shared_ptr<Rpc> hasty_;
};

TEST_F(ScriptedRpc, AnswersMapToResultsAndFailuresLeaveTheClientUsable) {
  ::rpc::IdentityResolveResponse two;
  two.add_log("one");
  two.add_log("two");
  // The rows run in order on shared clients, so a row also shows that the failures before it did
  // no lasting harm. Failing rows leave operations at 0, which is not looked at for them.
  struct Case {
    const char* name;
    ScriptedApi::Answer answer;
    std::optional<SdkErrorKind> error;
    std::size_t operations = 0;
  };
  // Success does not depend on status 200 alone: a 204 still has its content decoded and gives two
  // operations, and so does an answer without a header. Empty content is a valid response with no
  // operations, while content that cannot be decoded is an error despite its 200.
  const std::vector<Case> cases = {
      {"operations", {200, "", two.SerializeAsString()}, std::nullopt, 2},
      {"empty content", {200, "", ""}, std::nullopt, 0},
      {"204 is success", {204, "", two.SerializeAsString()}, std::nullopt, 2},
      {"no header is success", {0, "", two.SerializeAsString(), false}, std::nullopt, 2},
      {"not found", {404, "no such identity", ""}, SdkErrorKind::RpcNotFound},
      {"205", {205, "", ""}, SdkErrorKind::RpcUnknown},
      {"418", {418, "", ""}, SdkErrorKind::RpcUnknown},
      {"undecodable content", {200, "", "\xff\xff\xff"}, SdkErrorKind::RpcBadRequest},
      {"gRPC failure", {200, "", "", true, grpc::StatusCode::INTERNAL}, SdkErrorKind::RpcRequestFailed},
      {"no answer before the deadline",
       {200, "", "", true, grpc::StatusCode::OK, true},
       SdkErrorKind::RpcRequestTimeout},
  };
  for (const auto& c : cases) {
    service_.script(c.answer);
    // Only the hanging row goes to the client with the 300 ms deadline. On the other client it
    // would hold the test up for the full default deadline.
    auto result = resolve(c.answer.hang ? *hasty_ : *rpc_, Bytes(33, 0), 0);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(error_of(result), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << " " << result.error().name();
      EXPECT_EQ(result->size(), c.operations) << c.name;
    }
  }
}

TEST_F(ScriptedRpc, EnvelopeCarriesATokenOverTheInnerRequestAndFreshIds) {
  const Bytes address(33, 0x21);
  // The same call is made twice on purpose: address and index are equal, so whatever differs
  // between the two recorded requests was made fresh for each call.
  ASSERT_TRUE(resolve(*rpc_, address, 3).has_value());
  ASSERT_TRUE(resolve(*rpc_, address, 3).has_value());
  const auto received = service_.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& request : received) {
    EXPECT_TRUE(request.has_header());
    EXPECT_EQ(request.header().version(), 0u);
    EXPECT_FALSE(request.has_integrity());
    EXPECT_FALSE(request.has_supplement());
    ASSERT_EQ(request.authorization().token().size(), token::kAuthenticationTokenSize);
    EXPECT_EQ(request.authorization().identity_token(), std::string("\x06\x06\x06"));
    const auto* content = reinterpret_cast<const std::uint8_t*>(request.content().data());
    const auto digest = crypto::sha3_256(crypto::ByteView(content, request.content().size()));
    // The 32 bytes from offset 42, that is bytes 42 to 73 of the token, are the SHA3-256 of the
    // content. This ties a token to one request: moved to other content, it would no longer match.
    EXPECT_EQ(request.authorization().token().substr(42, 32), std::string(digest.begin(), digest.end()));
  }
  ::rpc::IdentityResolveRequest first, second;
  ASSERT_TRUE(first.ParseFromString(received[0].content()));
  ASSERT_TRUE(second.ParseFromString(received[1].content()));
  EXPECT_EQ(first.header().id().size(), 20u);
  EXPECT_NE(first.header().id(), second.header().id());
  // The tokens must differ even though key, address and index are the same, because the new id
  // changes the content and with it the digest inside the token.
  EXPECT_NE(received[0].authorization().token(), received[1].authorization().token());
  EXPECT_EQ(first.address(), std::string(address.begin(), address.end()));
  EXPECT_EQ(first.from(), 3u);

  // Without a key pair the token is empty, and without a registration token it is left out.
  auto bare = connect(loopback(static_cast<std::uint16_t>(port_)), std::make_shared<token::Authenticator>());
  ASSERT_TRUE(resolve(*bare, address, 0).has_value());
  // Taken as a copy and not as a reference, so it does not depend on how long the list returned by
  // received() lives.
  const auto last = service_.received().back();
  EXPECT_TRUE(last.has_authorization());
  EXPECT_TRUE(last.authorization().token().empty());
  EXPECT_TRUE(last.authorization().identity_token().empty());
}

// Decodes `bytes` as `message` with protoc and the schema, independently of the client.
std::string protoc_decode(const std::string& message, const std::string& bytes) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files. The directory is removed at the end, so each call starts with a new one.
  const auto dir = std::filesystem::temp_directory_path() / ("vumo_rpc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "in.bin";
  // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
  // before protoc is started to read them.
  std::ofstream(input, std::ios::binary) << bytes;
  const std::string command = std::string(VUMO_PROTOC) + " --proto_path=" + VUMO_RPC_PROTO_DIR +
                              " --decode=" + message + " transport/rpc/api.proto < " + input.string();
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    // Reads until fread returns 0 and appends exactly n bytes, since the buffer is not
    // null-terminated and the output may be longer than one buffer.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    // pclose waits for protoc and gives its exit status; anything but 0 means the bytes did not
    // decode against the schema, and the command is printed so it can be run by hand.
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  std::filesystem::remove_all(dir);
  return text;
}

TEST_F(ScriptedRpc, ProtocReadsTheEnvelopeAndTheInnerRequest) {
  // The byte 0x41 is the letter A, so protoc prints the 33-byte address as 33 plain letters and
  // the check below needs no escapes.
  ASSERT_TRUE(resolve(*rpc_, Bytes(33, 0x41), 7).has_value());
  const auto request = service_.received().back();
  const std::string envelope = protoc_decode("rpc.Request", request.SerializeAsString());
  EXPECT_THAT(envelope, ::testing::HasSubstr("header {\n}"));  // present although empty
  EXPECT_THAT(envelope, ::testing::HasSubstr("authorization {\n  token: \""));
  EXPECT_THAT(envelope, ::testing::HasSubstr("identity_token: \"\\006\\006\\006\""));
  EXPECT_THAT(envelope, ::testing::HasSubstr("content: \""));
  EXPECT_THAT(envelope, ::testing::Not(::testing::HasSubstr("integrity")));

  const std::string inner = protoc_decode("rpc.IdentityResolveRequest", request.content());
  EXPECT_THAT(inner, ::testing::HasSubstr("address: \"" + std::string(33, 'A') + "\""));
  EXPECT_THAT(inner, ::testing::HasSubstr("from: 7"));
  // Ids are random bytes, so only the shape is checked: some id, then an issue time of at least
  // two digits that does not start with 0. The pattern has to match the whole text, hence the open
  // end for the fields that follow.
  EXPECT_THAT(inner, ::testing::MatchesRegex("header \\{\n  id: \".*\"\n  issued: [1-9][0-9]+\n\\}\n.*"));
}

TEST_F(ScriptedRpc, ZeroFromAndEmptyAddressAreLeftOut) {
  // In proto3 a scalar or bytes field holding its default is not written, so 0 and an empty
  // address must be absent from the decoded text, not shown as zero or as an empty string.
  ASSERT_TRUE(resolve(*rpc_, Bytes{}, 0).has_value());
  const std::string inner = protoc_decode("rpc.IdentityResolveRequest", service_.received().back().content());
  EXPECT_THAT(inner, ::testing::Not(::testing::HasSubstr("from")));
  EXPECT_THAT(inner, ::testing::Not(::testing::HasSubstr("address")));
}

// Checks the envelope's token against its content, as the service would.
void expect_token_over_content(const ::rpc::Request& request) {
  // A fatal check leaves this helper only, not the test that called it. It has to come before the
  // substr below, which throws when the token is shorter than 42 bytes.
  ASSERT_EQ(request.authorization().token().size(), token::kAuthenticationTokenSize);
  const auto* content = reinterpret_cast<const std::uint8_t*>(request.content().data());
  const auto digest = crypto::sha3_256(crypto::ByteView(content, request.content().size()));
  EXPECT_EQ(request.authorization().token().substr(42, 32), std::string(digest.begin(), digest.end()));
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(ScriptedRpc, EveryMethodSendsItsRequestAndReadsItsAnswer) {
  // Points into the received vector below and is valid only until the next latest(), which
  // replaces that vector. Call latest() again after each request before looking at last.
  const ::rpc::Request* last = nullptr;
  std::vector<::rpc::Request> received;
  auto latest = [&] {
    received = service_.received();
    last = &received.back();
  };

  // Register: the attestation is over the SHA3-256 of exactly the content sent.
  ::rpc::RegisterResponse registered;
  registered.set_identity_token("issued token");
  service_.script({200, "", registered.SerializeAsString()});
  std::array<std::uint8_t, 32> attested{};
  // The provider is called with the hash while the request is being built, and what it returns
  // goes into the integrity slot. It stores the hash so that it can be compared with the digest of
  // the content that really arrived.
  const transport::rpc::IntegrityProvider play =
      [&](const std::array<std::uint8_t, 32>& hash) -> Result<transport::rpc::Attestation> {
    attested = hash;
    return transport::rpc::Attestation{transport::rpc::AttestationKind::PlayIntegrity, Bytes{1, 2}, Bytes{3, 4}};
  };
  const Bytes key(33, 0x05);
  auto token_result = await<Bytes>([&](auto done) { rpc_->register_key(key, play, std::move(done)); });
  ASSERT_TRUE(token_result.has_value());
  EXPECT_EQ(text_of(*token_result), "issued token");
  latest();
  EXPECT_EQ(service_.methods().back(), "Register");
  expect_token_over_content(*last);
  const auto* content = reinterpret_cast<const std::uint8_t*>(last->content().data());
  const auto content_hash = crypto::sha3_256(crypto::ByteView(content, last->content().size()));
  EXPECT_EQ(attested, content_hash);
  ASSERT_TRUE(last->integrity().has_play_integrity());
  // The attestation's first byte string becomes application and its second becomes token: {1, 2}
  // and {3, 4} arrive in that order.
  EXPECT_EQ(last->integrity().play_integrity().application(), "\x01\x02");
  EXPECT_EQ(last->integrity().play_integrity().token(), "\x03\x04");
  ::rpc::RegisterRequest register_request;
  ASSERT_TRUE(register_request.ParseFromString(last->content()));
  EXPECT_EQ(register_request.signing_key(), text_of(key));

  // Backup restore: no account token, a DeviceCheck attestation, both object references.
  ::rpc::BackupRestoreResponse restored;
  restored.add_credentials("{\"a\":1}");
  restored.set_encryption_key("key");
  service_.script({200, "", restored.SerializeAsString()});
  const transport::rpc::IntegrityProvider device = [](const auto&) -> Result<transport::rpc::Attestation> {
    return transport::rpc::Attestation{transport::rpc::AttestationKind::DeviceCheck, Bytes{7}, Bytes{8}};
  };
  auto restore = await<transport::rpc::BackupRestoreResult>([&](auto done) {
    // Mind the order of the two references: the first argument is sent as the request's second,
    // the other one as its first. So id 2 is found under second, and key 11, which is 0x0b, under
    // first. Swapping them would still compile, and only the checks below would notice.
    rpc_->backup_restore({Bytes{2}, Bytes{22}}, {Bytes{1}, Bytes{11}}, Bytes{'{', '}'}, device, std::move(done));
  });
  ASSERT_TRUE(restore.has_value());
  EXPECT_EQ(text_of(restore->encryption_key), "key");
  ASSERT_EQ(restore->credentials.size(), 1u);
  latest();
  EXPECT_FALSE(last->has_authorization());
  EXPECT_TRUE(last->integrity().has_device_check());
  ::rpc::BackupRestoreRequest restore_request;
  ASSERT_TRUE(restore_request.ParseFromString(last->content()));
  EXPECT_EQ(restore_request.second().id(), "\x02");
  EXPECT_EQ(restore_request.first().key(), "\x0b");
  // A provider that fails stops the call before anything is sent.
  const transport::rpc::IntegrityProvider failing = [](const auto&) -> Result<transport::rpc::Attestation> {
    return fail(SdkErrorKind::RpcUnknown);
  };
  // The error kind alone does not prove that nothing was sent, so the number of recorded requests
  // is compared before and after. The provider's own error must come back as the result of the
  // call.
  const std::size_t sent = service_.received().size();
  auto refused = await<transport::rpc::BackupRestoreResult>(
      [&](auto done) { rpc_->backup_restore({}, {}, {}, failing, std::move(done)); });
  EXPECT_EQ(error_of(refused), SdkErrorKind::RpcUnknown);
  EXPECT_EQ(service_.received().size(), sent);

  // Document scan: the object reference under field 2 and the scanned fields in order.
  ::rpc::DocumentScanResponse scanned;
  scanned.set_document_type("passport");
  auto* field = scanned.add_fields();
  field->set_key("name");
  field->set_value("Ada");
  service_.script({200, "", scanned.SerializeAsString()});
  auto document = await<transport::rpc::ScannedDocument>([&](auto done) {
    rpc_->document_scan({Bytes{9}, Bytes(44, 1)}, std::move(done));
  });
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->document_type, "passport");
  EXPECT_EQ(document->fields, (std::vector<std::pair<std::string, std::string>>{{"name", "Ada"}}));
  latest();
  expect_token_over_content(*last);
  // Text that is not UTF-8 is not a document.
  service_.script({200, "", std::string("\x0a\x02\xff\xfe")});
  EXPECT_EQ(
      error_of(await<transport::rpc::ScannedDocument>([&](auto done) { rpc_->document_scan({}, std::move(done)); })),
      SdkErrorKind::RpcBadRequest);

  // The three calls that read nothing but the status.
  service_.script({204, "", "ignored"});
  EXPECT_TRUE(await<void>([&](auto done) {
                rpc_->backup_create("did:ixo:x", Bytes{'{', '}'}, Bytes{1}, std::move(done));
              }).has_value());
  EXPECT_TRUE(await<void>([&](auto done) {
                rpc_->push_notify("cGF5bG9hZA", {Bytes{1}, Bytes{2}, Bytes{3}}, std::move(done));
              }).has_value());
  latest();
  ::rpc::PushNotifyRequest push;
  ASSERT_TRUE(push.ParseFromString(last->content()));
  EXPECT_EQ(push.payload(), "cGF5bG9hZA");
  EXPECT_EQ(push.tokens_size(), 3);
  // A call without a result still maps a refusal: 409 gives RpcConflict just as it would for a
  // call that returns data.
  service_.script({409, "taken", ""});
  EXPECT_EQ(error_of(await<void>([&](auto done) { rpc_->identity_execute(Bytes(33, 1), Bytes{1}, std::move(done)); })),
            SdkErrorKind::RpcConflict);
  // The full list shows that each call reached its own service method and that nothing extra went
  // out. BackupRestore appears once although it was called twice, since the failing provider
  // stopped the second; DocumentScan appears twice, the refused text included.
  EXPECT_EQ(service_.methods(), (std::vector<std::string>{"Register", "BackupRestore", "DocumentScan", "DocumentScan",
                                                          "BackupCreate", "PushNotify", "IdentityExecute"}));
}

TEST_F(ScriptedRpc, ProtocReadsTheIntegritySlotOfEachKind) {
  service_.script({200, "", ""});
  // Application and token are the same for both kinds, so the name of the slot is all that may
  // differ. The expected text includes the closing braces, which rules out further fields in the
  // slot.
  for (auto kind : {transport::rpc::AttestationKind::DeviceCheck, transport::rpc::AttestationKind::PlayIntegrity}) {
    const transport::rpc::IntegrityProvider provider = [kind](const auto&) -> Result<transport::rpc::Attestation> {
      return transport::rpc::Attestation{kind, Bytes{'a', 'p', 'p'}, Bytes{'t', 'o', 'k'}};
    };
    ASSERT_TRUE(
        await<Bytes>([&](auto done) { rpc_->register_key(Bytes(33, 2), provider, std::move(done)); }).has_value());
    const std::string slot = kind == transport::rpc::AttestationKind::DeviceCheck ? "device_check" : "play_integrity";
    EXPECT_THAT(
        protoc_decode("rpc.Request", service_.received().back().SerializeAsString()),
        ::testing::HasSubstr("integrity {\n  " + slot + " {\n    application: \"app\"\n    token: \"tok\"\n  }\n}"));
  }
}

// The calls then hold the client's channel last, and release it where their answer is let go:
// on gRPC's own thread when the completion reads or drops it there, on the caller's thread
// when it is handed over.
TEST_F(ScriptedRpc, AClientReleasedWithCallsInFlightCompletesThem) {
  enum class Where { ReadOnGrpcThread, DroppedOnGrpcThread, ReadByTheCaller };
  for (const Where where : {Where::ReadOnGrpcThread, Where::DroppedOnGrpcThread, Where::ReadByTheCaller}) {
    SCOPED_TRACE(static_cast<int>(where));
    // Whether the answer or the release of the client comes first depends on timing, so each way
    // of letting go is repeated 50 times to meet both orders.
    for (int round = 0; round < 50; ++round) {
      auto client = connect(loopback(static_cast<std::uint16_t>(port_)), authenticator_);
      ASSERT_NE(client, nullptr);
      // An outer nullopt means the answer was dropped unread, which is different from a result
      // that was read and holds an error.
      std::promise<std::optional<Result<std::vector<Bytes>>>> read_there;
      std::promise<transport::rpc::Answer<std::vector<Bytes>>> handed_over;
      client->identity_resolve(Bytes(33, 0), 0, [&, where](transport::rpc::Answer<std::vector<Bytes>> answer) {
        if (where == Where::ReadOnGrpcThread) return read_there.set_value(std::move(answer).read());
        // The promise is set while the answer still exists; it is destroyed as the callback ends,
        // so on gRPC's thread and possibly after the test thread has gone on.
        if (where == Where::DroppedOnGrpcThread) return read_there.set_value(std::nullopt);
        handed_over.set_value(std::move(answer));
      });
      // The test gives up its only reference right after starting the call, so nothing outside the
      // call keeps the client in use while the answer is on its way.
      client.reset();
      if (where == Where::ReadByTheCaller) {
        EXPECT_TRUE(handed_over.get_future().get().read().has_value());
      } else {
        auto result = read_there.get_future().get();
        EXPECT_EQ(result.has_value(), where == Where::ReadOnGrpcThread);
        if (result) {
          EXPECT_TRUE(result->has_value());
        }
      }
    }
  }
}

// A call waiting for an answer ends as soon as the client is cancelled, not at its deadline
// (the default 10 s here), and every later call fails at once without being sent.
TEST_F(ScriptedRpc, CancelEndsTheCallsInFlightAndFailsLaterOnes) {
  ScriptedApi::Answer hang;
  hang.hang = true;
  service_.script(hang);
  std::promise<transport::rpc::Answer<std::vector<Bytes>>> answered;
  rpc_->identity_resolve(Bytes(33, 0), 0, [&answered](auto answer) { answered.set_value(std::move(answer)); });
  // Under way: the service holds it.
  const auto patience = std::chrono::steady_clock::now() + 20s;
  while (service_.received().empty() && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
  ASSERT_EQ(service_.received().size(), 1u);
  rpc_->cancel();
  // The kind tells how the call ended: RpcRequestFailed comes from the cancel, while reaching the
  // deadline would have given RpcRequestTimeout.
  EXPECT_EQ(error_of(answered.get_future().get().read()), SdkErrorKind::RpcRequestFailed);

  // The service is still scripted to hang, so a call that was sent would wait for its deadline and
  // report a timeout. Failing with this kind, with the request count still 1, shows that it was
  // stopped in the client.
  EXPECT_EQ(error_of(execute(*rpc_, Bytes(33, 0), Bytes{1})), SdkErrorKind::RpcRequestFailed);
  EXPECT_EQ(service_.received().size(), 1u) << "the later call was not sent";
}

// A call is forgotten where its answer is read, so a cancel may meet calls whose answer has
// come but waits to be read: those answers stay as they came, and each call's context stays
// alive for the cancel (a sanitizer sees one freed under it).
TEST_F(ScriptedRpc, ACancelLeavesAnswersThatCameAsTheyCame) {
  ::rpc::IdentityResolveResponse one;
  one.add_log("one");
  service_.script({200, "", one.SerializeAsString()});
  std::promise<transport::rpc::Answer<std::vector<Bytes>>> resolved;
  rpc_->identity_resolve(Bytes(33, 0), 0, [&resolved](auto answer) { resolved.set_value(std::move(answer)); });
  // Waiting here makes sure the first answer has come before the script changes, so each call gets
  // the answer meant for it. Both answers are then held unread across the cancel.
  auto resolve_answer = resolved.get_future().get();
  service_.script({409, "taken", ""});
  std::promise<transport::rpc::Answer<void>> executed;
  rpc_->identity_execute(Bytes(33, 0), Bytes{1}, [&executed](auto answer) { executed.set_value(std::move(answer)); });
  auto execute_answer = executed.get_future().get();

  rpc_->cancel();
  // Had the cancel touched them, both reads would give RpcRequestFailed. Instead the first still
  // decodes to its one operation and the second still maps its 409.
  auto log = std::move(resolve_answer).read();
  ASSERT_TRUE(log.has_value()) << log.error();
  EXPECT_EQ(*log, (std::vector<Bytes>{Bytes{'o', 'n', 'e'}}));
  EXPECT_EQ(error_of(std::move(execute_answer).read()), SdkErrorKind::RpcConflict);
  // Read once: a second read has nothing left.
  EXPECT_EQ(error_of(std::move(resolve_answer).read()), SdkErrorKind::RpcUnknown);
}

// The warn lines logged while it lives, each as "target message".
class WarnLines {
 public:
  WarnLines() {
    // The sink keeps a pointer to this object, so it must not be called after the object is gone:
    // hence the reset in the destructor and the deleted copies.
    log::reset_for_tests();
    log::install_sink(
        [this](log::Level level, std::string_view target, std::string_view message) {
          // Lines may be logged from other threads while take() runs on the test's thread, so both
          // hold the mutex.
          std::lock_guard lock(mutex_);
          if (level == log::Level::Warn) lines_.push_back(std::string(target) + " " + std::string(message));
        },
        log::Level::Warn);
  }
  ~WarnLines() { log::reset_for_tests(); }
  WarnLines(const WarnLines&) = delete;
  WarnLines& operator=(const WarnLines&) = delete;

  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Hands the lines out and leaves the list empty, so each take() returns only what was logged
    // since the one before. This is what lets a loop check its cases one by one.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

TEST_F(ScriptedRpc, AFailureWarningQuotesTheServersMessage) {
  WarnLines warnings;
  service_.script({404, "no such identity", ""});
  // The warning is written when the answer is read, which resolve does on this thread before it
  // returns, so take() can follow at once without waiting.
  EXPECT_EQ(error_of(resolve(*rpc_, Bytes(33, 0), 0)), SdkErrorKind::RpcNotFound);
  EXPECT_THAT(warnings.take(),
              ::testing::Contains("vumo_sdk::transport::rpc rpc: request failed with 'no such identity'"));
}

// A call that fails before any answer names its method's family in the warning's prefix.
TEST_F(ScriptedRpc, AFailedCallWarnsWithThePrefixOfItsMethod) {
  WarnLines warnings;
  // This provider has to succeed: an error from it would stop Register and BackupRestore before
  // anything was sent, and the scripted gRPC failure would never be reached.
  const transport::rpc::IntegrityProvider attest = [](const auto&) -> Result<transport::rpc::Attestation> {
    return transport::rpc::Attestation{transport::rpc::AttestationKind::DeviceCheck, Bytes{1}, Bytes{2}};
  };
  struct Case {
    const char* method;
    const char* prefix;
    std::function<std::optional<SdkErrorKind>()> call;
  };
  // Registration and the two identity calls warn with "rpc: ", the document, backup and push calls
  // with "error: ". A failed BackupCreate, for instance, logs "vumo_sdk::transport::rpc error:
  // scripted failure". A new method needs a row here with its prefix.
  const std::vector<Case> cases = {
      {"Register", "rpc: ",
       [&] {
         return error_of(await<Bytes>([&](auto done) { rpc_->register_key(Bytes(33, 2), attest, std::move(done)); }));
       }},
      {"IdentityResolve", "rpc: ", [&] { return error_of(resolve(*rpc_, Bytes(33, 0), 0)); }},
      {"IdentityExecute", "rpc: ",
       [&] {
         return error_of(
             await<void>([&](auto done) { rpc_->identity_execute(Bytes(33, 1), Bytes{1}, std::move(done)); }));
       }},
      {"DocumentScan", "error: ",
       [&] {
         return error_of(
             await<transport::rpc::ScannedDocument>([&](auto done) { rpc_->document_scan({}, std::move(done)); }));
       }},
      {"BackupCreate", "error: ",
       [&] {
         return error_of(
             await<void>([&](auto done) { rpc_->backup_create("did:ixo:x", Bytes{}, Bytes{1}, std::move(done)); }));
       }},
      {"BackupRestore", "error: ",
       [&] {
         return error_of(await<transport::rpc::BackupRestoreResult>(
             [&](auto done) { rpc_->backup_restore({}, {}, {}, attest, std::move(done)); }));
       }},
      {"PushNotify", "error: ",
       [&] { return error_of(await<void>([&](auto done) { rpc_->push_notify("cA", {Bytes{1}}, std::move(done)); })); }},
  };
  // Set once for the whole table, since a script stays in force until the next one. The status of
  // 200 plays no part when gRPC itself fails.
  service_.script({200, "", "", true, grpc::StatusCode::INTERNAL});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(c.call(), SdkErrorKind::RpcRequestFailed);
    // Checks that the row's lambda called the method it is labelled with; otherwise a prefix could
    // be checked against the wrong call.
    EXPECT_EQ(service_.methods().back(), c.method);
    // Asks for exactly one line, so a failure that is warned about twice, or not at all, fails
    // here as well as one with the wrong prefix.
    EXPECT_THAT(warnings.take(),
                ::testing::ElementsAre(std::string("vumo_sdk::transport::rpc ") + c.prefix + "scripted failure"));
  }
}

TEST(RpcConnect, AServerThatNeverAnswersTimesOut) {
  // The kernel completes the TCP handshake from the backlog; nothing ever speaks HTTP/2.
  boost::asio::io_context context;
  // The context is never run and nothing is accepted; binding and listening are enough for the
  // system to complete connections. The client thus gets a connection but no reply, unlike the
  // closed port above, where it is refused.
  boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  transport::rpc::Options options;
  // Bounds the wait for the connection to become ready, separately from call_deadline, which
  // limits a single call. Running out of it gives RpcConnectionTimeout and not the
  // RpcConnectionFailed of a refused connection.
  options.connect_wait = 300ms;
  auto rpc = Rpc::connect(loopback(silent.local_endpoint().port()), authenticator_with_key(), options);
  EXPECT_EQ(error_of(rpc), SdkErrorKind::RpcConnectionTimeout);
}

}  // namespace
