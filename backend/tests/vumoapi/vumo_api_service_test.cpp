#include "internal/services/vumoapi/vumo_api_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/encoding/encoding.hpp"
#include "internal/logging/logging.hpp"
#include "fake_operator.hpp"

namespace {

using zub::services::AdminEndpoint;
using zub::services::GenerateAdminToken;

// Byte strings are compared as hex so that a failed check prints readable text even when the bytes
// hold NULs or invalid UTF-8.
std::string hex(std::string_view bytes) {
  return zub::encoding::HexEncode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Whole seconds, rounded down. A test reads it before and after a call to bracket the time the
// service used for its token.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Runs a shell command and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A command that cannot be started yields an empty string, and the exit status is dropped
  // further down, so a failed tool shows up as a mismatch in the caller's comparison.
  if (pipe == nullptr) return out;
  char buffer[4096];
  // The count from fread decides how much is appended. protoc's output is binary, and treating the
  // buffer as a C string would cut it at the first zero byte.
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Every byte as an octal escape, so any bytes fit in protoc's text format.
std::string text_bytes(std::string_view bytes) {
  std::string out = "\"";
  // Room for a backslash, three octal digits and the terminating NUL.
  char escape[5];
  // The unsigned type matters: a byte such as 0xaa must reach the format as 170 and print as \252.
  // As a negative char it would be widened to a much larger number and overflow the three digits.
  for (const unsigned char c : bytes) {
    std::snprintf(escape, sizeof escape, "\\%03o", c);
    out += escape;
  }
  return out + "\"";
}

// The bytes protoc makes of `text` as the message `type` of the repository's admin schema.
std::string protoc_encode(const std::string& type, const std::string& text) {
  // Each call overwrites the same file, so calls must follow one another. The tests nest them only
  // by passing an earlier result into the next text.
  const std::string input = ::testing::TempDir() + "/admin_message.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before protoc opens it.
  std::ofstream(input, std::ios::binary) << text;
  // `type` is given without its package: "Request" becomes admin.Request. The two upper-case names
  // are macros the build has to define.
  return run(std::string(VUMO_PROTOC) + " --proto_path=" + CONSOLE_ADMIN_PROTO_DIR + " --encode=admin." + type +
             " admin.proto < " + input);
}

// The fixture gives this key to the fake operator and, by default, to the service, so their tokens
// agree unless a test passes another key.
const std::string kAuthKey = "operator-shared-key";
// 66 hex digits, which decode to 33 bytes: one zero byte and then 32 bytes of 0xaa. The leading
// zero shows that the address travels with its length and is not cut as a C string.
const std::string kAddress = "00" + std::string(64, 'a');

std::string address_bytes() {
  // Dereferenced without a check because kAddress is a constant of valid hex with an even number
  // of digits.
  const auto bytes = *zub::encoding::HexDecode(kAddress);
  return std::string(bytes.begin(), bytes.end());
}

// Each call draws a new random ID, so a test that needs the ID in an expected text must keep the
// returned object.
zub::models::App production_app() {
  zub::models::App app;
  app.ID = *zub::models::Uuid::random();
  app.DocumentAddress = kAddress;
  app.Environment = "production";
  return app;
}

TEST(AdminEndpoint, ChoosesTheHostByNetworkAndApplicationEnvironment) {
  // `network` is the environment the console is configured for and `app` is the application's own;
  // both shape the expected host.
  struct Case {
    const char* host;
    const char* network;
    const char* app;
    const char* expected;
  };
  const Case cases[] = {
      {"admin.vumo.network", "production", "production", "admin.vumo.network:443"},
      {"admin.vumo.network", "production", "sandbox", "admin.sandbox.vumo.network:443"},
      {"admin.vumo.network", "production", "", "admin.sandbox.vumo.network:443"},
      {"admin.vumo.network", "development", "Production", "admin.sandbox.vumo.network:443"},
      {"admin.vumo.network", "preview", "production", "admin.preview.vumo.network:443"},
      {"admin.vumo.network", "preview", "sandbox", "admin.sandbox.preview.vumo.network:443"},
      {"admin.vumo.network", "staging", "production", "admin.staging.vumo.network:443"},
      {"admin.vumo.network", "staging", "sandbox", "admin.sandbox.staging.vumo.network:443"},
      {"admin.example.org:8443", "staging", "sandbox", "admin.sandbox.staging.example.org:8443"},
      {"127.0.0.1:9000", "preview", "sandbox", "127.0.0.1:9000"},
      {"localhost", "production", "sandbox", "localhost:443"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AdminEndpoint(c.host, c.network, c.app), c.expected) << c.host << " " << c.network << " " << c.app;
  }
}

// A token is 40 bytes: the expiry as 8 big-endian bytes, then the 32-byte HMAC-SHA256 of those 8
// bytes followed by the content. Python computes the same value from the hex arguments.
TEST(AdminToken, MatchesAnIndependentHmacComputation) {
  const std::string key = "k\xc3\xbc-\x01 secret";  // taken byte for byte, never decoded
  const std::uint64_t expiry = 1700000060;
  // The literals are split after \x03 because a hex escape takes every hex digit that follows, and
  // "abc" would be swallowed. The explicit length 5 covers two leading bytes and three letters.
  const std::string contents[] = {std::string(),
                                  std::string("\x0a\x03"
                                              "abc",
                                              5),
                                  std::string("\x0a\x03"
                                              "abd",
                                              5)};
  // One interpreter for every case: its start-up dominates the test's time.
  std::string arguments;
  std::string expected;
  for (const std::string& content : contents) {
    const std::string token = GenerateAdminToken(key, expiry, content);
    ASSERT_EQ(token.size(), 40u);
    // The quotes keep the empty content as an argument of its own; without them the shell would
    // drop it and Python would print one line too few.
    arguments += " '" + hex(content) + "'";
    // Python's print ends each line with a newline, so the expected text carries one after each
    // token, the last included.
    expected += hex(token) + "\n";
  }
  const std::string python =
      run("python3 -c 'import hmac,hashlib,sys\nk=bytes.fromhex(sys.argv[1]); e=int(sys.argv[2]).to_bytes(8,\"big\")\n"
          "for c in sys.argv[3:]: print((e+hmac.new(k,e+bytes.fromhex(c),hashlib.sha256).digest()).hex())' " +
          hex(key) + " " + std::to_string(expiry) + arguments);
  EXPECT_EQ(python, expected);
  // The expiry stands in clear at the front: 1700000060 is 0x6553f13c, padded to eight bytes.
  EXPECT_EQ(hex(GenerateAdminToken(key, expiry, "x").substr(0, 8)), "000000006553f13c");
  // The first 8 bytes are the same expiry in both tokens, so they are cut off and only the MACs
  // are compared. One changed letter must change them.
  EXPECT_NE(GenerateAdminToken(key, expiry, "abc").substr(8), GenerateAdminToken(key, expiry, "abd").substr(8));
}

// The settings are checked in order, key before host, and each refusal names the setting to
// supply. The same config is filled step by step, so each later check depends on the earlier
// assignment.
TEST(VumoAPIService, RequiresTheAuthKey) {
  zub::config::Config config;
  const auto service = zub::services::NewVumoAPIService(config);
  ASSERT_FALSE(service.has_value());
  EXPECT_NE(service.error().text().find("ZUB_VUMO_API_AUTH_KEY"), std::string::npos);
  config.VumoAPIAuthKey = "key";
  const auto hostless = zub::services::NewVumoAPIService(config);
  ASSERT_FALSE(hostless.has_value());
  EXPECT_NE(hostless.error().text().find("ZUB_VUMO_API_HOST"), std::string::npos);
  config.VumoAPIHost = "admin.vumo.network";
  EXPECT_TRUE(zub::services::NewVumoAPIService(config).has_value());
}

// Services made by a test write to trace_ and call operator_. The tests hold them in locals or
// temporaries, which are gone before the destructor closes the trace file.
class VumoAPIServiceTest : public ::testing::Test {
 protected:
  VumoAPIServiceTest() : operator_(kAuthKey), trace_(std::tmpfile()) {}
  ~VumoAPIServiceTest() override { std::fclose(trace_); }

  // Builds a new service on each call, all sharing the one operator and trace file. With `trusted`
  // false the operator's root certificate is withheld, so the TLS handshake is expected to fail.
  // The result is dereferenced at once, as key and host are both set here.
  std::shared_ptr<zub::services::VumoAPIService> service(const std::string& key = kAuthKey, bool trusted = true) {
    zub::config::Config config;
    config.VumoAPIAuthKey = key;
    config.VumoAPIHost = operator_.host();
    config.VumoEnvironment = "production";
    return *zub::services::NewVumoAPIService(
        config, {.rootCertificates = trusted ? operator_.rootCertificate() : std::string(), .trace = trace_});
  }

  // Returns everything traced since the test began, not just what is new. Call it after the calls
  // of interest have returned.
  std::string trace() {
    // Flushing first brings buffered records into the file. The loop then reads to end of file,
    // the state in which C allows the stream to be written again without repositioning.
    std::fflush(trace_);
    std::rewind(trace_);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, trace_)) > 0) out.append(buffer, n);
    return out;
  }

  fake_operator::FakeOperator operator_;
  std::FILE* trace_;
  zub::auth::Context ctx_;
};

