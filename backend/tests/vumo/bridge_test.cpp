// The network client bridge against a devnet, with peers made of binding accounts.

#include <filesystem>

#include "bridge_fixture.hpp"
#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "identity/document.hpp"
#include "identity/operation.hpp"
#include "identity/role.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "message/introduction.hpp"
#include "message/presentation_request.hpp"
#include "message/signing.hpp"
#include "vumo/test/scaled.hpp"

namespace bridge_test {
namespace {

using bnd::message::ResponseStatus;

// Records the order in which the collaborators get the client, and what it held then.
struct Order {
  // Guards `calls` while a name is appended; the test reads the list without it once open has
  // returned.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Adds "+inboxes" only when the client is set and its snapshot already has the sandbox inbox. A
  // client handed over too early would thus be recorded as plain "handler" and fail the
  // comparison.
  void add(std::string name, const std::shared_ptr<Client>& client) {
    std::lock_guard lock(mutex);
    calls.push_back(name + (client && client->Snapshot()->SandboxInboxAddress ? "+inboxes" : ""));
  }
};

// Ignores responses and awaits no introduction; its one effect is to record when it gets the
// client. It holds a reference to the Order, which must outlive it.
struct Handler final : zub::vumo::ResponseHandler {
  explicit Handler(Order& o) : order(o) {}
  void HandleDiscoveryResponse(const bnd::Bytes&, const zub::vumo::Address&, const zub::vumo::Address&,
                               const bnd::message::DiscoveryResponse&) override {}
  void HandleCredentialVerificationResponse(const bnd::Bytes&, const zub::vumo::Address&,
                                            const bnd::message::CredentialPresentationResponse&) override {}
  bool AwaitsIntroduction(const zub::vumo::Address&, const zub::vumo::Address&) override { return false; }
  void SetVumoClient(std::shared_ptr<Client> client) override { order.add("handler", client); }
  Order& order;
};

// Continue reports success without doing anything, so only the hand-over of the client is
// observed.
struct Workflow final : zub::vumo::WorkflowManager {
  explicit Workflow(Order& o) : order(o) {}
  zub::vumo::Result<void> Continue(const zub::auth::Context&, const std::string&,
                                   const zub::vumo::EntityResponse&) override {
    return {};
  }
  void SetVumoClient(std::shared_ptr<Client> client) override { order.add("workflow", client); }
  Order& order;
};

// Records under the name "sdk", which lets the test tell this collaborator from the other workflow
// manager.
struct Pairing final : zub::vumo::SDKWorkflowManager {
  explicit Pairing(Order& o) : order(o) {}
  zub::vumo::Result<void> Continue(const zub::auth::Context&, zub::models::SDK&,
                                   std::span<const bnd::event::Message>) override {
    return {};
  }
  void SetVumoClient(std::shared_ptr<Client> client) override { order.add("sdk", client); }
  Order& order;
};

TEST(BridgeConfig, StorageKeyMustBeStandardBase64OfThirtyTwoBytes) {
  // The process id keeps runs that go on at the same time from looking at each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("bridge_keys_" + std::to_string(::getpid()));
  struct Case {
    std::string key;
    std::string error;
  };
  // Makes well-formed keys of a chosen length, so that only the length check can reject them.
  const auto b64 = [](std::size_t n) {
    return zub::encoding::Base64Encode(std::string(n, '\x01'), zub::encoding::Base64::Standard);
  };
  // The first two keys fail in decoding: one is not base64 text, the other holds 32 good bytes but
  // in the URL alphabet without padding. The last two decode, to 31 and 33 bytes, one on either
  // side of the required 32.
  for (const Case& c : {Case{"not base64!", "failed to decode storage key: illegal base64 data at input byte 8"},
                        Case{zub::encoding::Base64Encode(std::string(32, '\xfb'), zub::encoding::Base64::RawURL),
                             "failed to decode storage key: illegal base64 data at input byte 40"},
                        Case{b64(31), "storage key must be 32 bytes when decoded"},
                        Case{b64(33), "storage key must be 32 bytes when decoded"}}) {
    zub::vumo::Config config;
    config.StorageKey = c.key;
    config.StoragePath = (dir / "store").string();
    config.Environment = "test";
    const auto made = Client::NewClient(std::move(config));
    ASSERT_FALSE(made.has_value()) << c.key;
    EXPECT_EQ(made.error().text(), c.error) << c.key;
    // Checking the store path shows that the key is validated before anything is written to disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "store")) << "no account is created";
  }
}

TEST(BridgeConfig, EndpointTable) {
  // The three development names share one set of local endpoints, and the sandbox message endpoint
  // equals the production one.
  const bnd::account::Target local{"http://127.0.0.1:8080/", "http://127.0.0.1:8090/", "ws://127.0.0.1:9000/"};
  for (const char* name : {"test", "develop", "development"}) {
    const auto sets = zub::vumo::EndpointsFor(name);
    EXPECT_EQ(sets.Production.Rpc, local.Rpc) << name;
    EXPECT_EQ(sets.Production.Object, local.Object) << name;
    EXPECT_EQ(sets.Production.Message, local.Message) << name;
    EXPECT_EQ(sets.Sandbox.Message, local.Message) << name;
  }
  // An unknown name such as "nowhere" falls back to the same endpoints as "production", so a
  // mistyped environment gives no error here.
  for (const char* name : {"production", "nowhere"}) {
    const auto sets = zub::vumo::EndpointsFor(name);
    EXPECT_EQ(sets.Production.Rpc, bnd::account::TargetProduction.Rpc) << name;
    EXPECT_EQ(sets.Sandbox.Rpc, bnd::account::TargetSandbox.Rpc) << name;
  }
  // These environments need encrypted endpoints and a sandbox separate from production.
  for (const char* name : {"preview", "staging", "test-k8s"}) {
    const auto sets = zub::vumo::EndpointsFor(name);
    EXPECT_TRUE(sets.Production.Rpc.starts_with("https://")) << name;
    EXPECT_TRUE(sets.Production.Message.starts_with("wss://")) << name;
    EXPECT_NE(sets.Production.Rpc, sets.Sandbox.Rpc) << name;
    // For "test-k8s" the sandbox object endpoint is not required to contain the environment name,
    // as it is for the other two.
    if (std::string(name) != "test-k8s") {
      EXPECT_NE(sets.Sandbox.Object.find(name), std::string::npos) << name;
    }
  }
}

TEST_F(BridgeTest, OpensBothAccountsRecoversTheirInboxesAndHandsTheClientOverInOrder) {
  Order order;
  auto made = config();
  // The dot in the path matters: the sandbox store is the whole path with "-sandbox" appended, so
  // "console.store" becomes "console.store-sandbox" and the extension is not replaced.
  made.StoragePath = store_path("console.store");
  made.Handler = std::make_shared<Handler>(order);
  made.WorkflowManager = std::make_shared<Workflow>(order);
  made.SDKWorkflowManager = std::make_shared<Pairing>(order);
  // The config is passed by copy, which leaves `made` usable for the restart below.
  Client& first = open(made);
  // Handler, workflow manager and SDK workflow manager get the client in this order, and each
  // finds the sandbox inbox already in the snapshot.
  EXPECT_EQ(order.calls, (std::vector<std::string>{"handler+inboxes", "workflow+inboxes", "sdk+inboxes"}));
  EXPECT_TRUE(std::filesystem::exists(store_path("console.store-sandbox")));
  // The lookup is case-sensitive: only the exact text "sandbox" selects the sandbox account, while
  // "SANDBOX" and an empty name both give the production one.
  EXPECT_EQ(&first.GetAccount("SANDBOX"), &first.GetAccount("production"));
  EXPECT_EQ(&first.GetAccount(""), &first.GetAccount("production"));
  EXPECT_NE(&first.GetAccount("sandbox"), &first.GetAccount("production"));
  const std::string production = first.GetInbox().String();
  const std::string sandbox = first.GetInbox("sandbox").String();
  EXPECT_EQ(production.size(), 66u);
  EXPECT_NE(production, sandbox);
  // The snapshot must agree with the getters, both in the inbox addresses and in the very account
  // objects it points to.
  const auto snapshot = first.Snapshot();
  ASSERT_TRUE(snapshot->InboxAddress && snapshot->SandboxInboxAddress);
  EXPECT_EQ(snapshot->InboxAddress->String(), production);
  EXPECT_EQ(snapshot->SandboxInboxAddress->String(), sandbox);
  EXPECT_EQ(snapshot->ProductionAccount.get(), &first.GetAccount("production"));
  EXPECT_EQ(snapshot->SandboxAccount.get(), &first.GetAccount("sandbox"));

  // A second inbox in the store does not displace the first; a restart recovers both.
  must(first.GetAccount("production").InboxOpen(), "second inbox");
  // Closing and then clearing the list releases the first client before the store is opened again.
  // `first` must not be used after this, which is why both addresses were copied into strings.
  ASSERT_TRUE(first.Close().has_value());
  clients.clear();
  // The second client lives until tear-down, after the local `order` is gone. Without these resets
  // its collaborators would hold references to a destroyed object; the restart also shows that a
  // client opens without them.
  made.Handler = nullptr;
  made.WorkflowManager = nullptr;
  made.SDKWorkflowManager = nullptr;
  Client& again = open(made);
  // The production store now holds two inboxes, yet the address from the first run must come back.
  EXPECT_EQ(again.GetInbox().String(), production);
  EXPECT_EQ(again.GetInbox("sandbox").String(), sandbox);
}

TEST_F(BridgeTest, DiscoveryQRCodesAreFreshSvgOffers) {
  Client& client = open();
  // Two requests in a row must differ in both id and picture, so an offer is not cached and shown
  // twice.
  const auto first = must(client.GetDiscoveryRequestQR(), "first QR");
  const auto second = must(client.GetDiscoveryRequestQR(), "second QR");
  // The id here is 20 raw bytes; the pairing record keeps such an id as 40 hexadecimal digits.
  EXPECT_EQ(first.RequestID.size(), 20u);
  EXPECT_NE(first.RequestID, second.RequestID);
  EXPECT_NE(first.QRCode, second.QRCode);
  const std::string svg(first.QRCode.begin(), first.QRCode.end());
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

// The presentation request as the app's SDK reads it.
struct AskedDetail {
  std::vector<std::string> types;
  // One entry per claim condition: the comparison, the name of the claim field and the value it is
  // compared with.
  std::vector<std::tuple<bnd::message::ComparisonOperator, std::string, std::string>> parameters;
};

// Reads the request through the C interface and returns the presentation types first, then one
// AskedDetail for each requested credential. The collections and handles obtained here are copied
// into C++ values and then destroyed, inner ones before the request itself.
std::pair<std::vector<std::string>, std::vector<AskedDetail>> readPresentationRequest(const bnd::message::Content& content) {
  vumo_message_content_credential_presentation_request* request = nullptr;
  must(bnd::check(vumo_message_content_as_credential_presentation_request(content.native(), &request)), "decode");
  std::pair<std::vector<std::string>, std::vector<AskedDetail>> read;
  auto* types = vumo_message_content_credential_presentation_request_presentation_type(request);
  read.first = bnd::credential::fromPresentationTypeCollection(types);
  vumo_collection_presentation_type_destroy(types);
  auto* details = vumo_message_content_credential_presentation_request_details(request);
  // Each detail handle is released at the end of its pass. The parameter handles go into a binding
  // wrapper instead, so the inner loop has no destroy call of its own for them.
  for (std::size_t i = 0; i < vumo_collection_credential_presentation_detail_len(details); ++i) {
    auto* detail = vumo_collection_credential_presentation_detail_at(details, i);
    AskedDetail one;
    auto* credentialTypes = vumo_credential_presentation_detail_credential_type(detail);
    one.types = bnd::credential::fromCredentialTypeCollection(credentialTypes);
    vumo_collection_credential_type_destroy(credentialTypes);
    auto* parameters = vumo_credential_presentation_detail_parameters(detail);
    for (std::size_t p = 0; p < vumo_collection_credential_presentation_detail_parameter_len(parameters); ++p) {
      const auto parameter = bnd::message::newCredentialPresentationDetailParameter(
          vumo_collection_credential_presentation_detail_parameter_at(parameters, p));
      one.parameters.emplace_back(parameter.Operator(), parameter.ClaimField(), parameter.ClaimValue());
    }
    vumo_collection_credential_presentation_detail_parameter_destroy(parameters);
    vumo_credential_presentation_detail_destroy(detail);
    read.second.push_back(std::move(one));
  }
  vumo_collection_credential_presentation_detail_destroy(details);
  vumo_message_content_credential_presentation_request_destroy(request);
  return read;
}

TEST_F(BridgeTest, PairingStepsLoginRequestAndIntroductionsReachThePeer) {
  Client& client = open();
  const Peer app = peer("app", appInbox);
  zub::models::SDK sdk;
  sdk.Environment = "production";
  // The steps of connect are written out here because the test needs the code itself, to compare
  // its id with the record and later with the response.
  const auto code = pairingCode(app);
  sdk.ID = must(zub::models::Uuid::random(), "uuid");
  sdk.Code = must(code.EncodeToString(), "code");
  must(client.ProcessSDKPairingRequest(sdk), "process");
  EXPECT_EQ(sdk.Address, app.inbox->String());
  // The record keeps the id of the pairing message as lower-case hexadecimal: 20 bytes give 40
  // digits.
  EXPECT_EQ(sdk.RequestID, hexOf(*code.ID()));
  EXPECT_EQ(sdk.RequestID.size(), 40u);
  const auto welcome = appInbox.welcome();
  EXPECT_TRUE(welcome.FromAddress().Matches(client.GetInbox()));
  must(app.account->ConnectionAccept(*app.inbox, welcome.CryptoWelcome()), "accept");

  // Upper-case digits decode all the same.
  std::transform(sdk.RequestID.begin(), sdk.RequestID.end(), sdk.RequestID.begin(), ::toupper);
  // Sends to the address that the pairing step put into the record and decodes RequestID back into
  // bytes, so it has to come after ProcessSDKPairingRequest.
  must(client.SendDiscoveryResponse(sdk), "discovery response");
  {
    const auto response = must(bnd::message::DecodeDiscoveryResponse(
                                   appInbox.next(ContentType::ContentTypeDiscoveryResponse).Content()),
                               "decode discovery response");
    // The response must carry the id of the original code in spite of the upper-case digits,
    // because the peer matches answers to requests by these bytes.
    EXPECT_EQ(response.ResponseTo(), code.ID());
    EXPECT_EQ(response.Status(), ResponseStatus::ResponseStatusAccepted);
  }

  must(client.SendCredentialPresentationRequest(*app.inbox), "presentation request");
  {
    const auto [types, details] =
        readPresentationRequest(appInbox.next(ContentType::ContentTypeCredentialPresentationRequest).Content());
    // The order of types and details is part of the check: the email credential is asked for
    // first, then the liveness credential.
    EXPECT_EQ(types, (std::vector<std::string>{"VerifiablePresentation", "CustomPresentation"}));
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0].types, (std::vector<std::string>{"VerifiableCredential", "EmailCredential"}));
    EXPECT_EQ(details[1].types, (std::vector<std::string>{"VerifiableCredential", "LivenessCredential"}));
    using Parameter = std::tuple<bnd::message::ComparisonOperator, std::string, std::string>;
    EXPECT_EQ(details[0].parameters,
              (std::vector<Parameter>{{bnd::message::ComparisonOperator::OperatorNotEquals, "emailAddress", ""}}));
    EXPECT_EQ(details[1].parameters,
              (std::vector<Parameter>{{bnd::message::ComparisonOperator::OperatorNotEquals, "sourceImageHash", ""}}));
  }

