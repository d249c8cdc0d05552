// The dispatch over a devnet process of the test's own: peers send real messages into groups
// with the console, a real console database keeps the records, and recording stand-ins take
// the place of the login service and the workflows.

#include "bridge_fixture.hpp"

#include <vumo.h>

#include <cctype>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "identity/operation.hpp"
#include "identity/role.hpp"
#include "internal/vumo/dispatch.hpp"
#include "message/introduction.hpp"
#include "message/presentation_request.hpp"
#include "message/signing.hpp"
#include "mobile_app_double.hpp"
#include "vumo/test/scaled.hpp"

namespace bridge_test {
namespace {

using bnd::message::ResponseStatus;

// Waits on what the stand-ins recorded.
struct Recorder {
  // Guards seen, which the dispatch's callbacks fill while the test's own thread reads it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(line));
    changed.notify_all();
  }
  // Takes the oldest line first, so a line that should not have been recorded turns up ahead of
  // the expected one and fails the comparison. A line already there is returned without waiting;
  // after the scaled twenty seconds the throw fails the test instead of letting it hang.
  std::string next() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, vumo::test::scaled(20s), [&] { return !seen.empty(); })) throw std::runtime_error("nothing recorded");
    std::string taken = seen.front();
    seen.erase(seen.begin());
    return taken;
  }
  // Tells only what has been recorded up to now. A test that wants to show that nothing came must
  // first wait for a later message or for idle callbacks, or an empty list proves nothing.
  bool empty() {
    std::lock_guard lock(mutex);
    return seen.empty();
  }
};

// Stands in for the login service by writing each answer as one line of words separated by spaces.
// The tests compare these lines as text, so a change of the format here has to be made in their
// expectations too.
struct Handler final : zub::vumo::ResponseHandler {
  explicit Handler(Recorder& r) : r(r) {}
  void HandleDiscoveryResponse(const bnd::Bytes& requestId, const zub::vumo::Address& sender,
                               const zub::vumo::Address& recipient, const bnd::message::DiscoveryResponse&) override {
    r.add("discovery " + hexOf(requestId) + " " + sender.String() + " " + recipient.String());
  }
  void HandleCredentialVerificationResponse(const bnd::Bytes& messageId, const zub::vumo::Address& recipient,
                                            const bnd::message::CredentialPresentationResponse& response) override {
    // A response without presentations counts as 0, because the missing list is replaced by an
    // empty one before its size is taken.
    r.add("presentation " + hexOf(messageId) + " " + recipient.String() + " " +
          std::to_string(response.Presentations().value_or(std::vector<bnd::credential::VerifiablePresentation>{}).size()));
  }
  // Every introduction answers a login here: what the console sends back is under test.
  bool AwaitsIntroduction(const zub::vumo::Address&, const zub::vumo::Address&) override { return true; }
  void SetVumoClient(std::shared_ptr<Client>) override {}
  Recorder& r;
};

// Writes a setup's continuation as sender, request id, status word, operation hash, document and a
// sign for the operation. A missing document or operation shows as "-", while an empty hash leaves
// two spaces in a row, which the expectation for a declined response relies on.
struct Workflows final : zub::vumo::WorkflowManager {
  explicit Workflows(Recorder& r) : r(r) {}
  zub::vumo::Result<void> Continue(const zub::auth::Context&, const std::string& sender,
                                   const zub::vumo::EntityResponse& e) override {
    const auto* document = e.GetDocumentAddress();
    r.add("setup " + sender + " " + e.GetRequestID() + " " + e.GetStatus() + " " + e.GetOperationHash() + " " +
          (document ? document->String() : "-") + " " + (e.GetOperation() ? "op" : "-"));
    return {};
  }
  void SetVumoClient(std::shared_ptr<Client>) override {}
  Recorder& r;
};

// Writes the SDK's id, the number of messages and the content type of the first one as a number.
// The first message is read without a check, so the dispatch has to hand over at least one.
struct SDKWorkflows final : zub::vumo::SDKWorkflowManager {
  explicit SDKWorkflows(Recorder& r) : r(r) {}
  zub::vumo::Result<void> Continue(const zub::auth::Context&, zub::models::SDK& sdk,
                                   std::span<const bnd::event::Message> messages) override {
    r.add("sdk " + sdk.ID.to_string() + " " + std::to_string(messages.size()) + " " +
          std::to_string(static_cast<long long>(bnd::event::ContentTypeOf(messages.front()))));
    return {};
  }
  void SetVumoClient(std::shared_ptr<Client>) override {}
  Recorder& r;
};

// Last step of the contents built through the C interface: a failed finish throws with its status
// number before the pointer is looked at, and a good one is wrapped in the C++ type that
// MessageSend takes.
bnd::message::Content adopt(vumo_status status, vumo_message_content* made) {
  if (status != STATUS_OK) throw std::runtime_error("content: status " + std::to_string(status));
  return bnd::message::newContent(made);
}

// What an introduction held by its sender's key claims besides the name and the aliases.
struct Claimed {
  const bnd::signing::PublicKey* document = nullptr;        // the holder unless given
  const bnd::signing::PublicKey* aliasesSigner = nullptr;   // the holder unless given
  const bnd::credential::Address* aliasesIssuer = nullptr;  // the signer's key address unless given
  // Left null, the introduction is built without an asset, which is how the tests get a record
  // with an empty image.
  const bnd::object::Object* asset = nullptr;
};