TEST_F(VumoAPIServiceTest, AndroidIntegrityRequestMatchesProtocEncoding) {
  // The service takes its own clock reading between these two, so the token's expiry can be
  // checked as a range instead of an exact second.
  const auto before = unix_now();
  const auto stored = service()->StoreAppIntegrityConfig(ctx_, production_app(), "com.example.app", "", std::nullopt,
                                                         "", "", std::nullopt, "", true);
  const auto after = unix_now();
  // The streamed text is evaluated only if the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  const auto received = operator_.received();
  ASSERT_EQ(received.size(), 1u);
  const auto& got = received.front();

  // Every part present; the unused ones empty, and iOS production left false.
  const std::string content =
      protoc_encode("ApplicationConfigStoreRequest",
                    "application_address: " + text_bytes(address_bytes()) +
                        "\napplication_config {\n"
                        "  android_integrity_config { package_name: \"com.example.app\" }\n"
                        "  android_push_config {}\n  ios_integrity_config {}\n  ios_push_config {}\n}\n");
  // Compares the serialized content itself, so a part that is left out instead of sent empty would
  // show here even though both read back as the same defaults.
  EXPECT_EQ(hex(got.request.content()), hex(content));
  EXPECT_TRUE(got.content.application_config().has_ios_push_config());
  // The call passed true for production, but it has no iOS push data, so the flag must not be set
  // in the empty part.
  EXPECT_FALSE(got.content.application_config().ios_push_config().production());

  // The envelope: header V1, the token, the content, and never a proof of work.
  const std::string envelope =
      protoc_encode("Request", "header {}\nauthorization { token: " + text_bytes(got.request.authorization().token()) +
                                   " }\ncontent: " + text_bytes(content) + "\n");
  // The token is copied from the received request because it depends on the time of the call; the
  // other parts of the envelope are built independently.
  EXPECT_EQ(hex(got.requestBytes), hex(envelope));
  EXPECT_FALSE(got.request.has_proof_of_work());
  // Tokens live 60 seconds. If the clock read 100 before the call and 101 after, the expiry must
  // lie from 160 to 161.
  EXPECT_GE(got.expiry, before + 60);
  EXPECT_LE(got.expiry, after + 60);
}