  // Each introduction carries every application presentation the inbox holds.
  std::vector<std::string> names;
  // Each call adds one application presentation to the inbox. The first introduction therefore
  // carries only "Acme", and the second carries both "Acme" and "Acme Labs".
  for (const std::string name : {"Acme", "Acme Labs"}) {
    names.push_back(name);
    const auto sent = client.SendIntroduction(zub::auth::Context{}, app.inbox->String(), "production", name);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    const auto introduction = must(
        bnd::message::DecodeIntroduction(appInbox.next(ContentType::ContentTypeIntroduction).Content()), "decode");
    ASSERT_TRUE(introduction.DocumentAddress().has_value());
    EXPECT_TRUE(introduction.DocumentAddress()->Matches(client.GetInbox()));
    const auto presentations = introduction.Presentations();
    // This has to be fatal, since the lines below dereference the optional.
    ASSERT_TRUE(presentations.has_value());
    ASSERT_EQ(presentations->size(), names.size());
    std::vector<std::string> carried;
    for (const auto& presentation : *presentations) {
      EXPECT_EQ(presentation.PresentationType(),
                (std::vector<std::string>{"VerifiablePresentation", "ApplicationPresentation"}));
      const auto credentials = presentation.Credentials();
      ASSERT_EQ(credentials.size(), 1u);
      EXPECT_EQ(credentials[0].CredentialType(), bnd::credential::CredentialTypeApplication);
      // A missing claim becomes an empty string, so it shows up as a mismatch in the list rather
      // than as an access to an empty optional.
      carried.push_back(credentials[0].CredentialSubjectClaim("applicationName").value_or(""));
    }
    // The presentations may arrive in either order. Sorting makes them comparable with `names`,
    // which is already sorted because "Acme" is a prefix of "Acme Labs".
    std::sort(carried.begin(), carried.end());
    EXPECT_EQ(carried, names);
  }
  // An address that cannot be parsed comes back as an error value and does not throw.
  EXPECT_FALSE(client.SendIntroduction(zub::auth::Context{}, "not an address", "production", "Acme").has_value());
}

TEST_F(BridgeTest, UnreadablePairingCodesFailAndLeaveTheRecordAlone) {
  Client& client = open();
  // A well-formed anonymous message that holds a discovery response instead of a request. It
  // passes the first decoding step and fails in the second, which gives the other error prefix
  // below.
  const auto chat = bnd::event::NewAnonymousMessage(must(bnd::message::NewDiscoveryResponse()
                                                             .ResponseTo(bnd::Bytes(20, 7))
                                                             .Status(ResponseStatus::ResponseStatusOk)
                                                             .Finish(),
                                                         "content"));
  struct Case {
    std::string code;
    std::string error;
  };
  for (const Case& c : {Case{"%%% not a pairing code %%%", "failed to decode anonymous message: "},
                        Case{must(chat.EncodeToString(), "text"), "failed to decode discovery request: "}}) {
    zub::models::SDK sdk;
    sdk.Code = c.code;
    // Marker values: if processing wrote either field before both decoding steps had succeeded,
    // the comparisons after the call would catch it.
    sdk.Address = "kept address";
    sdk.RequestID = "kept id";
    const auto done = client.ProcessSDKPairingRequest(sdk);
    ASSERT_FALSE(done.has_value()) << c.code;
    // Only the prefix is compared, because the rest of the text comes from the decoder that
    // failed.
    EXPECT_TRUE(done.error().text().starts_with(c.error)) << done.error().text();
    EXPECT_EQ(sdk.Address, "kept address");
    EXPECT_EQ(sdk.RequestID, "kept id");
  }
  // The id is decoded before the rest of the record is needed, so an otherwise blank record is
  // enough to reach this error.
  zub::models::SDK badId;
  badId.RequestID = "zz";
  EXPECT_EQ(client.SendDiscoveryResponse(badId).error().text(),
            "failed to decode request id: invalid hexadecimal byte 'z'");
}

// An administrator identity on the network: its root and an invocation key.
bnd::signing::PublicKey publishIdentity(bnd::account::Account& account) {
  // Both keys are created in the account's own keychain, which is what later lets IdentitySign
  // sign for this identity.
  const auto root = must(account.KeychainSigningCreate(), "root");
  const auto invocation = must(account.KeychainSigningCreate(), "invocation key");
  // The genesis has sequence 0 and is signed by the root and by the key it grants. Its timestamp
  // lies 60 seconds behind the network clock, so it is not dated in the future when it is
  // executed.
  const auto genesis = must(bnd::identity::NewOperation()
                                .Identifier(root)
                                .Sequence(0)
                                .Timestamp(networkNow() - 60s)
                                .GrantEmbedded(&invocation, bnd::identity::RoleInvocation)
                                .SignWith(root)
                                .SignWith(invocation)
                                .Finish(),
                            "genesis");
  must(account.IdentityExecute(genesis), "publish identity");
  // Turns the root's address text back into a public key, the type that callers compare and store.
  return bnd::signing::FromAddress(root.String()).value();
}

// The operation a signing request carries, read as the app's SDK reads it.
std::pair<bnd::signing::PublicKey, bnd::identity::Operation> requested(const bnd::message::Content& request,
                                                                      bool& liveness) {
  // Decodes the request in the C interface, reports the liveness flag through the reference, and
  // returns the document address with the operation to be signed.
  vumo_message_content_signing_request* decoded = nullptr;
  must(bnd::check(vumo_message_content_as_signing_request(request.native(), &decoded)), "signing request");
  liveness = vumo_message_content_signing_request_requires_liveness(decoded);
  vumo_collection_message_content_signing_payload* payloads = nullptr;
  const vumo_status status = vumo_message_content_signing_request_payloads(decoded, &payloads);
  // The request is released before the status is checked, so it is freed even when reading the
  // payloads failed. The payload collection is read after this and does not depend on it.
  vumo_message_content_signing_request_destroy(decoded);
  must(bnd::check(status), "payloads");
  // Exactly one payload is expected; with none or several, reading index 0 would fail or hide the
  // others.
  if (vumo_collection_message_content_signing_payload_len(payloads) != 1) throw std::runtime_error("one payload");
  const auto payload =
      bnd::message::newSigningPayload(vumo_collection_message_content_signing_payload_at(payloads, 0));
  vumo_collection_message_content_signing_payload_destroy(payloads);
  const auto operation = must(payload.AsIdentityDocumentOperation(), "payload");
  return {operation.DocumentAddress(), operation.Operation()};
}

TEST_F(BridgeTest, GrantSendsTheAdministratorASigningRequestThatExecutesOnceReturned) {
  Client& client = open();
  const Peer app = peer("app", appInbox);
  // Two records for the same peer inbox, one per environment, so that the client opens one group
  // from each of its accounts.
  zub::models::SDK production, sandbox;
  production.Environment = "production";
  sandbox.Environment = "sandbox";
  // The groups must be connected one after the other, since each call takes the next welcome from
  // the same inbox.
  const auto group = connect(client, app, appInbox, production);
  const auto sandboxGroup = connect(client, app, appInbox, sandbox);
  const auto administrator = publishIdentity(*app.account);
  const auto sandboxAdministrator = publishIdentity(*app.account);
  // Every published identity holds an invocation key; one never published resolves to nothing.
  const auto unpublished = must(app.account->KeychainSigningCreate(), "unpublished");

  // One record holds the addresses for both environments. The grant is always asked for with the
  // production address, and for "sandbox" the client has to find the sandbox pair through this
  // record.
  zub::models::InboxAddress record;
  record.Name = "Ada";
  record.DocumentAddress = administrator.String();
  record.GroupAddress = group.String();
  record.SandboxDocumentAddress = sandboxAdministrator.String();
  record.SandboxGroupAddress = sandboxGroup.String();
  ASSERT_TRUE(inboxRepo->Create(record).has_value());
  zub::models::InboxAddress without = record;
  // The id is cleared so that the copy is stored as a record of its own and not under the id of
  // the first.
  without.ID = {};
  without.DocumentAddress = unpublished.String();
  without.SandboxDocumentAddress = unpublished.String();
  ASSERT_TRUE(inboxRepo->Create(without).has_value());

  // Runs the whole exchange per environment: a refused grant, an accepted one, the request as the
  // peer receives it, the co-signature and the execution.
  for (const std::string environment : {"production", "sandbox"}) {
    // A refusal of the finished request aborts the grant before anything is sent.
    const auto refused = client.GrantInvocationPermissionToDeveloper(
        administrator.String(), environment,
        [](const zub::vumo::EntityResponse&) -> zub::vumo::Result<void> {
          return std::unexpected(zub::errors::Error("not recorded"));
        });
    // The error from the callback reaches the caller unchanged. The next signing request the peer
    // receives must carry the id of the second grant, which shows that this first one sent
    // nothing.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "not recorded");
    // Filled by the callback, to prove that it sees the same request id and operation hash that
    // the call returns afterwards.
    std::string seenRequest, seenHash;
    const auto entity = must(client.GrantInvocationPermissionToDeveloper(
                                 administrator.String(), environment,
                                 [&](const zub::vumo::EntityResponse& finished) -> zub::vumo::Result<void> {
                                   seenRequest = finished.GetRequestID();
                                   seenHash = finished.GetOperationHash();
                                   return {};
                                 }),
                             "grant");
    EXPECT_EQ(seenRequest, entity->GetRequestID());
    EXPECT_EQ(seenHash, entity->GetOperationHash());
    // Both values are hexadecimal: a 20-byte message id gives 40 digits and a 32-byte hash gives
    // 64.
    EXPECT_EQ(entity->GetRequestID().size(), 40u);
    EXPECT_EQ(entity->GetOperationHash().size(), 64u);
    // The status stays empty at this stage, because nobody has answered the request yet.
    EXPECT_EQ(entity->GetStatus(), "");
    ASSERT_NE(entity->GetDeveloperAddress(), nullptr);
    // Although the call was made with the production address, the developer address must be that
    // of the environment in use.
    EXPECT_TRUE(entity->GetDeveloperAddress()->Matches(environment == "sandbox" ? sandboxAdministrator : administrator));
    ASSERT_NE(entity->GetDocumentAddress(), nullptr);
    ASSERT_NE(entity->GetOperation(), nullptr);
    EXPECT_EQ(hexOf(entity->GetOperation()->Hash()), entity->GetOperationHash());

    const auto received = appInbox.next(ContentType::ContentTypeSigningRequest);
    // The request has to arrive in the group of the same environment; the peer serves both groups
    // from one inbox.
    EXPECT_TRUE(received.ToAddress().Matches(environment == "sandbox" ? sandboxGroup : group));
    EXPECT_EQ(hexOf(*received.Content().ID()), entity->GetRequestID());
    bool liveness = false;
    // Not const, because the operation is moved out further down once it has been checked in its
    // unsigned state.
    auto [document, operation] = requested(received.Content(), liveness);
    EXPECT_TRUE(liveness);
    EXPECT_TRUE(document.Matches(*entity->GetDocumentAddress()));
    EXPECT_EQ(operation.Hash(), entity->GetOperation()->Hash());
    // The operation is already signed by the document's key when it is sent, so the
    // administrator's signature is the only one left to add.
    EXPECT_TRUE(operation.SignedBy(*entity->GetDocumentAddress()));

    // Unsigned by the administrator the operation is refused; co-signed in the app (which signs
    // the signers the operation declares) it executes.
    const std::string holder = (environment == "sandbox" ? sandboxAdministrator : administrator).String();
    // Again the production address is passed for both environments, and the client looks up whose
    // signature counts.
    EXPECT_FALSE(must(client.SignedByAdministrator(administrator.String(), environment, operation), "check"));
    EXPECT_FALSE(client.ExecuteSignedOperation(entity.get(), environment).has_value());
    // From here on `operation` is moved from and only `cosigned` may be used. IdentitySign changes
    // it in place.
    bnd::identity::Operation cosigned = std::move(operation);
    must(app.account->IdentitySign(cosigned), "administrator signs");
    EXPECT_TRUE(must(client.SignedByAdministrator(administrator.String(), environment, cosigned), "check")) << holder;
    zub::vumo::Entity answer;
    // Plays the part of the answer from the administrator's app, built by hand: the same request
    // id and document, now with the co-signed operation.
    answer.RequestID = entity->GetRequestID();
    answer.DocumentAddress = zub::vumo::ShareAddress(document);
    answer.Operation = std::make_shared<const bnd::identity::Operation>(std::move(cosigned));
    answer.Status = "Ok";
    const auto executed = client.ExecuteSignedOperation(&answer, environment);
    ASSERT_TRUE(executed.has_value()) << executed.error().text();
    // The peer can resolve a document from either environment, because in this fixture both use
    // the same devnet endpoints.
    const auto published = must(app.account->IdentityResolve(*entity->GetDocumentAddress()), "resolve");
    EXPECT_FALSE(published.SigningKeys().empty());
  }

  // The record for this address exists, but the identity was never published, so the lookup of its
  // keys has to fail.
  EXPECT_FALSE(client.GrantInvocationPermissionToDeveloper(unpublished.String(), "production").has_value());
  // The opposite case: the identity is published with an invocation key, but no record says which
  // group to send the request to.
  EXPECT_FALSE(client.GrantInvocationPermissionToDeveloper(publishIdentity(*app.account).String(), "production")
                   .has_value())
      << "an administrator without an inbox address record";
  EXPECT_EQ(client.ExecuteSignedOperation(nullptr, "production").error().text(),
            "ExecuteSignedOperation called with nil entity");
  // An entity with status "Ok" but no operation. The status alone must not lead to execution, and
  // the missing operation must give an error, not a null access.
  struct NoOperation final : zub::vumo::EntityResponse {
    const zub::vumo::Address* GetDeveloperAddress() const override { return nullptr; }
    const zub::vumo::Address* GetDocumentAddress() const override { return nullptr; }
    const bnd::identity::Operation* GetOperation() const override { return nullptr; }
    std::string GetOperationHash() const override { return ""; }
    std::string GetRequestID() const override { return ""; }
    std::string GetStatus() const override { return "Ok"; }
  } empty;
  EXPECT_EQ(client.ExecuteSignedOperation(&empty, "production").error().text(),
            "ExecuteSignedOperation: entity returned nil operation");
}

TEST_F(BridgeTest, SelfSignedIdentitiesCarryAnInvocationKey) {
  Client& client = open();
  for (const std::string environment : {"sandbox", "production"}) {
    // Returns the key and the outcome of publishing separately, so both are checked before the key
    // is dereferenced.
    auto [key, executed] = client.CreateSelfSignedIdentity(zub::auth::Context{}, environment);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(executed.has_value()) << executed.error().text();
    const auto document = must(client.GetAccount(environment).IdentityResolve(*key), "resolve");
    // Exactly one key may hold the invocation role, so a second grant by mistake would fail here
    // too.
    EXPECT_EQ(document.SigningKeysWithRoles(bnd::identity::RoleInvocation).size(), 1u);
  }
}

TEST_F(BridgeTest, PairingResponseGrantsTheSdkKeyOnTheApplicationIdentity) {
  Client& client = open();
  const Peer sdkPeer = peer("sdk", sdkInbox);
  // Both passes use the same peer and inbox, and each opens a new group for its environment.
  for (const std::string environment : {"sandbox", "production"}) {
    auto [document, executed] = client.CreateSelfSignedIdentity(zub::auth::Context{}, environment);
    ASSERT_TRUE(executed.has_value());
    zub::models::Organisation organisation;
    // The environment is part of the name, so the two passes do not create the same organisation
    // twice in one database.
    organisation.Name = "Acme " + environment;
    ASSERT_TRUE(zub::repositories::OrganisationRepository(db).Create(organisation).has_value());
    // The app ties the organisation to the published document. RespondToPairingRequest gets only
    // the app's id from the SDK record and must find the document through this row.
    zub::models::App app;
    app.Name = "App";
    app.OrganisationID = organisation.ID;
    app.DocumentAddress = document->String();
    app.Environment = environment;
    ASSERT_TRUE(appRepo->Create(app).has_value());

    zub::models::SDK sdk;
    sdk.Environment = environment;
    // Fills the record's ID, Code, Address and RequestID; the fields set below are added to it,
    // and RequestID is replaced.
    connect(client, sdkPeer, sdkInbox, sdk);
    const auto pairingKey = must(sdkPeer.account->KeychainSigningCreate(), "pairing key");
    sdk.AppID = app.ID;
    sdk.PairingRequestAddress = pairingKey.String();
    // The raw message id, as the workflow keeps it; a zero byte in it is data like any other.
    const std::string rawId("\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07\x00\x08\x00\x09\x00\x0a\x00", 20);
    // Raw bytes replace the hexadecimal id that connect left. The length of 20 is given explicitly
    // above, because a string built from the literal alone would stop at the first zero byte,
    // after one character.
    sdk.RequestID = rawId;
    ASSERT_TRUE(client.RespondToPairingRequest(sdk).has_value());

    const auto received = sdkInbox.next(ContentType::ContentTypeAccountPairingResponse);
    vumo_message_content_account_pairing_response* answer = nullptr;
    ASSERT_EQ(vumo_message_content_as_account_pairing_response(received.Content().native(), &answer), STATUS_OK);
    EXPECT_EQ(vumo_message_content_account_pairing_response_status(answer), RESPONSE_STATUS_CREATED);
    // Points into the decoded response, so the 20 bytes have to be compared before the response is
    // destroyed below.
    const std::uint8_t* respondsTo = vumo_message_content_account_pairing_response_response_to(answer);
    ASSERT_NE(respondsTo, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(respondsTo), 20), rawId);
    // Address and operation are put into binding objects before the response is released, and
    // those objects are what the remaining checks use.
    const auto documentAddress =
        bnd::signing::newSigningPublicKey(vumo_message_content_account_pairing_response_document_address(answer));
    EXPECT_TRUE(documentAddress.Matches(*document));
    const auto operation = bnd::identity::newOperation(vumo_message_content_account_pairing_response_operation(answer));
    vumo_message_content_account_pairing_response_destroy(answer);
    // The grant follows directly on the genesis of the document, which has sequence 0.
    EXPECT_EQ(operation.Sequence(), 1u);
    const auto actions = operation.Actions();
    ASSERT_EQ(actions.size(), 1u);
    constexpr auto kRoles =
        bnd::identity::RoleVerification | bnd::identity::RoleAuthentication | bnd::identity::RoleMessaging;
    // Compares for equality and not for inclusion, so a role beyond verification, authentication
    // and messaging, such as invocation, fails the test.
    EXPECT_EQ(actions[0].Roles(), kRoles);
    const auto granted = actions[0].Embedded();
    ASSERT_TRUE(granted.has_value());
    // The granted key must be the pairing key from the record, not the address of the peer's
    // inbox.
    EXPECT_EQ(granted->Address()->String(), pairingKey.String());
  }

