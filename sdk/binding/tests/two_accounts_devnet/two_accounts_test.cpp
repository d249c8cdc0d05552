// Two binding accounts on a devnet of their own go the way the console and an administrator's
// mobile app go: an out-of-band discovery request opens their conversation, the app answers
// it, presents an e-mail credential on request, introduces itself, signs an identity
// operation the console asks it to sign, and an SDK instance is paired. Everything runs
// through the binding and the real libvumo.so; the contents the binding only decodes (the
// app's answers) are built through vumo.h, as the app's own SDK would.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "credential/registry.hpp"
#include "devnet_accounts.hpp"
#include "event/event.hpp"
#include "identity/document.hpp"
#include "identity/operation.hpp"
#include "identity/role.hpp"
#include "message/account_pairing.hpp"
#include "message/discovery.hpp"
#include "message/introduction.hpp"
#include "message/presentation_request.hpp"
#include "message/signing.hpp"
#include "support/message_inbox.hpp"

namespace vumo::binding {
namespace {

using namespace std::chrono_literals;
using message::ContentType;
using message::ResponseStatus;

// Issuing, storing, lookup and the presentation request all use this one list, so they agree on
// the type. The registry step further down names the specific type, "EmailCredential", by itself.
const std::vector<std::string> kEmailCredential{"VerifiableCredential", "EmailCredential"};
const std::vector<std::string> kPresentation{"VerifiablePresentation"};

using Inbox = testing::MessageInbox;

// Unwraps a result or throws with the step's name in front of the error text, as in "offer: Value
// not found". Throwing ends the test at the failed step, also from helpers that return a value,
// where gtest's ASSERT macros can't be used.
template <class T>
T must(Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().Message());
  return std::move(*result);
}

// The same for calls that return no value, so that a failed send or store can't pass unnoticed.
void must(Outcome outcome, const char* what) {
  if (!outcome) throw std::runtime_error(std::string(what) + ": " + outcome.error().Message());
}

// Expiries and operation timestamps in this test start from this clock rather than the local
// system clock, so both accounts' times have one base. It counts whole seconds.
TimePoint networkNow() { return TimePoint(std::chrono::seconds(vumo_ntp_now())); }

// Compares with Matches(), because the keys from a resolved document are separate objects from the
// ones the test created.
bool holds(const std::vector<signing::PublicKey>& keys, const signing::PublicKey& key) {
  return std::any_of(keys.begin(), keys.end(), [&](const signing::PublicKey& k) { return k.Matches(key); });
}

// The contents the app answers with, made through vumo.h as the app's SDK makes them.
message::Content presentationResponse(const Bytes& requestId, const credential::VerifiablePresentation& presented) {
  // The same steps as in the other response helpers: fill the builder, finish it, destroy it, and
  // only then check the status. must() throws, so checking before the destroy call would leak the
  // builder when finish fails.
  auto* builder = vumo_message_content_credential_presentation_response_builder_init();
  vumo_message_content_credential_presentation_response_builder_response_to(builder, requestId.data());
  vumo_message_content_credential_presentation_response_builder_status(builder, RESPONSE_STATUS_OK);
  vumo_message_content_credential_presentation_response_builder_verifiable_presentation(builder,
                                                                                        presented.native());
  vumo_message_content* content = nullptr;
  const vumo_status status = vumo_message_content_credential_presentation_response_builder_finish(builder, &content);
  vumo_message_content_credential_presentation_response_builder_destroy(builder);
  must(check(status), "presentation response");
  return message::newContent(content);
}

// Returns the operation with the app's signature on it, along with the document it belongs to and
// the key that signed. The payload and the list of signers are objects of their own beside the
// builder; they stay alive until finish has run and are then released here, before the status
// check can throw.
message::Content signingResponse(const Bytes& requestId, const signing::PublicKey& document,
                                 const identity::Operation& signedOperation, const signing::PublicKey& signer) {
  auto* payload = vumo_message_content_signing_payload_identity_document_operation_init(document.native(),
                                                                                       signedOperation.native());
  auto* signers = vumo_collection_signing_public_key_init();
  vumo_collection_signing_public_key_append(signers, signer.native());
  auto* builder = vumo_message_content_signing_response_builder_init();
  vumo_message_content_signing_response_builder_response_to(builder, requestId.data());
  vumo_message_content_signing_response_builder_status(builder, RESPONSE_STATUS_OK);
  vumo_message_content_signing_response_builder_payload(builder, payload, signers);
  vumo_message_content* content = nullptr;
  const vumo_status status = vumo_message_content_signing_response_builder_finish(builder, &content);
  vumo_message_content_signing_response_builder_destroy(builder);
  vumo_collection_signing_public_key_destroy(signers);
  vumo_message_content_signing_payload_destroy(payload);
  must(check(status), "signing response");
  return message::newContent(content);
}

// The operation a signing request carries, read through vumo.h: the binding only builds requests.
identity::Operation requestedOperation(const message::Content& request) {
  // Goes from the content to the decoded request, from there to its list of payloads, and from the
  // list to the operation. Each C object fetched on the way belongs to this function and has to be
  // released on every path out of it.
  vumo_message_content_signing_request* decoded = nullptr;
  must(check(vumo_message_content_as_signing_request(request.native(), &decoded)), "signing request");
  vumo_collection_message_content_signing_payload* payloads = nullptr;
  const vumo_status status = vumo_message_content_signing_request_payloads(decoded, &payloads);
  // The request is no longer needed once the payloads have been fetched, whether or not that
  // worked, so it goes before the check that may throw.
  vumo_message_content_signing_request_destroy(decoded);
  must(check(status), "signing request payloads");
  // From here on several steps can throw, the length check and the payload conversion among them,
  // so the list is handed to a unique_ptr instead of being destroyed by hand. It is released only
  // after the return value has been made.
  std::unique_ptr<vumo_collection_message_content_signing_payload,
                  decltype(&vumo_collection_message_content_signing_payload_destroy)>
      owner(payloads, &vumo_collection_message_content_signing_payload_destroy);
  // The console puts exactly one operation in its request. Checking the length first also keeps
  // the access to index 0 within the list.
  if (vumo_collection_message_content_signing_payload_len(payloads) != 1) throw std::runtime_error("one payload");
  const message::SigningPayload payload =
      message::newSigningPayload(vumo_collection_message_content_signing_payload_at(payloads, 0));
  return must(payload.AsIdentityDocumentOperation(), "payload").Operation();
}

// The C builder takes the expiry as a count of whole seconds, so a finer time is rounded down:
// 100.9 s after the epoch is passed as 100. Rounding down never makes the request live longer than
// the caller asked.
message::Content pairingRequest(const signing::PublicKey& address, identity::Role roles, TimePoint expires) {
  auto* builder = vumo_message_content_account_pairing_request_builder_init();
  vumo_message_content_account_pairing_request_builder_address(builder, address.native());
  vumo_message_content_account_pairing_request_builder_roles(builder, roles);
  vumo_message_content_account_pairing_request_builder_expires(builder,
                                                               std::chrono::floor<std::chrono::seconds>(expires)
                                                                   .time_since_epoch()
                                                                   .count());
  vumo_message_content* content = nullptr;
  const vumo_status status = vumo_message_content_account_pairing_request_builder_finish(builder, &content);
  vumo_message_content_account_pairing_request_builder_destroy(builder);
  must(check(status), "pairing request");
  return message::newContent(content);
}

// Opens accounts against the devnet of the base fixture and keeps them until TearDown. Each
// account reports into an inbox that is a member here, so the order in which accounts and inboxes
// go away matters.
class TwoBindingAccounts : public interface::testing::DevnetAccounts {
 protected:
  void TearDown() override {
    // EXPECT rather than ASSERT, so that one account failing to close doesn't keep the others from
    // being closed. Closing and dropping the accounts comes before the base class's TearDown,
    // while the fixture they were opened against is still up.
    for (auto& account : accounts_) EXPECT_TRUE(account->Close().has_value());
    accounts_.clear();
    DevnetAccounts::TearDown();
  }