class DispatchTest : public BridgeTest {
 protected:
  Client& openDispatching() {
    auto made = config();
    made.Dispatch = std::make_shared<zub::vumo::NetworkDispatch>();
    made.Handler = std::make_shared<Handler>(handled);
    made.WorkflowManager = std::make_shared<Workflows>(setups);
    made.SDKWorkflowManager = std::make_shared<SDKWorkflows>(sdks);
    return open(made);
  }

  // A group the peer opens on the console's production inbox.
  static bnd::signing::PublicKey productionGroup(Client& client, const Peer& peer) {
    // The console makes an offer that holds for an hour and the peer takes it up directly, without
    // a welcome to wait for. The key that comes back is the group's address: tests send to it and
    // look records up by its text.
    const auto offer = must(client.GetAccount("production").ConnectionNegotiateOutOfBand(client.GetInbox(), networkNow() + 1h),
                            "offer");
    return must(peer.account->ConnectionEstablish(*peer.inbox, offer), "establish");
  }
  // A group the console opens with the peer on its sandbox inbox.
  static bnd::signing::PublicKey sandboxGroup(Client& client, const Peer& peer, PeerInbox& inbox) {
    // Here the peer starts, so the console's welcome has to arrive before there is a group to
    // accept. The inbox passed in must be the one that collects this peer's events, or the wait
    // for the welcome sees nothing.
    must(peer.account->ConnectionNegotiate(*peer.inbox, client.GetInbox("sandbox"), networkNow() + 1h), "negotiate");
    return must(peer.account->ConnectionAccept(*peer.inbox, inbox.welcome().CryptoWelcome()), "accept");
  }

  // An identity of the peer's on the devnet, whose document holds the peer's inbox key as an
  // app's identity holds the key it talks from; its root key is its address.
  static bnd::signing::PublicKey identity(const Peer& peer) {
    auto root = must(peer.account->KeychainSigningCreate(), "identity key");
    // The first operation of a new identity, sequence 0, dated a minute before the devnet's
    // present. Root and inbox key are both granted roles and both sign. The grant to the inbox key
    // is what ties the identity to the sender, and the test of identities holding the sender's key
    // depends on it.
    const auto genesis = must(bnd::identity::NewOperation()
                                  .Identifier(root)
                                  .Sequence(0)
                                  .Timestamp(networkNow() - 1min)
                                  .GrantEmbedded(&root, bnd::identity::RoleVerification | bnd::identity::RoleInvocation)
                                  .GrantEmbedded(&*peer.inbox, bnd::identity::RoleAuthentication)
                                  .SignWith(root)
                                  .SignWith(*peer.inbox)
                                  .Finish(),
                              "identity operation");
    // Until the operation is executed the root is a bare key without a document on the devnet,
    // which is just what the tests use as a key of no identity.
    must(peer.account->IdentityExecute(genesis), "identity");
    return root;
  }

  // A presentation held by `holder` of one credential about `signer` (the holder unless given),
  // signed by `signer` and issued in the name of `issuer` (the signer's own key address unless
  // given).
  static bnd::credential::VerifiablePresentation presentation(const Peer& peer, const bnd::signing::PublicKey& holder,
                                                              const std::string& kind,
                                                              const bnd::credential::Claims& claims,
                                                              const bnd::signing::PublicKey* signer = nullptr,
                                                              const bnd::credential::Address* issuer = nullptr) {
    const auto now = networkNow();
    // The signing key and the named issuer can be chosen apart from the holder. With Mallory's
    // identity as signer and Ada's address as issuer, the credential is about Mallory and signed
    // by her key but claims to come from Ada. With neither given, holder, subject, signer and
    // issuer are all the same key.
    const bnd::signing::PublicKey& key = signer ? *signer : holder;
    const auto self = bnd::credential::AddressKey(key);
    const auto credential = must(bnd::credential::NewCredential()
                                     .CredentialType(std::vector<std::string>{"VerifiableCredential", kind + "Credential"})
                                     .CredentialSubject(self)
                                     .CredentialSubjectClaims(claims)
                                     .Issuer(issuer ? *issuer : self)
                                     .ValidFrom(now - 1min)
                                     .SignWith(key, now)
                                     .Finish(),
                                 "credential");
    // The account issues the credential first, since the presentation takes the issued form, and
    // then issues the presentation in the same way. Both steps use the peer's own account, so the
    // signing and holding keys have to come from it.
    const auto issued = must(peer.account->CredentialIssue(credential), "issue credential");
    const auto unsigned_ = must(bnd::credential::NewPresentation()
                                    .PresentationType(std::vector<std::string>{"VerifiablePresentation", kind + "Presentation"})
                                    .Holder(bnd::credential::AddressKey(holder))
                                    .CredentialAdd(issued)
                                    .Finish(),
                                "presentation");
    return must(peer.account->PresentationIssue(unsigned_), "issue presentation");
  }

  // An introduction whose presentations are held by `holder`: the display name and the aliases.
  static bnd::message::Content introduction(const Peer& peer, const bnd::signing::PublicKey& holder,
                                            const bnd::credential::Claims& named, const std::string& production,
                                            const std::string& sandbox, const Claimed& claimed = {}) {
    auto builder = bnd::message::NewIntroduction();
    // The document defaults to the holder's key. Claimed reaches the document, the aliases and the
    // asset, while the display name is in all cases signed by the holder. Aliases are passed as
    // bare addresses and get their "did:ixom:" prefix here, so a malformed one such as
    // "not-an-address" still arrives as a claim of three parts.
    builder.DocumentAddress(claimed.document ? *claimed.document : holder)
        .Presentation(presentation(peer, holder, "Custom", named))
        .Presentation(presentation(peer, holder, "Aliases",
                                   {{"productionAddress", "did:ixom:" + production}, {"sandboxAddress", "did:ixom:" + sandbox}},
                                   claimed.aliasesSigner, claimed.aliasesIssuer));
    if (claimed.asset) builder.Asset(*claimed.asset);
    return must(builder.Finish(), "introduction");
  }