  // A random app id that no row has, so the call must stop at the lookup of the app, before it
  // needs the other blank fields.
  zub::models::SDK orphan;
  orphan.AppID = must(zub::models::Uuid::random(), "uuid");
  EXPECT_TRUE(client.RespondToPairingRequest(orphan).error().text().starts_with("failed to get app: "));
}

// Hands each production introduction to the admin application credential, as the dispatch does.
struct IntroductionDispatch final : zub::vumo::MessageDispatch {
  // Passes on only introductions that arrive at the production account. Other kinds and the
  // sandbox account's messages are dropped, so nothing else can trigger an answer.
  void Dispatch(zub::vumo::Account& account, const std::string& environment, const bnd::event::Message& message,
                const zub::vumo::Config& config) override {
    if (environment == "production" && bnd::event::ContentTypeOf(message) == ContentType::ContentTypeIntroduction) {
      zub::vumo::sendAdminApplicationCredential(account, message, config);
    }
  }
};

TEST_F(BridgeTest, AProductionIntroductionIsAnsweredWithTheAdminApplicationCredential) {
  auto made = config();
  made.Dispatch = std::make_shared<IntroductionDispatch>();
  Client& client = open(made);
  const Peer app = peer("app", appInbox);
  zub::models::SDK sdk;
  sdk.Environment = "production";
  const auto group = connect(client, app, appInbox, sdk);
  // A new signing key serves as the document address in the introduction; it is never published as
  // an identity.
  const auto holder = must(app.account->KeychainSigningCreate(), "holder");
  // Sending this is what starts the exchange: the client's dispatch receives it and answers in the
  // group.
  must(app.account->MessageSend(group, must(bnd::message::NewIntroduction().DocumentAddress(holder).Finish(), "intro")),
       "send introduction");

  const auto answer = must(bnd::message::DecodeIntroduction(appInbox.next(ContentType::ContentTypeIntroduction).Content()),
                           "decode");
  ASSERT_TRUE(answer.DocumentAddress().has_value());
  // The answer names the production inbox as its document address, and the credential claims below
  // repeat that address beside the sandbox one.
  EXPECT_TRUE(answer.DocumentAddress()->Matches(client.GetInbox()));
  const auto presentations = answer.Presentations();
  ASSERT_TRUE(presentations.has_value());
  ASSERT_EQ(presentations->size(), 1u);
  EXPECT_EQ(presentations->front().PresentationType(),
            (std::vector<std::string>{"VerifiablePresentation", "VumoAdminApplicationPresentation"}));
  const auto credentials = presentations->front().Credentials();
  ASSERT_EQ(credentials.size(), 1u);
  EXPECT_EQ(credentials[0].CredentialType(),
            (std::vector<std::string>{"VerifiableCredential", "VumoAdminApplicationCredential"}));
  // The claim is an optional, and an empty one compares unequal to a string, so a missing claim
  // fails without a separate check.
  EXPECT_EQ(credentials[0].CredentialSubjectClaim("productionAddress"), client.GetInbox().String());
  EXPECT_EQ(credentials[0].CredentialSubjectClaim("sandboxAddress"), client.GetInbox("sandbox").String());
  EXPECT_EQ(credentials[0].CredentialSubjectClaim("instanceName"), "Admin Application Instance");

  // The sandbox inbox holds its own presentation, stored by the sandbox account.
  client.WaitCallbacksIdle();
  // The peer can have the answer while the client's callback is still running, so the wait above
  // is needed before looking into the sandbox store. Without it the lookup could come before the
  // presentation is stored.
  const auto sandboxHeld = must(client.GetAccount("sandbox").PresentationLookupByHolder(client.GetInbox("sandbox")), "held");
  ASSERT_EQ(sandboxHeld.size(), 1u);
  EXPECT_EQ(sandboxHeld[0].PresentationType(),
            (std::vector<std::string>{"VerifiablePresentation", "VumoAdminApplicationPresentation"}));
}