  // Makes an account whose callbacks fill the given inbox. The fixture keeps ownership, and the
  // returned reference is good until TearDown clears the list. Opening another account may move
  // the shared pointers inside the vector, but not the accounts they point to, so earlier
  // references stay valid.
  account::Account& open(const std::string& name, Inbox& inbox) {
    account::Config config;
    config.SkipSetup = true;
    config.Environment = account::Target{rpc_endpoint(), object_endpoint(), message_endpoint()};
    config.StorageKey = Bytes(32, 0x42);
    // The name selects the store, so the accounts of one test need different names. They share the
    // endpoints and the storage key.
    config.StoragePath = store_path(name);
    config.LogLevel = LOG_WARN;
    config.Callbacks = inbox.callbacks();
    accounts_.push_back(must(account::Account::New(std::move(config)), "account"));
    return *accounts_.back();
  }

  // Outlive the accounts, whose callbacks fill them until they are closed.
  Inbox consoleInbox_, appInbox_;
  // Declared after the inboxes because members are destroyed in reverse order: should accounts
  // still be held at that point, they go first, and no callback is left with a destroyed inbox.
  std::vector<std::shared_ptr<account::Account>> accounts_;
};

// One long test, because each stage needs what an earlier one made: the connection carries all
// later messages, the issuer's identity backs the credential, and the credential's presentation is
// used again in the introduction and the pairing answer. A failed must() or ASSERT therefore ends
// the whole run, while a failed EXPECT lets it go on.
TEST_F(TwoBindingAccounts, TheConsoleAndTheAppConnectPresentIntroduceSignAndPair) {
  account::Account& console = open("console", consoleInbox_);
  account::Account& app = open("app", appInbox_);
  const signing::PublicKey consoleAddress = must(console.InboxOpen(), "console inbox");
  const signing::PublicKey appAddress = must(app.InboxOpen(), "app inbox");

  // The console shows a discovery request as a QR code; the app scans its text form.
  const TimePoint expires = networkNow() + 1h;
  // The offer and the request that carries it get the same expiry, one hour ahead.
  const crypto::KeyPackage offer = must(console.ConnectionNegotiateOutOfBand(consoleAddress, expires), "offer");
  const message::Content discovery =
      must(message::NewDiscoveryRequest().KeyPackage(offer).Expires(expires).Finish(), "discovery request");
  const event::AnonymousMessage shown = event::NewAnonymousMessage(discovery);
  EXPECT_FALSE(must(shown.EncodeToQR(event::QREncoding::QR_SVG), "QR").empty());
  const std::string scanned = must(shown.EncodeToString(), "QR text");

  const event::AnonymousMessage read = must(event::AnonymousMessageDecodeFromString(scanned), "scan");
  const message::Content readContent = read.Content();
  // The kind is settled before decoding, so a wrong content fails here with a clear message and
  // not inside the decoder.
  ASSERT_EQ(readContent.ContentType(), ContentType::ContentTypeDiscoveryRequest);
  const message::DiscoveryRequest request = must(message::DecodeDiscoveryRequest(readContent), "decode request");
  // The expiry travels in whole seconds, so the expected value is floored as well before
  // comparing.
  EXPECT_EQ(request.Expires(), std::chrono::floor<std::chrono::seconds>(expires));
  const std::optional<crypto::KeyPackage> offered = request.KeyPackage();
  ASSERT_TRUE(offered.has_value());
  // The app has to establish first: that is what makes the welcome the console waits for in the
  // next statement. Accepting it gives the console its own address for the group, and the two must
  // match. From here on the app sends to appGroup and the console to consoleGroup.
  const signing::PublicKey appGroup = must(app.ConnectionEstablish(appAddress, *offered), "establish");
  const signing::PublicKey consoleGroup =
      must(console.ConnectionAccept(consoleAddress, consoleInbox_.welcome().CryptoWelcome()), "accept");
  EXPECT_TRUE(appGroup.Matches(consoleGroup));

  // The app answers the discovery request by its id.
  const Bytes discoveryId = readContent.ID().value();
  // The id read from the scanned text must equal that of the content the console made. The console
  // could not match the answer to its request otherwise.
  ASSERT_EQ(discovery.ID(), discoveryId);
  must(app.MessageSend(appGroup,
                       must(message::NewDiscoveryResponse()
                                .ResponseTo(discoveryId)
                                .Status(ResponseStatus::ResponseStatusOk)
                                .Finish(),
                            "discovery response")),
       "send discovery response");
  {
    // Waits for this kind only. Anything else that has arrived in the meantime stays in the inbox
    // for the later steps.
    const event::Message received = consoleInbox_.next(ContentType::ContentTypeDiscoveryResponse);
    const auto response = must(message::DecodeDiscoveryResponse(received.Content()), "decode response");
    EXPECT_EQ(response.ResponseTo(), discoveryId);
    EXPECT_EQ(response.Status(), ResponseStatus::ResponseStatusOk);
  }

  // An issuer publishes its identity; the app resolves it from the network.
  const signing::PublicKey issuerRoot = must(console.KeychainSigningCreate(), "issuer root");
  const signing::PublicKey issuerKey = must(console.KeychainSigningCreate(), "issuer key");
  // Taken once, so that the times below keep a fixed order: the issuer's genesis at now - 60 s,
  // the credential valid from now - 30 s, the application's operation at now - 20 s, and the
  // credential's signature at now. The issuer key's role is thus older than anything the key
  // signs.
  const TimePoint now = networkNow();
  // Splits the issuer over two keys: the root may verify and invoke, and the second key gets only
  // the assertion role, under which it signs the credential below. Both keys are named as signers.
  const identity::Operation genesis = must(identity::NewOperation()
                                               .Identifier(issuerRoot)
                                               .Sequence(0)
                                               .Timestamp(now - 60s)
                                               .GrantEmbedded(&issuerRoot, identity::RoleVerification |
                                                                               identity::RoleInvocation)
                                               .GrantEmbedded(&issuerKey, identity::RoleAssertion)
                                               .SignWith(issuerRoot)
                                               .SignWith(issuerKey)
                                               .Finish(),
                                           "genesis");
  // Both signing keys were created in the console's keychain, and the operation is executed
  // without a separate IdentitySign call. The application's operation further down needs that
  // call, since one of its keys is the app's.
  must(console.IdentityExecute(genesis), "execute");
  // Resolved by the other account, so the document can't simply come from the console's own store.
  const identity::Document issuerDocument = must(app.IdentityResolve(issuerRoot), "resolve");
  EXPECT_TRUE(holds(issuerDocument.SigningKeysWithRoles(identity::RoleAssertion), issuerKey));
  EXPECT_TRUE(issuerDocument.HasRolesAt(&issuerRoot, identity::RoleInvocation, now));

  // It issues the administrator an e-mail credential, which the app keeps.
  const signing::PublicKey holderKey = must(app.KeychainSigningCreate(), "holder key");
  // The subject is a key from the app's keychain. This lets the app present the credential later
  // as its holder, and the same address is what the console checks the proof against.
  const credential::Address holder = credential::AddressKey(holderKey);
  const credential::Address issuer = credential::AddressKey(issuerKey);
  // The issuer named here is the key with the assertion role, not the issuer's root, and the same
  // key signs. The registry step below has to trust this very address.
  const credential::VerifiableCredential email = must(
      console.CredentialIssue(must(credential::NewCredential()
                                       .CredentialType(kEmailCredential)
                                       .CredentialSubject(holder)
                                       .CredentialSubjectClaim("email", "admin@example.org")
                                       .Issuer(issuer)
                                       .ValidFrom(now - 30s)
                                       .SignWith(issuerKey, now)
                                       .Finish(),
                                   "credential")),
      "issue");
  must(app.CredentialStore(email), "store credential");
  EXPECT_EQ(must(app.CredentialLookupByCredentialType(kEmailCredential), "lookup").size(), 1u);

  // The console asks for it; the app presents it as its holder.
  const message::Content ask = must(message::NewCredentialPresentationRequest()
                                        .Type(kPresentation)
                                        .Details(kEmailCredential, {})
                                        .Finish(),
                                    "presentation request");
  must(console.MessageSend(consoleGroup, ask), "send presentation request");
  const event::Message asked = appInbox_.next(ContentType::ContentTypeCredentialPresentationRequest);
  // This is the id of the received message, taken from the event. The answer below refers to the
  // id of the content inside it, asked.Content().ID(), which is the one the console can compare
  // with ask.ID().
  const Bytes askId = asked.ID().value();
  // The holder is the credential's subject. The app issues the presentation because the holder key
  // is in its keychain.
  const credential::VerifiablePresentation presented = must(
      app.PresentationIssue(must(
          credential::NewPresentation().PresentationType(kPresentation).Holder(holder).CredentialAdd(email).Finish(),
          "presentation")),
      "present");
  must(app.MessageSend(appGroup, presentationResponse(asked.Content().ID().value(), presented)), "send presentation");
  EXPECT_EQ(askId.size(), kMessageIdLength);
  {
    const event::Message received = consoleInbox_.next(ContentType::ContentTypeCredentialPresentationResponse);
    // The sender may be reported as the group or as the app's inbox address; the test accepts
    // either.
    EXPECT_TRUE(received.FromAddress().Matches(appGroup) || received.FromAddress().Matches(appAddress));
    const auto response =
        must(message::DecodeCredentialPresentationResponse(received.Content()), "decode presentation response");
    EXPECT_EQ(response.ResponseTo(), ask.ID());
    EXPECT_EQ(response.Status(), ResponseStatus::ResponseStatusOk);
    const auto presentations = response.Presentations();
    ASSERT_TRUE(presentations.has_value());
    ASSERT_EQ(presentations->size(), 1u);
    // Validity and trust are separate questions: the presentation validates here before any issuer
    // is trusted, and the registry below decides whether its claims count.
    EXPECT_TRUE(presentations->front().Validate().has_value());

    // Proven only through a registry that trusts the issuer for e-mail credentials.
    credential::TrustedIssuerRegistry registry = credential::NewTrustedIssuerRegistry();
    // With an empty registry the call succeeds and returns no credentials. A missing issuer is not
    // an error, so a caller has to look at the size of the result and not only at its success.
    EXPECT_TRUE(must(console.CredentialGraphValidFor(holder, registry, *presentations), "untrusted").empty());
    // The issuer has to be in the registry before it can be granted a type. The grant runs from
    // the clock's epoch and has no end, so it covers the credential whatever its dates.
    ASSERT_TRUE(registry.AddIssuer(issuer));
    must(registry.GrantAuthority(issuer, "EmailCredential", TimePoint{}, std::nullopt), "grant authority");
    // The same call with the same presentation now yields the one credential, with its claim
    // readable. Only the registry has changed in between.
    const auto proven = must(console.CredentialGraphValidFor(holder, registry, *presentations), "proven");
    ASSERT_EQ(proven.size(), 1u);
    EXPECT_EQ(proven.front().CredentialSubjectClaim("email"), "admin@example.org");
  }

  // The app introduces its owner: a document address and the presentation.
  const signing::PublicKey appIdentity = must(app.KeychainSigningCreate(), "app identity");
  must(app.MessageSend(appGroup,
                       must(message::NewIntroduction().DocumentAddress(appIdentity).Presentation(presented).Finish(),
                            "introduction")),
       "send introduction");
  {
    const event::Message received = consoleInbox_.next(ContentType::ContentTypeIntroduction);
    const auto introduction = must(message::DecodeIntroduction(received.Content()), "decode introduction");
    // Address and presentations are both optional in an introduction, so each is asserted to be
    // there before it is dereferenced.
    ASSERT_TRUE(introduction.DocumentAddress().has_value());
    EXPECT_TRUE(introduction.DocumentAddress()->Matches(appIdentity));
    ASSERT_TRUE(introduction.Presentations().has_value());
    EXPECT_EQ(introduction.Presentations()->size(), 1u);
  }

  // The console creates an application identity and asks the administrator to co-sign it.
  const signing::PublicKey application = must(console.KeychainSigningCreate(), "application");
  const signing::PublicKey delegate = must(app.KeychainSigningCreate(), "administrator key");
  // Names two signers whose private keys lie in different keychains: application in the console's,
  // delegate in the app's. Naming them adds no signature yet; each account has to sign its own
  // part before the operation can be executed.
  identity::Operation proposed = must(identity::NewOperation()
                                                .Identifier(application)
                                                .Sequence(0)
                                                .Timestamp(now - 20s)
                                                .GrantEmbedded(&application, identity::RoleVerification |
                                                                                  identity::RoleInvocation)
                                                .GrantEmbedded(&delegate, identity::RoleInvocation)
                                                .SignWith(application)
                                                .SignWith(delegate)
                                                .Finish(),
                                            "proposed operation");
  // The console signs its part; the administrator's key is another keychain's and is left out.
  must(console.IdentitySign(proposed), "console signs");
  // After the first pass the operation is half signed: the console's signature is in, and the
  // administrator's is still missing but causes no error.
  EXPECT_TRUE(proposed.SignedBy(application));
  EXPECT_FALSE(proposed.SignedBy(delegate));
  // The payload carries the operation with the console's signature already on it, so the app adds
  // to that copy and doesn't start again.
  const message::Content signingAsk =
      must(message::NewSigningRequest()
               .Expires(networkNow() + 10min)
               .Payload(message::NewSigningIdentityDocumentOperation(application, proposed))
               .Finish(),
           "signing request");
  must(console.MessageSend(consoleGroup, signingAsk), "send signing request");
  {
    const event::Message received = appInbox_.next(ContentType::ContentTypeSigningRequest);
    const message::Content asking = received.Content();
    // A local copy, not const, because IdentitySign adds the signature to the object it is given.
    // The local proposed stays half signed; the complete operation reaches the console only
    // through the response.
    identity::Operation toSign = requestedOperation(asking);
    must(app.IdentitySign(toSign), "app signs");
    EXPECT_TRUE(toSign.SignedBy(delegate));
    // The answer is tied to the id of the request content, and names the delegate as the key that
    // signed.
    must(app.MessageSend(appGroup, signingResponse(asking.ID().value(), application, toSign, delegate)),
         "send signing response");
  }
  {
    const event::Message received = consoleInbox_.next(ContentType::ContentTypeSigningResponse);
    const auto response = must(message::DecodeSigningResponse(received.Content()), "decode signing response");
    EXPECT_EQ(response.ResponseTo(), signingAsk.ID());
    EXPECT_EQ(response.Status(), ResponseStatus::ResponseStatusOk);
    const auto payloads = must(response.Payloads(), "payloads");
    // One payload is asserted before front() is used, which would be undefined on an empty list.
    ASSERT_EQ(payloads.size(), 1u);
    const auto signedPayload = must(payloads.front().AsIdentityDocumentOperation(), "payload");
    EXPECT_TRUE(signedPayload.DocumentAddress().Matches(application));
    const identity::Operation cosigned = signedPayload.Operation();
    // Both signatures must have survived the way there and back: the console's from before sending
    // and the app's added on the other side. Execution comes only after this check.
    EXPECT_TRUE(cosigned.SignedBy(application));
    EXPECT_TRUE(cosigned.SignedBy(delegate));
    must(console.IdentityExecute(cosigned), "execute co-signed");
  }
  const identity::Document applicationDocument = must(app.IdentityResolve(application), "resolve application");
  // Seen from the app after the console's execution, the administrator's key now holds the
  // invocation role in the published document.
  EXPECT_TRUE(holds(applicationDocument.SigningKeysWithRoles(identity::RoleInvocation), delegate));

  // An SDK instance asks to be paired; the console answers with the application's identity.
  must(app.MessageSend(appGroup, pairingRequest(appAddress, identity::RoleInvocation, networkNow() + 10min)),
       "send pairing request");
  {
    const event::Message received = consoleInbox_.next(ContentType::ContentTypeAccountPairingRequest);
    const message::Content asking = received.Content();
    const auto pairing = must(message::DecodeAccountPairingRequest(asking), "decode pairing request");
    // The address is optional in the request, so its presence is asserted before it is compared.
    ASSERT_TRUE(pairing.Address().has_value());
    EXPECT_TRUE(pairing.Address()->Matches(appAddress));
    EXPECT_EQ(pairing.Roles(), identity::RoleInvocation);
    // The response answers by the id of the request content, and its document address tells the
    // app which identity it is paired with.
    must(console.MessageSend(consoleGroup, must(message::NewAccountPairingResponse()
                                                    .ResponseTo(asking.ID().value())
                                                    .Status(ResponseStatus::ResponseStatusOk)
                                                    .DocumentAddress(application)
                                                    .Operation(genesis)
                                                    .Presentation(presented)
                                                    .Finish(),
                                                "pairing response")),
         "send pairing response");
  }
  {
    const event::Message received = appInbox_.next(ContentType::ContentTypeAccountPairingResponse);
    vumo_message_content_account_pairing_response* answer = nullptr;
    // Read through the C interface. ASSERT stops here on failure, so the calls below never see an
    // answer that was not set. The decoded object belongs to the test and is destroyed once the
    // document address has been compared.
    ASSERT_EQ(vumo_message_content_as_account_pairing_response(received.Content().native(), &answer), STATUS_OK);
    EXPECT_EQ(vumo_message_content_account_pairing_response_status(answer), RESPONSE_STATUS_OK);
    const signing::PublicKey document =
        signing::newSigningPublicKey(vumo_message_content_account_pairing_response_document_address(answer));
    EXPECT_TRUE(document.Matches(application));
    vumo_message_content_account_pairing_response_destroy(answer);
  }
}

}  // namespace
}  // namespace vumo::binding