TEST_F(VumoAPIServiceTest, PushPartsCarryTheirFilesAndProductionFlag) {
  auto client = service();
  // The third byte is zero, so the explicit length is needed to keep all five bytes; the trace
  // check below expects that same length.
  const std::string p12("\x30\x82\x00\x01\xff", 5);
  ASSERT_TRUE(client->StoreAppIntegrityConfig(ctx_, production_app(), "", "", std::nullopt, "", "com.example.ios", p12,
                                              "p12-pass-word", true));
  // An empty but supplied credential file still counts as an Android part.
  ASSERT_TRUE(client->StoreAppIntegrityConfig(ctx_, production_app(), "", "", std::string(), "proj-1", "", std::nullopt,
                                              "", true));
  const auto received = operator_.received();
  ASSERT_EQ(received.size(), 2u);
  const auto& ios = received[0].content.application_config();
  EXPECT_EQ(ios.ios_push_config().bundle_id(), "com.example.ios");
  EXPECT_EQ(ios.ios_push_config().p12_certificate(), p12);
  EXPECT_EQ(ios.ios_push_config().p12_password(), "p12-pass-word");
  EXPECT_TRUE(ios.ios_push_config().production());
  // With only iOS data supplied, the Android push part must serialize to zero bytes.
  EXPECT_EQ(ios.android_push_config().ByteSizeLong(), 0u);
  EXPECT_EQ(received[0].content.application_address(), address_bytes());
  const auto& android = received[1].content.application_config();
  EXPECT_EQ(android.android_push_config().project_id(), "proj-1");
  // Here too the call passed true, and the flag is dropped because the second request has no iOS
  // push data.
  EXPECT_FALSE(android.ios_push_config().production());

  // The trace tells lengths, never the password, the key or file contents.
  const std::string lines = trace();
  EXPECT_NE(lines.find("iOS Push: BundleId=com.example.ios, P12 length=5, Production=true"), std::string::npos)
      << lines;
  // kAuthKey has 19 characters, so the record reads "19 bytes"; the key itself is ruled out below.
  EXPECT_NE(lines.find("] Auth key length: " + std::to_string(kAuthKey.size()) + " bytes"), std::string::npos);
  EXPECT_NE(lines.find("] Successfully stored App Config for app "), std::string::npos);
  EXPECT_EQ(lines.find("p12-pass-word"), std::string::npos);
  EXPECT_EQ(lines.find(kAuthKey), std::string::npos);
}

