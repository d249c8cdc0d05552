// The scripted counterparts against a devnet process of the test's own, with the console's
// side of each exchange made here from binding calls: the development issuer, the login by
// QR code and credential presentation, introductions, signing requests approved and
// declined, and an SDK instance's pairing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "credential/registry.hpp"
#include "developer_sdk_double.hpp"
#include "identity/role.hpp"
#include "issuer_client.hpp"
#include "message/account_pairing.hpp"
#include "message/discovery.hpp"
#include "message/introduction.hpp"
#include "message/presentation_request.hpp"
#include "message/signing.hpp"
#include "devnet_accounts.hpp"
#include "encoding/base64.hpp"
#include "mobile_app_double.hpp"
#include "qr_image.hpp"
#include "support/message_inbox.hpp"
#include "vumo/test/scaled.hpp"


namespace vumo::doubles {
namespace {

using namespace std::chrono_literals;
using namespace vumo::binding;
using message::ContentType;
using message::ResponseStatus;

// The longest the tests wait for the app or the SDK instance to record an answer or a pairing.
constexpr auto kWait = vumo::test::scaled(20s);

// Unwraps a result or throws with the name of the step that failed. An exception also works in
// helpers and lambdas that return a value, where the ASSERT macros cannot be used; GoogleTest
// reports it as a failure of the running test. The value is moved out, so move-only types pass
// through.
template <class T>
T must(Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().Message());
  return std::move(*result);
}
// For calls that give no value: only the error matters, and a failed step still ends the test.
void must(Outcome outcome, const char* what) {
  if (!outcome) throw std::runtime_error(std::string(what) + ": " + outcome.error().Message());
}
// The doubles' own results carry their error as plain text, so there is no Message() to ask for.
// For Expected<void> the return is compiled out, since there is nothing to move.
template <class T>
T must(Expected<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

using ConsoleInbox = binding::testing::MessageInbox;

// A devnet process of the test's own on ephemeral ports; its first line names the ports and
// the development issuer.
class DoublesOnDevnet : public interface::testing::DevnetAccounts {
 protected:
  // The base class comes first because the endpoints and the issuer's address are read from it.
  void SetUp() override {
    DevnetAccounts::SetUp();
    // A fatal failure here keeps the test body from running, so no test works with an issuer
    // address of the wrong length.
    ASSERT_EQ(issuer_address().size(), 66u);
    devnet_endpoints_ = {rpc_endpoint(), object_endpoint(), message_endpoint()};
    issuer_url_ = issuer_endpoint();
    issuer_ = issuer_address();
  }
  // The app, the SDK instance and the console are let go before the base class tears down. The
  // console is closed explicitly rather than just released, so that an error on closing shows up
  // as a test failure.
  void TearDown() override {
    app_.reset();
    sdk_.reset();
    if (console_) {
      EXPECT_TRUE(console_->Close().has_value());
    }
    console_.reset();
    DevnetAccounts::TearDown();
  }

  std::string store(const std::string& name) const { return store_path(name); }

  // Creates the console's account on first use and gives the same one afterwards. consoleAddress_
  // is filled only here, so code that dereferences it has to call console() first, as discover()
  // does.
  account::Account& console() {
    if (!console_) {
      account::Config config;
      config.SkipSetup = true;
      config.Environment = account::Target{devnet_endpoints_.rpc, devnet_endpoints_.object, devnet_endpoints_.relay};
      config.StorageKey = Bytes(32, 0x42);
      config.StoragePath = store("console");
      config.LogLevel = LOG_WARN;
      config.Callbacks = consoleInbox_.callbacks();
      console_ = must(account::Account::New(std::move(config)), "console account");
      consoleAddress_.emplace(must(console_->InboxOpen(), "console inbox"));
    }
    return *console_;
  }

  // One app serves the whole test, so its answers and failures add up across steps: the signing
  // test finds the discovery answer in the same list as its two signing answers.
  MobileAppDouble& app() {
    if (!app_) app_ = must(MobileAppDouble::Create({devnet_endpoints_, store("app"), issuer_url_, kEmail}), "app");
    return *app_;
  }

  // The login's first half: the console shows a discovery request, the app scans it and
  // answers. Gives the discovery response as the console received it.
  event::Message discover() {
    account::Account& console = this->console();
    // The offer and the request share one expiry, so neither lapses before the other. It is
    // counted from the network's time, not from this machine's clock.
    const TimePoint expires = network_now() + 300s;
    const crypto::KeyPackage offer = must(console.ConnectionNegotiateOutOfBand(*consoleAddress_, expires), "offer");
    const message::Content request =
        must(message::NewDiscoveryRequest().KeyPackage(offer).Expires(expires).Finish(), "discovery request");
    const event::AnonymousMessage shown = event::NewAnonymousMessage(request);
    // The text form is the reference: each way of reading the picture below has to give back
    // exactly this string.
    const std::string code = must(shown.EncodeToString(), "QR text");
    // The app reads the code from the image as the browser holds it, with an independent scanner.
    const binding::Bytes svg = must(shown.EncodeToQR(event::QREncoding::QR_SVG), "QR image");
    const std::string image = "data:image/svg+xml;base64," + vumo::core::encoding::base64_encode(svg);
    // This takes the data address branch: base64 is decoded, rsvg-convert draws the SVG and the
    // scanner reads the result. The program therefore has to be installed where the tests run.
    EXPECT_EQ(vumo::doubles::LoginCodeFromImage(image), code);
    // Text without the data address prefix comes back as it is, less the surrounding blanks and
    // line ends.
    EXPECT_EQ(vumo::doubles::LoginCodeFromImage(code + "\n"), code);
    // Or from what the user saved: a screenshot with the code somewhere in it, or the address.
    EXPECT_EQ(vumo::doubles::LoginCodeFromSaved(screenshot_of(svg)), code);
    // The image address is plain text, so it goes the same way as above once the trailing line end
    // is trimmed.
    EXPECT_EQ(vumo::doubles::LoginCodeFromSaved(image + "\r\n"), code);
    // Scanning has to come before the accept below, which uses the welcome that reaches the
    // console's inbox. The address returned is kept for a later introduction.
    group_.emplace(must(app().ScanLoginCode(code), "scan"));
    must(console.ConnectionAccept(*consoleAddress_, consoleInbox_.welcome().CryptoWelcome()), "accept");
    event::Message received = consoleInbox_.next(ContentType::ContentTypeDiscoveryResponse);
    const auto response = must(message::DecodeDiscoveryResponse(received.Content()), "discovery response");
    // Ties the answer to this very request, not merely to some discovery response that arrived.
    EXPECT_EQ(response.ResponseTo(), request.ID());
    EXPECT_EQ(response.Status(), ResponseStatus::ResponseStatusOk);
    return received;
  }

  // Given to the app when it is created and expected back as the e-mail claim in the login test.
  static constexpr const char* kEmail = "admin@example.org";

  // A PNG screenshot as a user saves one: the code as the page shows it (200 pixels wide) on a
  // larger page, away from its edges.
  std::string screenshot_of(const binding::Bytes& svg) {
    // Both files sit in the test's own store, under the same name with different endings.
    const std::filesystem::path svgFile = store("screenshot") + ".svg";
    const std::filesystem::path pngFile = store("screenshot") + ".png";
    std::FILE* file = std::fopen(svgFile.c_str(), "wb");
    // The function returns a string, so only the non-fatal EXPECT form compiles here.
    EXPECT_NE(file, nullptr);
    std::fwrite(svg.data(), 1, svg.size(), file);
    // Closing writes out what is still buffered; the renderer, a separate process, would otherwise
    // see a short file.
    std::fclose(file);
    // The code covers 300 to 500 across and 150 to 350 down on a page of 640 by 480, which leaves
    // 140 pixels on its right and 130 below. The page is light grey, so the scan does not depend
    // on a pure white background. The colour needs its quotes: a bare # at the start of a word
    // begins a shell comment and would cut off the rest of the command.
    const std::string render = "rsvg-convert -b '#eeeeee' -w 200 -h 200 --page-width 640 --page-height 480 --left 300 "
                               "--top 150 -o '" + pngFile.string() + "' '" + svgFile.string() + "'";
    EXPECT_EQ(std::system(render.c_str()), 0) << render;
    std::ifstream png(pngFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(png), {});
  }

  // Filled by SetUp and handed to the console, the app and the SDK instance, so all three talk to
  // the same devnet.
  Endpoints devnet_endpoints_;
  std::string issuer_url_, issuer_;

  // The console's inbox outlives its account, whose callbacks fill it until it is closed.
  ConsoleInbox consoleInbox_;
  std::shared_ptr<account::Account> console_;
  std::optional<signing::PublicKey> consoleAddress_;
  // Empty until discover() has scanned a code, so a test that introduces the app has to call
  // discover() first.
  std::optional<signing::PublicKey> group_;
  std::unique_ptr<MobileAppDouble> app_;
  std::unique_ptr<DeveloperSdkDouble> sdk_;
};

// A plain POST to the devnet's object port: status and body.
std::pair<unsigned, std::string> post(const std::string& port, const std::string& target, const std::string& body) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  beast::tcp_stream stream(context);
  stream.connect(resolver.resolve("127.0.0.1", port));
  // 11 is how Beast writes HTTP version 1.1.
  http::request<http::string_body> request(http::verb::post, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.body() = body;
  // This derives the Content-Length header from the body, so it has to come after the body is set.
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {response.result_int(), response.body()};
}

TEST_F(DoublesOnDevnet, TheIssuerSignsEmailAndLivenessCredentialsAndRefusesBadRequests) {
  const signing::PublicKey subject = must(console().KeychainSigningCreate(), "subject");
  const signing::PublicKey issuer = signing::FromAddress(issuer_).value();
  // One row per credential type: what is asked for, then the type list and the one claim expected
  // in return.
  struct Case {
    const char* type;
    const char* claims;
    std::vector<std::string> types;
    const char* claim;
    const char* value;
  };
  for (const Case& c : {Case{"email", R"({"emailAddress":"a@example.org"})",
                             {"VerifiableCredential", "EmailCredential"}, "emailAddress", "a@example.org"},
                        Case{"liveness", R"({"sourceImageHash":"ab12"})",
                             {"VerifiableCredential", "LivenessCredential"}, "sourceImageHash", "ab12"}}) {
    SCOPED_TRACE(c.type);
    const auto issued = must(request_development_credential(issuer_url_, c.type, subject, c.claims), "issue");
    EXPECT_TRUE(issued.Validate().has_value());
    EXPECT_EQ(issued.CredentialType(), c.types);
    EXPECT_EQ(issued.CredentialSubjectClaim(c.claim), c.value);
    // Stops the test before the lines below dereference an issuer that is absent.
    ASSERT_TRUE(issued.Issuer().has_value());
    EXPECT_EQ(issued.Issuer()->Method(), credential::MethodKey);
    EXPECT_TRUE(issued.Issuer()->GetAddress().Matches(issuer));
    ASSERT_TRUE(issued.CredentialSubject().has_value());
    EXPECT_TRUE(issued.CredentialSubject()->GetAddress().Matches(subject));
    // The start may lie at most five seconds ahead, counted from the network's time cut to whole
    // seconds: at 12:00:00.7 the latest start accepted is 12:00:05.
    EXPECT_LE(issued.ValidFrom(), std::chrono::floor<std::chrono::seconds>(network_now()) + 5s);
  }
  // A validity period asked for is the credential's: one that has ended no longer validates.
  const auto from = std::chrono::floor<std::chrono::seconds>(network_now()) - 2h;
  const auto expired = must(request_development_credential(issuer_url_, "email", subject, R"({"emailAddress":"a@b.c"})",
                                                           {from, from + 1h}),
                            "issue expired");
  EXPECT_EQ(expired.ValidFrom(), from);
  // Looks for the field's name in the encoded credential; its value is not compared.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(expired.Encode()->data()), expired.Encode()->size()).find("validUntil"),
            std::string::npos);

  // A real key, so that the bodies using it are refused for their other defect and not for their
  // subject.
  const std::string key = subject.String();
  // The bodies are, in order: not JSON, an array instead of an object, an unknown type, a
  // malformed subject, an empty claim, a claim belonging to the other type, claims that are not an
  // object, and an end of validity that is no time. A new case should likewise break one thing
  // only, or it proves little about that check.
  for (const std::string& body : {
           std::string("not json"),
           std::string(R"(["email"])"),
           R"({"type":"passport","subject":")" + key + R"(","claims":{"emailAddress":"a@b.c"}})",
           std::string(R"({"type":"email","subject":"00ff","claims":{"emailAddress":"a@b.c"}})"),
           R"({"type":"email","subject":")" + key + R"(","claims":{"emailAddress":""}})",
           R"({"type":"email","subject":")" + key + R"(","claims":{"sourceImageHash":"ab"}})",
           R"({"type":"liveness","subject":")" + key + R"(","claims":"ab"})",
           R"({"type":"email","subject":")" + key + R"(","claims":{"emailAddress":"a@b.c"},"validUntil":"soon"})",
       }) {
    SCOPED_TRACE(body);
    const auto [status, answer] = post(object_port_, "/development/credentials", body);
    EXPECT_EQ(status, 400u);
    // The refusal has to carry an error field as well as the status, so an empty 400 would fail.
    EXPECT_NE(answer.find("\"error\""), std::string::npos);
  }
}

TEST_F(DoublesOnDevnet, TheAppLogsInWithCredentialsOfTheIssuerAndIntroducesItself) {
  const event::Message discovered = discover();
  const signing::PublicKey responder = discovered.FromAddress();

  // The console's presentation request, as it asks for an e-mail and a liveness credential.
  const std::vector<std::string> presentationType{"VerifiablePresentation", "CustomPresentation"};
  const std::vector<std::string> emailType{"VerifiableCredential", "EmailCredential"};
  const std::vector<std::string> livenessType{"VerifiableCredential", "LivenessCredential"};
  std::vector<message::CredentialPresentationDetailParameter> emailParameter, livenessParameter;
  // Not equal to the empty string means that any non-empty e-mail address will do; the liveness
  // parameter asks the same of the image hash.
  emailParameter.push_back(must(message::NewCredentialPresentationDetailParameter(
                                    message::ComparisonOperator::OperatorNotEquals, "emailAddress", ""),
                                "parameter"));
  livenessParameter.push_back(must(message::NewCredentialPresentationDetailParameter(
                                       message::ComparisonOperator::OperatorNotEquals, "sourceImageHash", ""),
                                   "parameter"));
  // Both credentials are asked for in one request, which is why a single response with a single
  // presentation is expected below.
  const message::Content ask = must(message::NewCredentialPresentationRequest()
                                        .Type(presentationType)
                                        .Details(emailType, emailParameter)
                                        .Details(livenessType, livenessParameter)
                                        .Finish(),
                                    "presentation request");
  must(console().MessageSend(responder, ask), "send presentation request");

  const event::Message received = consoleInbox_.next(ContentType::ContentTypeCredentialPresentationResponse);
  const auto response = must(message::DecodeCredentialPresentationResponse(received.Content()), "response");
  EXPECT_EQ(response.ResponseTo(), ask.ID());
  EXPECT_EQ(response.Status(), ResponseStatus::ResponseStatusOk);
  const auto presentations = response.Presentations();
  ASSERT_TRUE(presentations.has_value());
  ASSERT_EQ(presentations->size(), 1u);
  const credential::VerifiablePresentation& presented = presentations->front();
  EXPECT_TRUE(presented.Validate().has_value());
  EXPECT_EQ(presented.PresentationType(), presentationType);
  // The console only believes a presentation whose holder answered its discovery request.
  ASSERT_TRUE(presented.Holder().has_value());
  EXPECT_TRUE(presented.Holder()->GetAddress().Matches(responder));

  // Proven only through a registry that trusts the devnet's issuer.
  const credential::Address holder = credential::AddressKey(presented.Holder()->GetAddress());
  credential::TrustedIssuerRegistry registry = credential::NewTrustedIssuerRegistry();
  // The presentation is valid in itself, yet with no trusted issuer nothing in it counts as
  // proven. The call still succeeds: must() would throw on an error, so this is an empty list and
  // not a failure.
  EXPECT_TRUE(must(console().CredentialGraphValidFor(holder, registry, *presentations), "untrusted").empty());
  const credential::Address issuer = credential::AddressKey(signing::FromAddress(issuer_).value());
  ASSERT_TRUE(registry.AddIssuer(issuer));
  // Trust is given per credential type, so each type needs its own grant. The period starts at the
  // clock's epoch and has no end, so the time of issue cannot fall outside it.
  must(registry.GrantAuthority(issuer, "EmailCredential", TimePoint{}, std::nullopt), "grant e-mail");
  must(registry.GrantAuthority(issuer, "LivenessCredential", TimePoint{}, std::nullopt), "grant liveness");
  // The holder and presentations are the same as in the empty result above; only the registry has
  // changed.
  const auto proven = must(console().CredentialGraphValidFor(holder, registry, *presentations), "proven");
  ASSERT_EQ(proven.size(), 2u);
  // Claims are collected by name, so the test does not depend on the order of the two credentials.
  std::vector<std::string> emails, hashes;
  for (const auto& one : proven) {
    if (auto value = one.CredentialSubjectClaim("emailAddress")) emails.push_back(*value);
    if (auto value = one.CredentialSubjectClaim("sourceImageHash")) hashes.push_back(*value);
  }
  EXPECT_EQ(emails, std::vector<std::string>{kEmail});
  ASSERT_EQ(hashes.size(), 1u);
  // The test does not know which hash the app presents, only that there has to be one.
  EXPECT_FALSE(hashes.front().empty());

  // The console holding the response does not show that the app has already noted its own answer,
  // so this waits for it.
  const auto answered = app().WaitForAnswerTo(*ask.ID(), kWait);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, ResponseStatus::ResponseStatusOk);
  EXPECT_TRUE(app().Failures().empty());