  // Turns a lookup that may find nothing into a list of no or one record, so a test can assert the
  // size and then read the first element. An error of the lookup itself fails in must and is not
  // taken for an empty result.
  std::vector<zub::models::InboxAddress> inboxRecords(const std::string& group) {
    const auto found = must(inboxRepo->GetByGroupAddress(group), "lookup");
    return found ? std::vector<zub::models::InboxAddress>{*found} : std::vector<zub::models::InboxAddress>{};
  }

  // A discovery response: the handler's record of it marks that what the peer sent before has
  // been handled.
  void sendMarker(const Peer& peer, const bnd::signing::PublicKey& group, std::uint8_t tag) {
    // The tag fills all twenty bytes of the answered id: tag 5 is recorded as "05" twenty times. A
    // test that sends several markers gives each its own tag, so an earlier marker cannot pass for
    // a later one. It works on the production account; the sandbox account skips discovery
    // responses, and tests there send a presentation response.
    must(peer.account->MessageSend(group, must(bnd::message::NewDiscoveryResponse()
                                                   .ResponseTo(bnd::Bytes(20, tag))
                                                   .Status(ResponseStatus::ResponseStatusOk)
                                                   .Finish(),
                                               "marker")),
         "send marker");
  }

  // A credential presentation response, which both accounts hand to the login service.
  static bnd::message::Content presentationResponse(const Peer& peer, const bnd::Bytes& asked) {
    auto* builder = vumo_message_content_credential_presentation_response_builder_init();
    // The id goes in as a bare pointer without a length, so it is up to the caller to pass a full
    // one; the tests pass twenty bytes.
    vumo_message_content_credential_presentation_response_builder_response_to(builder, asked.data());
    vumo_message_content_credential_presentation_response_builder_status(builder, RESPONSE_STATUS_OK);
    const auto held = presentation(peer, *peer.inbox, "Custom", {{"displayName", "Ada"}});
    vumo_message_content_credential_presentation_response_builder_verifiable_presentation(builder, held.native());
    vumo_message_content* made = nullptr;
    const auto status = vumo_message_content_credential_presentation_response_builder_finish(builder, &made);
    // The builder is destroyed before the status is looked at, because adopt throws on a failed
    // finish and the builder would then be left behind.
    vumo_message_content_credential_presentation_response_builder_destroy(builder);
    return adopt(status, made);
  }

  // One recorder for each route out of the dispatch, so a test can show both that a message
  // reached its own route and that the others stayed empty.
  Recorder handled, setups, sdks;
};

TEST_F(DispatchTest, AProductionIntroductionCreatesAnInboxAddressAndIsAnswered) {
  Client& client = openDispatching();
  const Peer app = peer("app", appInbox);
  const auto group = productionGroup(client, app);
  // Six bytes make two whole base64 groups without padding: ff d8 ff becomes "/9j/" and e0 01 02
  // becomes "4AEC", the text expected in the record's image below.
  const bnd::Bytes image{0xff, 0xd8, 0xff, 0xe0, 0x01, 0x02};
  vumo_object* raw = nullptr;
  ASSERT_EQ(vumo_object_create(&raw, "image/jpeg", image.data(), image.size()), STATUS_OK);
  const auto asset = bnd::object::newObject(raw);
  // The introduction only refers to the object, so the bytes have to be in the object store before
  // the console reads the message and builds the image from them.
  must(app.account->ObjectUpload(asset, false), "upload");
  // An alias that is neither the sender's key nor the identity. If the dispatch filled a field of
  // the record from the aliases, the comparisons below would show it.
  const auto other = must(app.account->KeychainSigningCreate(), "alias");
  const auto ada = identity(app);

  must(app.account->MessageSend(group, introduction(app, *app.inbox, {{"displayName", "Ada"}}, other.String(),
                                                    other.String(), {.document = &ada, .asset = &asset})),
       "send introduction");
  // The admin application credential comes back whatever the record.
  const auto answer = must(bnd::message::DecodeIntroduction(appInbox.next(ContentType::ContentTypeIntroduction).Content()),
                           "decode answer");
  // The answer names the console's own production inbox as its document, not the peer's identity.
  EXPECT_TRUE(answer.DocumentAddress()->Matches(client.GetInbox()));
  // The answer says nothing about whether the record is written yet, so the callbacks have to come
  // to rest before the database is read.
  client.WaitCallbacksIdle();

  const auto records = inboxRecords(group.String());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Name, "Ada");
  EXPECT_EQ(records[0].Image, "data:image/jpeg;base64,/9j/4AEC");
  EXPECT_EQ(records[0].GroupAddress, group.String());
  EXPECT_EQ(records[0].DocumentAddress, ada.String());
  // The two addresses come from different places: the document address is the identity named in
  // the introduction, the developer address is the inbox key the message came from.
  EXPECT_EQ(records[0].DeveloperAddress, app.inbox->String());
  // The introduction did carry a sandbox alias, yet a production introduction leaves both sandbox
  // fields empty; filling them is left to an introduction on the sandbox account.
  EXPECT_EQ(records[0].SandboxDocumentAddress, "");
  EXPECT_EQ(records[0].SandboxGroupAddress, "");

  // A name that is not text leaves the name empty; the record is written all the same.
  const Peer second = peer("second", sdkInbox);
  const auto secondGroup = productionGroup(client, second);
  const auto secondIdentity = identity(second);
  // The claim is the number 42, not a text. This differs from a text that breaks a bound, such as
  // an empty name, which has the whole introduction refused.
  must(second.account->MessageSend(secondGroup, introduction(second, *second.inbox, {{"displayName", 42}},
                                                             other.String(), other.String(), {.document = &secondIdentity})),
       "send second introduction");
  sendMarker(second, secondGroup, 5);
  // The marker was sent after the introduction in the same group, so once it is recorded the
  // introduction has been dealt with and its record can be read.
  EXPECT_TRUE(handled.next().starts_with("discovery " + hexOf(bnd::Bytes(20, 5))));
  const auto unnamed = inboxRecords(secondGroup.String());
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0].Name, "");
  EXPECT_EQ(unnamed[0].Image, "");
  EXPECT_EQ(unnamed[0].DeveloperAddress, second.inbox->String());
}