// Statuses 0, 200 and 204 count as success, but 205 does not, so the rule is narrower than the 2xx
// range. The error carries the operator's message and the status; an empty message leaves two
// spaces before the bracket.
TEST_F(VumoAPIServiceTest, ResponseStatusDecidesTheOutcome) {
  auto client = service();
  struct Case {
    int status;
    const char* message;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {0, "", nullptr},
      {200, "", nullptr},
      {204, "", nullptr},
      {205, "reset", "API error: reset (status code: 205)"},
      {404, "application not registered", "API error: application not registered (status code: 404)"},
      {500, "", "API error:  (status code: 500)"},
  };
  for (const Case& c : cases) {
    // The answer is replaced on each round, while the client and its connection are reused.
    operator_.Answer(c.status, c.message);
    const auto stored = client->StoreAppIntegrityConfig(ctx_, production_app(), "com.a", "", std::nullopt, "", "",
                                                        std::nullopt, "", false);
    if (c.error == nullptr) {
      EXPECT_TRUE(stored.has_value()) << c.status << ": " << stored.error().text();
    } else {
      // ASSERT leaves the test here if the call succeeded, since the next line may read error()
      // only from a failure.
      ASSERT_FALSE(stored.has_value()) << c.status;
      EXPECT_EQ(stored.error().text(), c.error);
    }
  }
  // The gRPC call itself succeeds here, so a missing header has to be caught by the service and
  // must not be read as status 0, which means success.
  operator_.AnswerWithoutHeader();
  const auto headless = client->StoreAppIntegrityConfig(ctx_, production_app(), "com.a", "", std::nullopt, "", "",
                                                        std::nullopt, "", false);
  ASSERT_FALSE(headless.has_value());
  EXPECT_EQ(headless.error().text(), "API error: response without header");
}