// Keeps what reached the dispatch: environment, content kind and recipient of each message.
struct RecordingDispatch final : zub::vumo::MessageDispatch {
  // Plain copies of what the test compares, so nothing refers to the message after Dispatch has
  // returned.
  struct Seen {
    std::string environment;
    ContentType kind;
    std::string to;
  };
  void Dispatch(zub::vumo::Account&, const std::string& environment, const bnd::event::Message& message,
                const zub::vumo::Config& config) override {
    // Dispatch is called by the client while the test thread waits in next, so both take this
    // lock.
    std::lock_guard lock(mutex);
    // The config handed to the dispatch must already hold both accounts and both inboxes. A failed
    // expectation is reported but does not stop the recording.
    EXPECT_TRUE(config.SandboxInboxAddress && config.InboxAddress && config.ProductionAccount && config.SandboxAccount);
    seen.push_back({environment, bnd::event::ContentTypeOf(message), message.ToAddress().String()});
    changed.notify_all();
  }
  // Takes the oldest entry, waiting up to 20 scaled seconds. It does not filter by kind, so an
  // unexpected message shows up as a mismatch in the test.
  Seen next() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, vumo::test::scaled(20s), [&] { return !seen.empty(); })) throw std::runtime_error("nothing dispatched");
    Seen taken = seen.front();
    seen.erase(seen.begin());
    return taken;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;
};