TEST_F(DispatchTest, AnIntroductionNotHeldByItsSenderWritesNothing) {
  Client& client = openDispatching();
  const Peer app = peer("app", appInbox);
  const auto group = productionGroup(client, app);
  // A valid presentation, but held by a key other than the one the message came from.
  const auto someoneElse = must(app.account->KeychainSigningCreate(), "other key");
  must(app.account->MessageSend(group, introduction(app, someoneElse, {{"displayName", "Mallory"}}, someoneElse.String(), someoneElse.String())),
       "send forged introduction");
  sendMarker(app, group, 1);
  EXPECT_TRUE(handled.next().starts_with("discovery " + hexOf(bnd::Bytes(20, 1))));
  client.WaitCallbacksIdle();
  EXPECT_TRUE(inboxRecords(group.String()).empty());
  EXPECT_TRUE(must(inboxRepo->GetByDocumentAddress(someoneElse.String()), "lookup") == std::nullopt);
}

// Only the production identity itself can name its sandbox alias, and only the sandbox
// identity itself can take it: an aliases credential that another app made, in its own name or
// in the identity's, or that names someone else's sandbox identity, changes no record.
TEST_F(DispatchTest, ASandboxIntroductionCompletesTheRecordOfItsProductionAliasOnlyWhenThatIdentityIssuedIt) {
  Client& client = openDispatching();
  const Peer app = peer("app", appInbox);
  const auto production = identity(app);
  const auto sandbox = identity(app);
  // A record as a production introduction would have left it, with the sandbox fields still empty.
  // The group address is a made-up text, so the end of the test can show that completing the
  // record does not overwrite it.
  zub::models::InboxAddress existing;
  existing.Name = "Ada";
  existing.DocumentAddress = production.String();
  existing.GroupAddress = "production-group";
  must(inboxRepo->Create(existing), "create record");

  // Mallory, with an identity and a record of her own, in a sandbox conversation of her own.
  const Peer mallory = peer("mallory", sdkInbox);
  const auto malloryIdentity = identity(mallory);
  // Mallory's record gives the last two cases something they could wrongly change, since their
  // production alias is her own identity and would find this record.
  zub::models::InboxAddress mallorys;
  mallorys.Name = "Mallory";
  mallorys.DocumentAddress = malloryIdentity.String();
  mallorys.GroupAddress = "mallory-group";
  must(inboxRepo->Create(mallorys), "create record");
  const auto malloryGroup = sandboxGroup(client, mallory, sdkInbox);
  // An address in the name of Ada's identity needs no more than her public key, so Mallory can
  // write it as issuer; what she cannot supply is the signature that belongs to it.
  const auto inAdasName = bnd::credential::newAddress(vumo_credential_address_ixom(production.native()));
  struct Forgery {
    const char* name;
    std::string production;
    std::string sandbox;
    Claimed claimed;
  };
  // The first four cases fail on the production side: the issuer or signer is not the identity
  // named, or the alias is no address. The last two are properly issued by Mallory's own identity
  // and fail on the sandbox side, once because the alias is Ada's identity and once because the
  // key has no identity at all.
  const Forgery forgeries[] = {
      {"issued by the sender's own key", production.String(), malloryIdentity.String(), {}},
      {"issued by the sender's own identity", production.String(), malloryIdentity.String(),
       {.aliasesSigner = &malloryIdentity}},
      {"issued in the identity's name, signed by another key", production.String(), malloryIdentity.String(),
       {.aliasesSigner = &malloryIdentity, .aliasesIssuer = &inAdasName}},
      {"a production address that is no address", "not-an-address", malloryIdentity.String(),
       {.aliasesSigner = &malloryIdentity}},
      {"the sender's own aliases naming another's sandbox identity", malloryIdentity.String(), sandbox.String(),
       {.aliasesSigner = &malloryIdentity}},
      {"the sender's own aliases naming a sandbox identity of no one", malloryIdentity.String(),
       must(mallory.account->KeychainSigningCreate(), "bare key").String(), {.aliasesSigner = &malloryIdentity}},
  };
  // Raised before each use, so the six markers answer ids filled with 11 to 16.
  std::uint8_t asked = 10;
  for (const Forgery& forged : forgeries) {
    SCOPED_TRACE(forged.name);
    must(mallory.account->MessageSend(malloryGroup, introduction(mallory, *mallory.inbox, {{"displayName", "Ada"}},
                                                                  forged.production, forged.sandbox, forged.claimed)),
         "send forged introduction");
    must(mallory.account->MessageSend(malloryGroup, presentationResponse(mallory, bnd::Bytes(20, ++asked))), "send marker");
    // The line holds the id of the message itself, which the test does not know beforehand, so
    // only its first word is compared. Taking the line also empties the recorder for the next
    // round.
    EXPECT_TRUE(handled.next().starts_with("presentation "));
    // Both records are read again after each case, as a wrong update could land on the one named
    // by the alias or on the sender's own.
    for (const auto& id : {existing.ID, mallorys.ID}) {
      const auto unchanged = must(inboxRepo->GetByID(id), "reload");
      ASSERT_TRUE(unchanged.has_value());
      EXPECT_EQ(unchanged->SandboxDocumentAddress, "");
      EXPECT_EQ(unchanged->SandboxGroupAddress, "");
    }
  }

  // Ada's own app, its aliases issued and signed by her production identity.
  const auto group = sandboxGroup(client, app, appInbox);
  // The counterpart of the cases above: the production identity signs the aliases, the issuer
  // defaults to that same key, and the sandbox alias is an identity whose document holds the key
  // this message is sent from.
  must(app.account->MessageSend(group, introduction(app, *app.inbox, {{"displayName", "Ada"}}, production.String(),
                                                    sandbox.String(), {.aliasesSigner = &production})),
       "send introduction");
  sendMarker(app, group, 2);  // skipped on the sandbox account
  must(app.account->MessageSend(group, presentationResponse(app, bnd::Bytes(20, 4))), "send marker");
  // Lines come out oldest first, so had the discovery response sent before been handed on, it
  // would be taken here and the comparison would fail.
  EXPECT_TRUE(handled.next().starts_with("presentation "));
  const auto updated = must(inboxRepo->GetByID(existing.ID), "reload");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->SandboxDocumentAddress, sandbox.String());
  EXPECT_EQ(updated->SandboxGroupAddress, group.String());
  EXPECT_EQ(updated->GroupAddress, "production-group");
  EXPECT_TRUE(handled.empty());  // the discovery response before it reached no handler
}