  // The introduction names the identity and carries the display name and both aliases.
  const signing::PublicKey sandbox = must(console().KeychainSigningCreate(), "sandbox identity");
  MobileAppDouble::Introduction introduction;
  introduction.display_name = "Ada Admin";
  introduction.sandbox_address.emplace(signing::FromAddress(sandbox.String()).value());
  must(app().Introduce(*group_, introduction), "introduce");
  const event::Message introduced = consoleInbox_.next(ContentType::ContentTypeIntroduction);
  const auto decoded = must(message::DecodeIntroduction(introduced.Content()), "introduction");
  ASSERT_TRUE(decoded.DocumentAddress().has_value());
  EXPECT_TRUE(decoded.DocumentAddress()->Matches(app().Identity()));
  const auto introducedPresentations = decoded.Presentations();
  ASSERT_TRUE(introducedPresentations.has_value());
  // Keyed by the presentation's second type and the claim's name, for example
  // "AliasesPresentation.sandboxAddress", so equal claim names in different presentations stay
  // apart.
  std::map<std::string, std::string> claims;
  for (const auto& one : *introducedPresentations) {
    EXPECT_TRUE(one.Validate().has_value());
    // Held by the key the app answers from, so the console can tie them to the sender.
    ASSERT_TRUE(one.Holder().has_value());
    EXPECT_TRUE(one.Holder()->GetAddress().Matches(introduced.FromAddress()));
    const auto types = one.PresentationType();
    // types[1] is read below, so the length is settled first.
    ASSERT_EQ(types.size(), 2u);
    for (const auto& held : one.Credentials()) {
      // Issued and signed by the identity itself, as the console requires of the aliases.
      EXPECT_TRUE(held.Validate().has_value());
      ASSERT_TRUE(held.Issuer().has_value());
      EXPECT_TRUE(held.Issuer()->GetAddress().Matches(app().Identity()));
      // The issuer is what the credential states; the signer is the key that signed it. Both have
      // to be the identity.
      EXPECT_TRUE(must(held.Signer(), "signer").SigningKey()->Matches(app().Identity()));
      // must() returns the claims by value, so they live as long as the loop. Claims that are not
      // strings are passed over, because get<std::string> would throw on them.
      for (const auto& [name, value] : must(held.CredentialSubjectClaims(), "claims"))
        if (value.is_string()) claims[types[1] + "." + name] = value.get<std::string>();
    }
  }
  // A claim that never arrived reads as an empty string through operator[], so it fails here as a
  // plain mismatch.
  EXPECT_EQ(claims["CustomPresentation.displayName"], "Ada Admin");
  EXPECT_EQ(claims["AliasesPresentation.productionAddress"], "did:ixom:" + app().Identity().String());
  EXPECT_EQ(claims["AliasesPresentation.sandboxAddress"], "did:ixom:" + sandbox.String());
}