// Failures below the response level share one prefix and carry the gRPC code by name, which tells
// them apart from the "API error" texts of an answered request.
TEST_F(VumoAPIServiceTest, TransportAndAuthorisationFailures) {
  operator_.FailWith(grpc::Status(grpc::StatusCode::INTERNAL, "store is down"));
  auto failed = service()->StoreAppIntegrityConfig(ctx_, production_app(), "com.a", "", std::nullopt, "", "",
                                                   std::nullopt, "", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "failed to store App Config: rpc error: code = Internal desc = store is down");

  // Clears the INTERNAL failure set above, so the next refusal can come only from the token check.
  operator_.Answer(200);
  auto wrongKey =
      service("another-key")
          ->StoreAppIntegrityConfig(ctx_, production_app(), "com.a", "", std::nullopt, "", "", std::nullopt, "", false);
  ASSERT_FALSE(wrongKey.has_value());
  EXPECT_EQ(wrongKey.error().text(),
            "failed to store App Config: rpc error: code = PermissionDenied desc = invalid token");

  // The operator's certificate is checked: without the test root it is not trusted.
  auto untrusted =
      service(kAuthKey, false)
          ->StoreAppIntegrityConfig(ctx_, production_app(), "com.a", "", std::nullopt, "", "", std::nullopt, "", false);
  ASSERT_FALSE(untrusted.has_value());
  // rfind with position 0 tests for a prefix. What follows the code is the transport library's own
  // wording and is only printed on failure.
  EXPECT_EQ(untrusted.error().text().rfind("failed to store App Config: rpc error: code = Unavailable", 0), 0u)
      << untrusted.error().text();
  EXPECT_EQ(operator_.received().size(), 1u);  // only the first call reached the service
}

// The address is checked and decoded before any request is made, so both failures leave the
// operator's list empty.
TEST_F(VumoAPIServiceTest, ApplicationWithoutUsableAddressSendsNothing) {
  auto client = service();
  auto app = production_app();
  app.DocumentAddress.clear();
  auto missing = client->StoreAppIntegrityConfig(ctx_, app, "com.a", "", std::nullopt, "", "", std::nullopt, "", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "app " + app.ID.to_string() + " is missing document address");

  // The length is even, so the decoder fails on the digit 'g' and names it, rather than on an odd
  // length.
  app.DocumentAddress = "0g";
  auto bad = client->StoreAppIntegrityConfig(ctx_, app, "com.a", "", std::nullopt, "", "", std::nullopt, "", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "failed to decode document address: invalid hexadecimal byte 'g'");
  EXPECT_TRUE(operator_.received().empty());
}