// A production introduction speaks for the identity it names only when that identity's
// document holds the key the sender talks from.
TEST_F(DispatchTest, AProductionIntroductionIsStoredOnlyForAnIdentityHoldingTheSendersKey) {
  Client& client = openDispatching();
  const Peer app = peer("app", appInbox);
  const auto ada = identity(app);
  const Peer mallory = peer("mallory", sdkInbox);
  const auto malloryIdentity = identity(mallory);
  const auto bareKey = must(mallory.account->KeychainSigningCreate(), "key of no identity");
  // All three cases go through this one group, so the record looked up by group address is the
  // same for each of them.
  const auto group = productionGroup(client, mallory);
  struct Case {
    const char* name;
    const bnd::signing::PublicKey* document;
    bool stored;
  };
  // The refused cases stand before the stored one on purpose: a record written for the group would
  // still be there in later rounds, and their expected count of 0 would no longer hold.
  const Case cases[] = {
      {"another app's identity", &ada, false},
      {"a key that is no identity", &bareKey, false},
      {"the sender's own identity", &malloryIdentity, true},
  };
  std::uint8_t marker = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    must(mallory.account->MessageSend(group, introduction(mallory, *mallory.inbox, {{"displayName", "Ada"}},
                                                          c.document->String(), c.document->String(),
                                                          {.document = c.document})),
         "send introduction");
    sendMarker(mallory, group, ++marker);
    EXPECT_TRUE(handled.next().starts_with("discovery " + hexOf(bnd::Bytes(20, marker))));
    const auto records = inboxRecords(group.String());
    ASSERT_EQ(records.size(), c.stored ? 1u : 0u);
    // Looking up by the named document as well shows that a refused introduction left no record
    // under another group either.
    EXPECT_EQ(must(inboxRepo->GetByDocumentAddress(c.document->String()), "lookup").has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(records[0].DeveloperAddress, mallory.inbox->String());
    }
  }
}