TEST_F(DoublesOnDevnet, TheAppApprovesOrDeclinesSigningRequestsAsSet) {
  const event::Message discovered = discover();
  account::Account& console = this->console();

  // As the console grants the administrator's first invocation key on a new identity; the
  // operation names that key as a signer too, so that approving shows in a signature.
  const identity::Document administrator = must(console.IdentityResolve(app().Identity()), "resolve");
  const auto invocationKeys = administrator.SigningKeysWithRoles(identity::RoleInvocation);
  // front() is used on this list from here on and would be undefined on an empty one.
  ASSERT_FALSE(invocationKeys.empty());
  // Sends one signing request and gives back the app's response with the identifier it was about.
  // The caller needs that identifier to check whose signatures the returned operation carries.
  auto ask = [&](bool approve) {
    // Set before the request goes out, since the app may answer as soon as it arrives.
    app().SetApproveSigning(approve);
    // A new identifier for each call, so sequence 0 is right both times: each grant is the first
    // operation of its own identity.
    signing::PublicKey shared = must(console.KeychainSigningCreate(), "shared identifier");
    identity::Operation grant = must(identity::NewOperation()
                                         .Identifier(shared)
                                         .Sequence(0)
                                         .Timestamp(network_now())
                                         .GrantReferenced(identity::MethodIxom, app().Identity(),
                                                          invocationKeys.front(), identity::RoleInvocation)
                                         .SignWith(shared)
                                         .SignWith(invocationKeys.front())
                                         .Finish(),
                                     "grant");
    // The console adds the signature of the shared key, which it created itself. The
    // administrator's signature is left for the app, and that difference is what the checks below
    // look at.
    must(console.IdentitySign(grant), "console signs");
    const message::Content request =
        must(message::NewSigningRequest()
                 .Payload(message::NewSigningIdentityDocumentOperation(shared, grant))
                 .RequireLiveness()
                 .Finish(),
             "signing request");
    must(console.MessageSend(discovered.FromAddress(), request), "send signing request");
    // EXPECT, because the lambda returns a value. The app's own failures are printed along with
    // it, since a missing answer alone would not say why.
    EXPECT_TRUE(app().WaitForAnswerTo(request.ID().value(), kWait).has_value())
        << ::testing::PrintToString(app().Failures());
    const event::Message received = consoleInbox_.next(ContentType::ContentTypeSigningResponse);
    auto response = must(message::DecodeSigningResponse(received.Content()), "signing response");
    EXPECT_EQ(response.ResponseTo(), request.ID());
    // The status and payloads differ between the two cases, so they are left for the caller to
    // check.
    return std::make_pair(std::move(response), std::move(shared));
  };

  {
    const auto [response, shared] = ask(true);
    EXPECT_EQ(response.Status(), ResponseStatus::ResponseStatusOk);
    const auto payloads = must(response.Payloads(), "payloads");
    ASSERT_EQ(payloads.size(), 1u);
    const auto signedPayload = must(payloads.front().AsIdentityDocumentOperation(), "payload");
    EXPECT_TRUE(signedPayload.DocumentAddress().Matches(shared));
    // The console's signature has to survive the round trip, with the administrator's added beside
    // it.
    EXPECT_TRUE(signedPayload.Operation().SignedBy(shared));
    EXPECT_TRUE(signedPayload.Operation().SignedBy(invocationKeys.front()));
  }
  {
    // Declined: nothing comes back with the administrator's signature.
    const auto [response, shared] = ask(false);
    EXPECT_EQ(response.Status(), ResponseStatus::ResponseStatusForbidden);
    // An empty list passes as well: the rule is only that no returned operation carries the
    // administrator's signature.
    for (const auto& payload : must(response.Payloads(), "payloads"))
      EXPECT_FALSE(must(payload.AsIdentityDocumentOperation(), "payload").Operation().SignedBy(invocationKeys.front()));
  }
  const auto answers = app().Answers();
  ASSERT_EQ(answers.size(), 3u);  // the discovery request, then both signing requests
  // The answers are in the order they were given, so index 1 is the approved request and index 2
  // the declined one.
  EXPECT_EQ(answers[1].status, ResponseStatus::ResponseStatusOk);
  EXPECT_EQ(answers[2].status, ResponseStatus::ResponseStatusForbidden);
  EXPECT_TRUE(app().Failures().empty());
}