// The trace's values carry the log records' escapes, without the quotes around them: text
// without line-breaking or control characters prints as it is, and a backslash is doubled so
// that no value can pass for an escape.
TEST(TraceValues, EscapeWhatCouldBreakOrControlALine) {
  // The raw literals in the third column hold a backslash and a letter as two characters. Where a
  // hex escape is followed by "b", the literal is split so that the letter is not read as another
  // hex digit.
  const struct {
    const char* name;
    // A std::string, not a char pointer, so that the NUL row can carry its zero byte with an
    // explicit length of 3.
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "com.example.app", "com.example.app"},
      {"beyond ASCII", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x93\xb1", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x93\xb1"},
      {"empty", "", ""},
      {"line feed", "a\nb", R"(a\nb)"},
      {"carriage return and tab", "a\r\tb", R"(a\r\tb)"},
      {"NUL", std::string("a\0b", 3), R"(a\x00b)"},
      {"terminal escape", "a\x1b[2Jb", R"(a\x1b[2Jb)"},
      {"DEL", "a\x7f" "b", R"(a\x7fb)"},
      {"next line (C1)", "a\xc2\x85" "b", R"(a\u0085b)"},
      {"last C1", "a\xc2\x9f" "b", R"(a\u009fb)"},
      {"line separator", "a\xe2\x80\xa8" "b", R"(a\u2028b)"},
      {"paragraph separator", "a\xe2\x80\xa9" "b", R"(a\u2029b)"},
      {"backslash", R"(a\nb\)", R"(a\\nb\\)"},
      {"quotes stay", R"(say "hi")", R"(say "hi")"},
      {"no UTF-8: bytes as they are", "a\xc2 \xff\xfe \xe2\x80 \x85", "a\xc2 \xff\xfe \xe2\x80 \x85"},
      {"truncated at the end", "a\xe2\x80", "a\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(zub::logging::EscapeLineText(c.value), c.written) << c.name;
}

// The operator's error texts and a document address are outside input too: each trace record
// stays on its line and shows them escaped.
TEST_F(VumoAPIServiceTest, OperatorTextsInTheTraceKeepOneLinePerRecord) {
  // One client makes all three failing calls, and their records gather in the one trace read at
  // the end.
  auto client = service();
  // Starts with a line feed and then imitates a record's timestamp, so an unescaped copy would
  // look like a separate success record.
  const std::string forged = "\n[2030-01-01T00:00:00Z] Successfully stored App Config for app forged";
  // The same text as the trace must show it: the line feed has become a backslash and an "n", and
  // the rest is unchanged.
  const std::string shown = "\\n[2030-01-01T00:00:00Z] Successfully stored App Config for app forged";
  operator_.FailWith(grpc::Status(grpc::StatusCode::INTERNAL, "store is down" + forged));
  const auto failed =
      client->StoreAppIntegrityConfig(ctx_, production_app(), "a", "", std::nullopt, "", "", std::nullopt, "", false);
  ASSERT_FALSE(failed.has_value());
  operator_.Answer(500, "refused\xe2\x80\xa8" + forged);
  const auto refused =
      client->StoreAppIntegrityConfig(ctx_, production_app(), "a", "", std::nullopt, "", "", std::nullopt, "", false);
  ASSERT_FALSE(refused.has_value());
  auto app = production_app();
  // Decoding takes "0" and the carriage return as the first pair and fails on the latter, so the
  // error text itself contains a control character that needs escaping.
  app.DocumentAddress = "0\r" + forged;
  ASSERT_FALSE(
      client->StoreAppIntegrityConfig(ctx_, app, "a", "", std::nullopt, "", "", std::nullopt, "", false).has_value());

  const std::string lines = trace();
  // Each text starts at the bracket that closes the timestamp and ends with the real line feed,
  // which proves that the record runs on to its own end. The last entry is wrapped in std::string
  // because the braced list needs a single element type.
  for (const std::string& expected :
       {"] ERROR storing App Config: rpc error: code = Internal desc = store is down" + shown + "\n",
        "] API ERROR storing App Config: refused\\u2028" + shown + " (status code: 500)\n",
        "] DETAILED ERROR: Status=500, Message=refused\\u2028" + shown + "\n",
        "] Raw document address: 0\\r" + shown + "\n",
        std::string("] ERROR: Failed to decode document address: invalid hexadecimal byte '\\r'\n")}) {
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\n" << lines;
  }
  // The escaped copies still contain "[2030-", but after a visible "\n"; only a real line feed
  // before it would mean a forged record.
  EXPECT_EQ(lines.find("\n[2030-"), std::string::npos) << lines;
  EXPECT_EQ(lines.find('\r'), std::string::npos);
  EXPECT_EQ(lines.find("\xe2\x80\xa8"), std::string::npos);
}

// The local network's stand-in for the operator, reached through the CA file setting as the run
// command configures it.
TEST(VumoAPIServiceOnDevnet, TheStandInStoresWhatTheConsoleSendsUnderTheGivenAuthority) {
  // The one certificate serves both as the server's own and, written to a file below, as the
  // authority the client trusts.
  const auto certificate = test_tls::MakeLocalhostCertificate();
  // Port 0 lets the system choose a free port, which is read back when the host setting is built.
  auto admin = vumo::devnet::AdminServer::start({.port = 0,
                                                 .tls = {certificate.certificatePem, certificate.privateKeyPem},
                                                 .auth_key = kAuthKey});
  ASSERT_TRUE(admin.has_value()) << admin.error();
  // A writable array, because mkdtemp replaces the six X characters in place with the name it
  // chose.
  char directory[] = "/tmp/vumoapi-ca-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string caFile = std::string(directory) + "/ca.pem";
  std::ofstream(caFile) << certificate.certificatePem;

  zub::config::Config config;
  config.VumoAPIAuthKey = kAuthKey;
  config.VumoAPIHost = "127.0.0.1:" + std::to_string((*admin)->port());
  config.VumoEnvironment = "development";
  config.VumoAPICAFile = caFile;
  std::FILE* trace = std::tmpfile();
  const auto service = zub::services::NewVumoAPIService(config, {.rootCertificates = {}, .trace = trace});
  ASSERT_TRUE(service.has_value()) << service.error().text();
  zub::auth::Context ctx;
  const auto stored = (*service)->StoreAppIntegrityConfig(ctx, production_app(), "com.example.app", "", std::nullopt,
                                                          "", "", std::nullopt, "", false);
  EXPECT_TRUE(stored.has_value()) << stored.error().text();
  const auto kept = (*admin)->stored();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].application_address, address_bytes());

  // Another key is refused by the stand-in as by the operator.
  config.VumoAPIAuthKey = "another-key";
  const auto refused = (*zub::services::NewVumoAPIService(config, {.rootCertificates = {}, .trace = trace}))
                           ->StoreAppIntegrityConfig(ctx, production_app(), "com.a", "", std::nullopt, "", "",
                                                     std::nullopt, "", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "failed to store App Config: rpc error: code = PermissionDenied desc = invalid token");
  EXPECT_EQ((*admin)->stored().size(), 1u);

  // A CA file that holds no certificate stops the service from being made at all.
  for (const std::string& broken : {std::string(directory) + "/missing.pem", std::string(directory)}) {
    // The first path does not exist and the second is a directory; neither can supply a
    // certificate.
    config.VumoAPICAFile = broken;
    const auto unusable = zub::services::NewVumoAPIService(config, {.rootCertificates = {}, .trace = trace});
    ASSERT_FALSE(unusable.has_value()) << broken;
    // The error starts with the setting's name, so whoever configures the console can see which
    // value to correct.
    EXPECT_EQ(unusable.error().text().rfind("ZUB_VUMO_API_CA_FILE: ", 0), 0u) << unusable.error().text();
  }
  std::fclose(trace);
  std::filesystem::remove_all(directory);
}