// What a peer may make the console keep is bounded: a name as the console's own names (as long,
// on one line), aliases that are addresses, an image of a logo's size. Over any bound the whole
// introduction is refused with one line that names the field and not what it held.
TEST_F(DispatchTest, AnIntroductionOverABoundStoresNothingAndWarnsOnce) {
  Client& client = openDispatching();
  const Peer app = peer("app", appInbox);
  const auto own = identity(app);
  const auto group = productionGroup(client, app);
  // Makes and uploads an image of exactly the given size. The upload is needed even for the one
  // that is too large, so that its size is the reason for the refusal and not a missing object.
  const auto imageOf = [&](std::size_t size) {
    const bnd::Bytes image(size, 0x5a);
    vumo_object* raw = nullptr;
    if (vumo_object_create(&raw, "image/jpeg", image.data(), image.size()) != STATUS_OK) throw std::runtime_error("object");
    auto asset = bnd::object::newObject(raw);
    must(app.account->ObjectUpload(asset, false), "upload");
    return asset;
  };
  // The last size that is accepted and the first that is not, one byte apart, so a comparison that
  // is off by one fails one of the two cases.
  const auto atBound = imageOf(102'400);
  const auto overBound = imageOf(102'401);
  const std::string address = own.String();
  std::string upper = address;
  // The character is taken as unsigned because toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string exchangeKey = address;
  // Length and digits stay valid and just the second character differs, so a check that looks at
  // those two alone would let this one through.
  exchangeKey[1] = '1';
  std::string longest;  // 255 characters of two bytes each
  // Each round adds one character of two bytes, which makes 255 characters in 510 bytes. Together
  // with the refused name of 256 single bytes this shows that the bound counts characters: a limit
  // of 255 bytes would refuse this name as well.
  for (int i = 0; i < 255; ++i) longest += "\xc3\xa9";
  const std::string tooLong(256, 'n');
  struct Case {
    const char* field;  // the field the warning names; none for the introduction within every bound
    bnd::credential::Claims named;
    std::string production;
    std::string sandbox;
    const bnd::object::Object* image;
  };
  // Each refused case breaks one field and keeps the others valid, so the field named in the
  // warning is certain. The accepted case has to come last: the cases share one group, and its
  // record would upset the expectation of no records in the rounds after it.
  const Case cases[] = {
      {"displayName", {{"displayName", tooLong}}, address, address, nullptr},
      {"productionAddress", {{"displayName", "Ada"}}, address + "0", address, nullptr},
      {"productionAddress", {{"displayName", "Ada"}}, address + "00", address, nullptr},
      {"productionAddress", {{"displayName", "Ada"}}, address.substr(0, 64), address, nullptr},
      {"productionAddress", {{"displayName", "Ada"}}, address.substr(0, 65) + "g", address, nullptr},
      {"productionAddress", {{"displayName", "Ada"}}, upper, address, nullptr},
      {"productionAddress", {{"displayName", "Ada"}}, exchangeKey, address, nullptr},
      {"productionAddress", {{"displayName", "Ada"}}, std::string(300'000, 'a'), address, nullptr},
      {"sandboxAddress", {{"displayName", "Ada"}}, address, address + "0", nullptr},
      {"sandboxAddress", {{"displayName", "Ada"}}, address, address.substr(0, 64), nullptr},
      {"sandboxAddress", {{"displayName", "Ada"}}, address, "z" + address.substr(1), nullptr},
      {"sandboxAddress", {{"displayName", "Ada"}}, address, std::string(300'000, 'a'), nullptr},
      {"image", {{"displayName", "Ada"}}, address, address, &overBound},
      // A name shows on one line: what REST refuses in a name, an introduction may not bring.
      {"displayName", {{"displayName", "Ada\nLovelace"}}, address, address, nullptr},
      {"displayName", {{"displayName", "Ada\x1b[2JLovelace"}}, address, address, nullptr},
      {"displayName", {{"displayName", "Ada\xc2\x85Lovelace"}}, address, address, nullptr},
      {"displayName", {{"displayName", "Ada\xe2\x80\xa8Lovelace"}}, address, address, nullptr},
      {"displayName", {{"displayName", "Ada\xe2\x80\xa9Lovelace"}}, address, address, nullptr},
      // Nor a name that shows nothing: REST refuses a blank name too.
      {"displayName", {{"displayName", ""}}, address, address, nullptr},
      {"displayName", {{"displayName", "   "}}, address, address, nullptr},
      {"displayName", {{"displayName", "\xe3\x80\x80"}}, address, address, nullptr},
      {"displayName", {{"displayName", "\xc2\xa0\xe2\x80\x83\xef\xbb\xbf"}}, address, address, nullptr},
      {nullptr, {{"displayName", longest}}, address, address, &atBound},
  };
  const std::string warning = "introduction refused: a field is over its bound or not an address";
  std::uint8_t marker = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field ? c.field : "within every bound");
    ::testing::internal::CaptureStderr();
    // The capture of standard error is already running at this point, so a warning printed while
    // the introduction is handled falls into this round's text.
    must(app.account->MessageSend(group, introduction(app, *app.inbox, c.named, c.production, c.sandbox,
                                                      {.document = &own, .asset = c.image})),
         "send introduction");
    sendMarker(app, group, ++marker);
    // Waiting for the marker has to come before the capture ends. The introduction was sent first,
    // so by now its warning, if there is one, has been printed.
    const std::string handledLine = handled.next();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(handledLine.starts_with("discovery " + hexOf(bnd::Bytes(20, marker))));
    std::size_t warnings = 0;
    // The search goes on one character after each hit, so a warning printed twice counts as 2 and
    // fails, where a plain search would accept it.
    for (auto at = printed.find(warning); at != std::string::npos; at = printed.find(warning, at + 1)) ++warnings;
    const auto records = inboxRecords(group.String());
    EXPECT_EQ(printed.find(tooLong), std::string::npos);
    // Nothing from the peer breaks a line of the log.
    for (const char* lineBreak : {"Ada\n", "\x1b", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
      // The log ends its own lines with a newline, so the first text looked for is "Ada" together
      // with the newline, which can only come from the peer's name. The others are the escape
      // character and the three line separators from the refused names.
      EXPECT_EQ(printed.find(lineBreak), std::string::npos) << printed;
    }
    if (c.field) {
      EXPECT_EQ(warnings, 1u) << printed;
      // The warning is tied to the sender and the field, so a refusal for some other reason than
      // the one the case sets up does not pass.
      EXPECT_NE(printed.find("from=" + app.inbox->String() + " field=" + c.field), std::string::npos) << printed;
      EXPECT_TRUE(records.empty());
      continue;
    }
    EXPECT_EQ(warnings, 0u) << printed;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Name, longest);
    // Base64 writes four characters for each three bytes, with a padded group for the rest: 102400
    // / 3 is 34133 whole groups, or 136532 characters, and the one byte left over adds 4 more,
    // 136536 behind the prefix.
    EXPECT_EQ(records[0].Image.size(), std::string("data:image/jpeg;base64,").size() + 102'400 / 3 * 4 + 4);
    EXPECT_NE(printed.find(longest), std::string::npos);  // the name within the bound is logged whole
  }
}

TEST_F(DispatchTest, LoginAnswersReachTheResponseHandler) {
  Client& client = openDispatching();
  const Peer app = peer("app", appInbox);
  const auto group = productionGroup(client, app);
  sendMarker(app, group, 7);
  // Compared as a whole line, which also fixes the order of the arguments: the answered request's
  // id, then the sender's inbox key, then the group as recipient.
  EXPECT_EQ(handled.next(),
            "discovery " + hexOf(bnd::Bytes(20, 7)) + " " + app.inbox->String() + " " + group.String());

  // Twenty bytes of 3, a pattern that is easy to tell from the message's own id; the last check of
  // this test looks for it in the recorded line.
  const bnd::Bytes asked(20, 3);
  must(app.account->MessageSend(group, presentationResponse(app, asked)), "send presentation response");
  const std::string seen = handled.next();
  // The handler gets the message's own id (not the answered request's) and the group.
  EXPECT_TRUE(seen.starts_with("presentation ")) << seen;
  // The line ends with the group and the number of presentations, one here, as the helper puts a
  // single presentation into the response.
  EXPECT_TRUE(seen.ends_with(" " + group.String() + " 1")) << seen;
  EXPECT_EQ(seen.find(hexOf(asked)), std::string::npos) << seen;
}

TEST_F(DispatchTest, PairingRequestsOfKnownSDKsContinueTheirWorkflow) {
  Client& client = openDispatching();
  const Peer sdkPeer = peer("sdk", sdkInbox);
  const auto group = productionGroup(client, sdkPeer);
  zub::models::SDK known;
  known.Name = "known";
  // The dispatch finds the SDK by this address. It is the peer's inbox key, the same one that the
  // second of the two requests below names.
  known.Address = sdkPeer.inbox->String();
  known.Environment = "production";
  must(sdkRepo->Create(known), "create sdk");

  // Builds a pairing request for a chosen address. Both requests are sent from the same inbox and
  // differ only in that address, so the test shows that the address in the request decides, not
  // who sent it.
  const auto request = [&](const bnd::signing::PublicKey& address) {
    auto* builder = vumo_message_content_account_pairing_request_builder_init();
    vumo_message_content_account_pairing_request_builder_address(builder, address.native());
    vumo_message_content_account_pairing_request_builder_roles(builder, static_cast<vumo_identity_key_role>(69));
    // The C interface takes the expiry as a plain number, so the time an hour ahead is cut down to
    // whole seconds since the epoch.
    vumo_message_content_account_pairing_request_builder_expires(
        builder, std::chrono::duration_cast<std::chrono::seconds>((networkNow() + 1h).time_since_epoch()).count());
    vumo_message_content* made = nullptr;
    const auto status = vumo_message_content_account_pairing_request_builder_finish(builder, &made);
    vumo_message_content_account_pairing_request_builder_destroy(builder);
    return adopt(status, made);
  };
  const auto stranger = must(sdkPeer.account->KeychainSigningCreate(), "unknown key");
  must(sdkPeer.account->MessageSend(group, request(stranger)), "send unknown");
  must(sdkPeer.account->MessageSend(group, request(*sdkPeer.inbox)), "send known");
  // One message of content type 8 for the known SDK. The unknown request was sent first, so if it
  // had continued a workflow its line would be taken here instead.
  EXPECT_EQ(sdks.next(), "sdk " + known.ID.to_string() + " 1 8");
  client.WaitCallbacksIdle();
  EXPECT_TRUE(sdks.empty());  // the unknown one, handled first, was skipped
}

TEST_F(DispatchTest, SigningResponsesGoToTheSDKWorkflowOrTheSetupWithTheirStatusWord) {
  Client& client = openDispatching();
  const Peer app = peer("app", appInbox);
  const auto group = productionGroup(client, app);
  // This key is created but its operation is not executed on the devnet. The test needs a
  // well-formed operation with a hash to carry in the responses, not an existing identity.
  const auto root = must(app.account->KeychainSigningCreate(), "root");
  const auto operation = must(bnd::identity::NewOperation()
                                  .Identifier(root)
                                  .Sequence(0)
                                  .Timestamp(networkNow() - 1min)
                                  .GrantEmbedded(&root, bnd::identity::RoleVerification | bnd::identity::RoleInvocation)
                                  .SignWith(root)
                                  .Finish(),
                              "operation");
  // The hash the setup is expected to learn, taken from the operation itself, so it does not have
  // to be written out as a fixed text.
  const std::string hash = hexOf(operation.Hash());
  // A signer that names no key sends the payloads out unwritten, as a declining app does.
  const auto response = [&](const bnd::Bytes& answered, vumo_message_response_status status, bool signs = true) {
    // Builds an answer to a given request with the operation as payload. The id and status vary by
    // call, and with signs set to false the list of signers stays empty.
    auto* builder = vumo_message_content_signing_response_builder_init();
    vumo_message_content_signing_response_builder_response_to(builder, answered.data());
    auto* signers = vumo_collection_signing_public_key_init();
    if (signs) vumo_collection_signing_public_key_append(signers, root.native());
    const auto payload = bnd::message::NewSigningIdentityDocumentOperation(root, operation);
    vumo_message_content_signing_response_builder_payload(builder, payload.native(), signers);
    // The list is passed to the payload call along with the operation, so it is released only
    // after that call has returned.
    vumo_collection_signing_public_key_destroy(signers);
    vumo_message_content_signing_response_builder_status(builder, status);
    vumo_message_content* made = nullptr;
    const auto finished = vumo_message_content_signing_response_builder_finish(builder, &made);
    vumo_message_content_signing_response_builder_destroy(builder);
    return adopt(finished, made);
  };

  // One request id known to both an SDK and a setup: the SDK wins.
  const bnd::Bytes both(20, 0x11), setupOnly(20, 0x22), none(20, 0x33);
  zub::models::SDK sdk;
  sdk.Name = "paired";
  // Records keep request ids as hex text, while the message carries raw bytes, so the id has to be
  // written with the same conversion for the lookup to match.
  sdk.SigningRequestID = hexOf(both);
  must(sdkRepo->Create(sdk), "create sdk");
  // The first id gets a setup as well, although the SDK is expected to take it; without that
  // record the precedence would not be put to the test.
  for (const auto* id : {&both, &setupOnly}) {
    zub::models::Setup setup;
    setup.RequestID = hexOf(*id);
    setup.DocumentAddress = root.String();
    setup.Status = "pending";
    must(setupRepo->Create(setup), "create setup");
  }

  must(app.account->MessageSend(group, response(both, RESPONSE_STATUS_OK)), "send sdk response");
  // One message of content type 15, handed to the SDK. That the setup with the same id was left
  // alone shows below: a line for it would be the first one taken from setups, and it carries
  // another request id.
  EXPECT_EQ(sdks.next(), "sdk " + sdk.ID.to_string() + " 1 15");

  // Two statuses that accept and two that refuse. With the signed operation attached, each of them
  // is passed on to the setup under its own word, so refusing alone does not stop the
  // continuation.
  const std::pair<int, const char*> words[] = {{1, "Ok"}, {2, "Accepted"}, {6, "Forbidden"}, {9, "Conflict"}};
  for (const auto& [value, word] : words) {
    must(app.account->MessageSend(group, response(setupOnly, static_cast<vumo_message_response_status>(value))),
         "send setup response");
    EXPECT_EQ(setups.next(), "setup " + app.inbox->String() + " " + hexOf(setupOnly) + " " + word + " " + hash + " " +
                                 root.String() + " op");
  }
  // Declined without any payload: the setup still learns of it.
  must(app.account->MessageSend(group, response(setupOnly, RESPONSE_STATUS_FORBIDDEN, false)), "send declined");
  // The two spaces after the word are the empty operation hash, and the dash at the end says that
  // no operation came along. The document address is still known without a payload.
  EXPECT_EQ(setups.next(), "setup " + app.inbox->String() + " " + hexOf(setupOnly) + " Forbidden  " + root.String() + " -");
  // Accepted but without the signed operation: nothing to continue with.
  must(app.account->MessageSend(group, response(setupOnly, RESPONSE_STATUS_OK, false)), "send empty accepted");
  // Neither an SDK nor a setup: dropped.
  must(app.account->MessageSend(group, response(none, RESPONSE_STATUS_OK)), "send unmatched");
  // The two messages before this one should leave no trace, so there is no line of theirs to wait
  // for; the marker sent after them shows when they have been handled.
  sendMarker(app, group, 9);
  handled.next();
  EXPECT_TRUE(setups.empty());
  EXPECT_TRUE(sdks.empty());
}

TEST_F(DispatchTest, TheMobileAppsIntroductionBecomesAnInboxAddressRecord) {
  Client& client = openDispatching();
  // The double runs against the same devnet endpoints as the console and keeps its own store, so
  // it takes part as a separate app with its own identity.
  auto app = must(::vumo::doubles::MobileAppDouble::Create(
                      {{rpc_endpoint(), object_endpoint(), message_endpoint()}, store_path("double"),
                       object_endpoint() + "development/credentials", "ada@example.com"}),
                  "mobile app double");
  // Makes the text that the app scans: an anonymous message around a discovery request, which
  // holds the console's offer for an hour. Each call negotiates a new offer, so the second scan
  // does not reuse the first one's.
  const auto loginCode = [&] {
    const auto offer = must(client.GetAccount("production").ConnectionNegotiateOutOfBand(client.GetInbox(), networkNow() + 1h),
                            "offer");
    return must(bnd::event::NewAnonymousMessage(must(bnd::message::NewDiscoveryRequest()
                                                                  .KeyPackage(offer)
                                                                  .Expires(networkNow() + 1h)
                                                                  .Finish(),
                                                              "request"))
                             .EncodeToString(),
                         "code");
  };
  const auto group = must(app->ScanLoginCode(loginCode()), "scan");
  // The app's answer to the scan is recorded and taken out here, so the line waited for after the
  // second scan cannot be this one.
  EXPECT_TRUE(handled.next().starts_with("discovery "));
  must(app->Introduce(group, {}), "introduce");
  // A second login from the same app is handled after its introduction.
  must(app->ScanLoginCode(loginCode()), "scan again");
  EXPECT_TRUE(handled.next().starts_with("discovery "));
  client.WaitCallbacksIdle();
  const auto records = inboxRecords(group.String());
  ASSERT_EQ(records.size(), 1u);
  // The record carries the identity that the double reports for itself, so its introduction passed
  // the same checks as the hand-built ones above.
  EXPECT_EQ(records.front().DocumentAddress, app->Identity().String());
}

}  // namespace
}  // namespace bridge_test