TEST_F(DoublesOnDevnet, AnSdkInstanceIsPairedFromItsPairingCode) {
  account::Account& console = this->console();
  // No issuer and no e-mail address here, unlike the app: an instance needs only the endpoints and
  // a store.
  sdk_ = must(DeveloperSdkDouble::Create({devnet_endpoints_, store("sdk")}), "sdk");
  const std::string code = must(sdk_->PairingCode(), "pairing code");

  // The console reads the code, opens a group with the instance and accepts its request.
  const event::AnonymousMessage read = must(event::AnonymousMessageDecodeFromString(code), "decode code");
  const auto request = must(message::DecodeDiscoveryRequest(read.Content()), "discovery request");
  const auto offer = request.KeyPackage();
  ASSERT_TRUE(offer.has_value());
  // The address to reply to comes out of the scanned offer; the console learns it from nothing but
  // the code.
  const signing::PublicKey sdkAddress = offer->FromAddress();
  EXPECT_TRUE(sdkAddress.Matches(sdk_->InboxAddress()));
  EXPECT_EQ(read.ID(), sdk_->PairingCodeId());
  // The connection has to exist before the response is sent over it.
  must(console.ConnectionEstablish(*consoleAddress_, *offer), "establish");
  must(console.MessageSend(sdkAddress, must(message::NewDiscoveryResponse()
                                                 .ResponseTo(read.ID().value())
                                                 .Status(ResponseStatus::ResponseStatusAccepted)
                                                 .Finish(),
                                             "discovery response")),
       "send discovery response");

  const event::Message asked = consoleInbox_.next(ContentType::ContentTypeAccountPairingRequest);
  const auto pairing = must(message::DecodeAccountPairingRequest(asked.Content()), "pairing request");
  ASSERT_TRUE(pairing.Address().has_value());
  EXPECT_TRUE(pairing.Address()->Matches(sdk_->PairingKey()));
  // The grant further down passes the same number, so the instance gets what it asked for; the two
  // have to change together.
  EXPECT_EQ(pairing.Roles(), 69u);
  EXPECT_GT(pairing.Expires(), std::chrono::floor<std::chrono::seconds>(network_now()));

  // It grants the instance's key on an application identity and answers with the operation.
  const signing::PublicKey application = must(console.KeychainSigningCreate(), "application");
  const signing::PublicKey applicationKey = must(console.KeychainSigningCreate(), "application key");
  // The application's first operation, at sequence 0, dated a minute back so that it does not lie
  // ahead of the network's time. Both keys it grants also sign it.
  const identity::Operation genesis = must(identity::NewOperation()
                                               .Identifier(application)
                                               .Sequence(0)
                                               .Timestamp(network_now() - 1min)
                                               .GrantEmbedded(&application,
                                                              identity::RoleVerification | identity::RoleInvocation)
                                               .GrantEmbedded(&applicationKey, identity::RoleInvocation)
                                               .SignWith(application)
                                               .SignWith(applicationKey)
                                               .Finish(),
                                           "application genesis");
  // The identity has to be executed on the network before it can be resolved on the next line.
  must(console.IdentityExecute(genesis), "execute genesis");
  const identity::Document document = must(console.IdentityResolve(application), "resolve application");
  // A named copy, because GrantEmbedded takes the key by address.
  const signing::PublicKey pairingKey = pairing.Address().value();
  identity::Operation grant =
      must(document.Create().GrantEmbedded(&pairingKey, 69).SignWith(application).Finish(), "grant");
  must(console.IdentitySign(grant), "sign grant");
  // The grant is signed and handed over here but not executed by the test, so the instance has to
  // judge it from the operation itself.
  must(console.MessageSend(sdkAddress, must(message::NewAccountPairingResponse()
                                                 .ResponseTo(asked.Content().ID().value())
                                                 .Status(ResponseStatus::ResponseStatusCreated)
                                                 .DocumentAddress(application)
                                                 .Operation(grant)
                                                 .Finish(),
                                             "pairing response")),
       "send pairing response");

  const auto paired = sdk_->WaitForPairing(kWait);
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->status, ResponseStatus::ResponseStatusCreated);
  // Shows that the instance matched the response to its own pairing request.
  EXPECT_EQ(paired->response_to, sdk_->PairingRequestId());
  EXPECT_EQ(paired->document_address, application.String());
  ASSERT_TRUE(paired->operation);
  EXPECT_TRUE(sdk_->GrantsPairingKey(*paired->operation));
  // The counter-case: the genesis grants keys too, but not the instance's, so a check that
  // accepted any grant would fail here.
  EXPECT_FALSE(sdk_->GrantsPairingKey(genesis));
  EXPECT_TRUE(sdk_->Failures().empty());
}

}  // namespace
}  // namespace vumo::doubles