TEST_F(BridgeTest, GroupsAPeerOpensAreJoinedAndTheirMessagesDispatchedPerAccount) {
  auto made = config();
  // The test keeps its own pointer beside the one in the config, to read what the client's
  // callbacks recorded.
  const auto dispatch = std::make_shared<RecordingDispatch>();
  made.Dispatch = dispatch;
  Client& client = open(made);
  const Peer app = peer("app", appInbox);
  // One content is built and sent in both groups, so only the environment and the recipient tell
  // the two deliveries apart.
  const auto chat = must(bnd::message::NewDiscoveryResponse()
                             .ResponseTo(bnd::Bytes(20, 9))
                             .Status(ResponseStatus::ResponseStatusOk)
                             .Finish(),
                         "content");

  // Production: the peer takes the console's out-of-band offer; the console accepts the welcome.
  const auto offer = must(client.GetAccount("production").ConnectionNegotiateOutOfBand(client.GetInbox(), networkNow() + 1h),
                          "offer");
  // Here the peer opens the group, so it gets its address at once and waits for no welcome. The
  // message sent next can only be dispatched if the console has joined by itself.
  const auto group = must(app.account->ConnectionEstablish(*app.inbox, offer), "establish");
  must(app.account->MessageSend(group, chat), "send in production group");
  // The first entry must be the chat message itself: the welcome that the console accepted before
  // it does not reach the dispatch as a message.
  auto seen = dispatch->next();
  EXPECT_EQ(seen.environment, "production");
  EXPECT_EQ(seen.kind, ContentType::ContentTypeDiscoveryResponse);
  EXPECT_EQ(seen.to, group.String());

  // Sandbox: the peer offers a key package; the console opens the group with it.
  must(app.account->ConnectionNegotiate(*app.inbox, client.GetInbox("sandbox"), networkNow() + 1h), "negotiate");
  // The roles are reversed in this half: the console creates the group, so the peer has to wait
  // for the welcome before it can send.
  const auto sandboxGroup = must(app.account->ConnectionAccept(*app.inbox, appInbox.welcome().CryptoWelcome()), "accept");
  must(app.account->MessageSend(sandboxGroup, chat), "send in sandbox group");
  seen = dispatch->next();
  // The environment must name the account whose inbox was addressed, although both accounts share
  // one dispatch object and the sender is the same peer.
  EXPECT_EQ(seen.environment, "sandbox");
  EXPECT_EQ(seen.to, sandboxGroup.String());
}

}  // namespace
}  // namespace bridge_test