TEST(AdminToken, TheStandInAcceptsExactlyTheTokensTheConsoleMakes) {
  using zub::services::GenerateAdminToken;
  using vumo::devnet::check_admin_token;
  const std::uint64_t now = 1'700'000'000;
  const std::string token = GenerateAdminToken(kAuthKey, now + 60, "content");
  // `refusal` holds the expected error text, or nullopt when the token must be accepted.
  struct Case {
    const char* name;
    std::string key, token, content;
    std::uint64_t now;
    std::optional<std::string> refusal;
  };
  // The expiry second itself still counts: with expiry 1700000060 the token passes at that second
  // and is refused at 1700000061. The changed content differs only in the case of its last letter,
  // and the short token lacks one of its 40 bytes.
  const Case cases[] = {
      {"valid", kAuthKey, token, "content", now, std::nullopt},
      {"valid until its last second", kAuthKey, token, "content", now + 60, std::nullopt},
      {"expired", kAuthKey, token, "content", now + 61, "token expired"},
      {"other content", kAuthKey, token, "contenT", now, "invalid token"},
      {"other key", "another-key", token, "content", now, "invalid token"},
      {"short", kAuthKey, token.substr(0, 39), "content", now, "token must be 40 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_admin_token(c.key, c.token, c.content, c.now), c.refusal) << c.name;
}

}  // namespace
