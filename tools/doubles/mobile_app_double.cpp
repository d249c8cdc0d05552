/*
 * Plays the mobile app's side over its own account, with an identity on the network and two issued
 * credentials. Create() prepares all of that before it lets the worker answer. The caller then
 * drives the app's own steps, such as scanning a login code, connecting or introducing itself,
 * while presentation and signing requests are answered on the worker according to settings that
 * can change at run time. Answers, joined groups and received kinds are recorded under
 * state_mutex_, and the Wait methods watch them there; a failure in a handler goes to fail().
 */
#include "mobile_app_double.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <random>

#include <vumo.h>

#include "credential/presentation.hpp"
#include "encoding/hex.hpp"
#include "identity/operation.hpp"
#include "identity/role.hpp"
#include "issuer_client.hpp"
#include "message/discovery.hpp"
#include "message/introduction.hpp"
#include "message/signing.hpp"

namespace vumo::doubles {
namespace {

using namespace std::chrono_literals;
using binding::message::ContentType;
using binding::message::ResponseStatus;
namespace credential = binding::credential;
namespace identity = binding::identity;
namespace message = binding::message;

// The presentation types read from a credential presentation request, which the binding only
// builds.
Expected<std::vector<std::string>> requested_presentation_types(const message::Content& content) {
  vumo_message_content_credential_presentation_request* request = nullptr;
  if (auto checked = binding::check(
          vumo_message_content_as_credential_presentation_request(content.native(), &request));
      !checked) {
    return std::unexpected(describe("presentation request", checked.error()));
  }
  vumo_collection_presentation_type* types =
      vumo_message_content_credential_presentation_request_presentation_type(request);
  // The strings are copied into `read`, so the collection and the request can be destroyed before
  // it is returned.
  std::vector<std::string> read;
  for (std::size_t i = 0; types != nullptr && i < vumo_collection_presentation_type_len(types); ++i)
    read.emplace_back(vumo_collection_presentation_type_at(types, i));
  if (types != nullptr) vumo_collection_presentation_type_destroy(types);
  vumo_message_content_credential_presentation_request_destroy(request);
  // A null or an empty collection falls back to the base type, so a successful result holds at
  // least one type.
  if (read.empty()) read.emplace_back("VerifiablePresentation");
  return read;
}

// The payloads of a signing request, read through vumo.h: the binding only builds requests.
Expected<std::vector<message::SigningPayload>> requested_payloads(const message::Content& content) {
  vumo_message_content_signing_request* request = nullptr;
  if (auto checked = binding::check(vumo_message_content_as_signing_request(content.native(), &request));
      !checked) {
    return std::unexpected(describe("signing request", checked.error()));
  }
  vumo_collection_message_content_signing_payload* payloads = nullptr;
  const vumo_status status = vumo_message_content_signing_request_payloads(request, &payloads);
  // Released before the status is checked, so neither outcome needs a release of its own. The
  // payload collection is read after the request is gone and is destroyed separately.
  vumo_message_content_signing_request_destroy(request);
  if (auto checked = binding::check(status); !checked)
    return std::unexpected(describe("signing request payloads", checked.error()));
  std::vector<message::SigningPayload> read;
  for (std::size_t i = 0; i < vumo_collection_message_content_signing_payload_len(payloads); ++i)
    read.push_back(message::newSigningPayload(vumo_collection_message_content_signing_payload_at(payloads, i)));
  vumo_collection_message_content_signing_payload_destroy(payloads);
  return read;
}

// A credential about the identity, issued by it: what an introduction presents. Given an
// `issuer`, the credential names that issuer instead while still signed by the identity's key.
Expected<credential::VerifiableCredential> self_issued(binding::account::Account& account,
                                                       const binding::signing::PublicKey& identity,
                                                       const std::vector<std::string>& types,
                                                       const credential::Claims& claims,
                                                       const credential::Address* issuer = nullptr) {
  // Read once, so the validity start and the signing time come from the same moment. Starting one
  // minute earlier lets a verifier whose clock is slightly behind find the credential already
  // valid.
  const binding::TimePoint now = network_now();
  // The subject, and the issuer too unless the caller names another. `identity` signs in both
  // cases.
  const credential::Address self = credential::AddressKey(identity);
  auto made = credential::NewCredential()
                  .CredentialType(types)
                  .CredentialSubject(self)
                  .CredentialSubjectClaims(claims)
                  .Issuer(issuer != nullptr ? *issuer : self)
                  .ValidFrom(now - 1min)
                  .SignWith(identity, now)
                  .Finish();
  if (!made) return std::unexpected(describe("introduction credential", made.error()));
  auto issued = account.CredentialIssue(*made);
  if (!issued) return std::unexpected(describe("issue introduction credential", issued.error()));
  return std::move(*issued);
}

Expected<credential::VerifiablePresentation> present(binding::account::Account& account,
                                                     const std::vector<std::string>& types,
                                                     const binding::signing::PublicKey& holder,
                                                     const std::vector<const credential::VerifiableCredential*>& held) {
  auto builder = credential::NewPresentation();
  builder.PresentationType(types).Holder(credential::AddressKey(holder));
  // The credentials are borrowed: `held` has plain pointers, which the caller keeps valid for the
  // whole call. An empty list adds none.
  for (const auto* one : held) builder.CredentialAdd(*one);
  auto made = builder.Finish();
  if (!made) return std::unexpected(describe("presentation", made.error()));
  auto issued = account.PresentationIssue(*made);
  if (!issued) return std::unexpected(describe("issue presentation", issued.error()));
  return std::move(*issued);
}

// Used where an identity is written as text inside JSON: in the alias claims and in a proof's
// verification method.
std::string did_text(const binding::signing::PublicKey& address) { return "did:ixom:" + address.String(); }

// The presentation with one more proof: a copy of its first (the holder's) whose verification
// method names `identity` with `key`, the key that made the copied signature. The signature is
// over the presentation without its proofs, so the copy verifies as well as the original.
Expected<credential::VerifiablePresentation> with_proof_in_name_of(const credential::VerifiablePresentation& presented,
                                                                  const binding::signing::PublicKey& identity,
                                                                  const binding::signing::PublicKey& key) {
  // The proof is added in the JSON form: encode, append to the "proof" array, write out and decode
  // again.
  auto encoded = presented.Encode();
  if (!encoded) return std::unexpected(describe("encode presentation", encoded.error()));
  nlohmann::json json = nlohmann::json::parse(encoded->begin(), encoded->end(), nullptr, false);
  // front() needs a non-empty array, so the shape is checked first. Text that does not parse gives
  // a discarded value, which is not an object and is refused here as well.
  if (!json.is_object() || !json.contains("proof") || !json["proof"].is_array() || json["proof"].empty())
    return std::unexpected("presentation: no proof to copy");
  // A copy of its own rather than a reference, because push_back may move the array's elements.
  nlohmann::json copy = json["proof"].front();
  copy["verificationMethod"] = did_text(identity) + "#" + key.String();
  json["proof"].push_back(std::move(copy));
  const std::string text = json.dump();
  vumo_verifiable_presentation* read = nullptr;
  if (auto checked = binding::check(vumo_verifiable_presentation_decode(
          &read, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !checked) {
    return std::unexpected(describe("decode presentation", checked.error()));
  }
  return credential::newVerifiablePresentation(read);
}

// What a login code carries: the discovery request's id and the conversation it offers.
struct LoginCode {
  Bytes id;
  binding::crypto::KeyPackage offer;
};

// Decodes only and sends nothing, so one code can be read again, by ScanLoginCode() and later by
// AnswerLoginCode(). Each part that cannot be read is an error, so a returned LoginCode has both
// its id and its offer.
Expected<LoginCode> read_login_code(const std::string& code) {
  auto scanned = binding::event::AnonymousMessageDecodeFromString(code);
  if (!scanned) return std::unexpected(describe("login code", scanned.error()));
  const message::Content content = scanned->Content();
  auto request = message::DecodeDiscoveryRequest(content);
  if (!request) return std::unexpected(describe("discovery request", request.error()));
  auto offer = request->KeyPackage();
  if (!offer) return std::unexpected("discovery request: no key package");
  // The id of the content inside the anonymous message, which is what a discovery response names
  // as the request it answers.
  auto id = content.ID();
  if (!id) return std::unexpected("discovery request: no id");
  return LoginCode{std::move(*id), std::move(*offer)};
}

// The operation as if it changed `document`: its signing bytes are those of that document.
Expected<identity::Operation> read_for(const identity::Operation& operation, const binding::signing::PublicKey& document) {
  // The encoded bytes go through unchanged; only the document handed to the decoder differs.
  auto encoded = operation.Encode();
  if (!encoded) return std::unexpected(describe("encode operation", encoded.error()));
  vumo_identity_operation* read = nullptr;
  if (auto checked = binding::check(
          vumo_identity_operation_decode(document.native(), encoded->data(), encoded->size(), &read));
      !checked) {
    return std::unexpected(describe("decode operation", checked.error()));
  }
  return identity::newOperation(read);
}

}  // namespace

// The order matters. The handlers dereference identity_, invocation_key_, email_ and liveness_
// without checking them, so startAnswering() comes after all four are set; requests that arrive
// earlier wait in the queue. A failure on the way destroys the half-built app, whose destructor
// closes the account.
Expected<std::unique_ptr<MobileAppDouble>> MobileAppDouble::Create(const Settings& settings) {
  std::unique_ptr<MobileAppDouble> app(new MobileAppDouble());
  if (auto opened = app->open(settings.devnet, settings.store_path, settings.storage_key); !opened)
    return std::unexpected(opened.error());
  binding::account::Account& account = app->account();

  // The console takes the first key of the document with the invocation role, and the inbox
  // key, which the app answers and presents from, is a key of the identity it claims.
  auto root = account.KeychainSigningCreate();
  if (!root) return std::unexpected(describe("identity key", root.error()));
  auto invocation = account.KeychainSigningCreate();
  if (!invocation) return std::unexpected(describe("invocation key", invocation.error()));
  // The first operation of the new identity, at sequence 0. Each of the three keys it grants, the
  // root, the invocation key and the inbox key, also signs it.
  auto genesis = identity::NewOperation()
                     .Identifier(*root)
                     .Sequence(0)
                     .Timestamp(network_now() - 1min)
                     .GrantEmbedded(&*root, identity::RoleVerification | identity::RoleInvocation)
                     .GrantEmbedded(&*invocation, identity::RoleInvocation)
                     .GrantEmbedded(&app->InboxAddress(), identity::RoleAuthentication)
                     .SignWith(*root)
                     .SignWith(*invocation)
                     .SignWith(app->InboxAddress())
                     .Finish();
  if (!genesis) return std::unexpected(describe("identity operation", genesis.error()));
  if (auto executed = account.IdentityExecute(*genesis); !executed)
    return std::unexpected(describe("identity", executed.error()));
  // Kept only after the operation was executed; the genesis builder above still needed both keys.
  app->identity_.emplace(std::move(*root));
  app->invocation_key_.emplace(std::move(*invocation));

  // The credentials are about the inbox key: the address the console sees the app answer from.
  auto email = request_development_credential(settings.issuer_url, "email", app->InboxAddress(),
                                              nlohmann::json{{"emailAddress", settings.email}}.dump());
  if (!email) return std::unexpected("e-mail credential: " + email.error());
  // No image is hashed: the 32 bytes are drawn at random, so each app has its own value. A draw is
  // wider than a byte and the cast keeps its low eight bits, so 0x1234 gives 0x34.
  std::array<std::uint8_t, 32> image_hash{};
  std::random_device random;
  for (auto& byte : image_hash) byte = static_cast<std::uint8_t>(random());
  auto liveness =
      request_development_credential(settings.issuer_url, "liveness", app->InboxAddress(),
                                     nlohmann::json{{"sourceImageHash", core::encoding::hex_encode(image_hash)}}.dump());
  if (!liveness) return std::unexpected("liveness credential: " + liveness.error());
  // The loop points at the two local results, so they are moved into the app only after it.
  for (const auto* held : {&*email, &*liveness}) {
    if (auto stored = account.CredentialStore(*held); !stored)
      return std::unexpected(describe("store credential", stored.error()));
  }
  app->email_.emplace(std::move(*email));
  app->liveness_.emplace(std::move(*liveness));
  app->startAnswering();
  return app;
}

MobileAppDouble::~MobileAppDouble() { close(); }

// Opens a new group from the code's offer and answers the discovery request inside it. The group
// is returned only if both steps succeed.
Expected<binding::signing::PublicKey> MobileAppDouble::ScanLoginCode(const std::string& code) {
  auto request = read_login_code(code);
  if (!request) return std::unexpected(request.error());
  auto group = account().ConnectionEstablish(InboxAddress(), request->offer);
  if (!group) return std::unexpected(describe("establish", group.error()));
  if (auto answered = answerDiscovery(request->id, *group); !answered) return std::unexpected(answered.error());
  return std::move(*group);
}

// Answers the code in a group that already exists: the offer in the code is not used and no
// connection is made.
Expected<void> MobileAppDouble::AnswerLoginCode(const std::string& code, const binding::signing::PublicKey& group) {
  auto request = read_login_code(code);
  if (!request) return std::unexpected(request.error());
  return answerDiscovery(request->id, group);
}

Expected<void> MobileAppDouble::answerDiscovery(const Bytes& id, const binding::signing::PublicKey& group) {
  auto response = message::NewDiscoveryResponse().ResponseTo(id).Status(ResponseStatus::ResponseStatusOk).Finish();
  if (!response) return std::unexpected(describe("discovery response", response.error()));
  if (auto sent = account().MessageSend(group, *response); !sent)
    return std::unexpected(describe("send discovery response", sent.error()));
  // Reached only after a successful send, so a recorded answer is one that was handed over for
  // sending. The group is kept as text, the form WaitForAnswer() compares.
  remember({ContentType::ContentTypeDiscoveryRequest, id, ResponseStatus::ResponseStatusOk, group.String()});
  return {};
}

Expected<binding::signing::PublicKey> MobileAppDouble::Connect(const binding::signing::PublicKey& inbox,
                                                               std::chrono::milliseconds timeout) {
  // The number of groups joined so far is also the index of the next one: with two joined, the
  // call waits for a third and takes joined_[2]. It is read before negotiating because the welcome
  // may arrive while that call is still running.
  std::size_t before = 0;
  record([&] { before = joined_.size(); });
  if (auto offered = account().ConnectionNegotiate(InboxAddress(), inbox, network_now() + std::chrono::hours(1));
      !offered) {
    return std::unexpected(describe("negotiate", offered.error()));
  }
  std::optional<binding::signing::PublicKey> group;
  // Whichever group is joined first after that count was taken is the result, so two overlapping
  // calls could pick the same one. On a timeout `group` stays empty and the call fails.
  waitFor(
      [&] {
        if (joined_.size() <= before) return false;
        // The key is rebuilt from its text, which leaves the entry in joined_ as it is.
        group.emplace(*binding::signing::FromAddress(joined_[before].String()));
        return true;
      },
      timeout);
  if (!group) return std::unexpected("connect: no welcome in time");
  return std::move(*group);
}

void MobileAppDouble::onWelcome(binding::event::Welcome welcome) {
  // The account is called without state_mutex_ held; only the result is recorded, and that wakes a
  // waiting Connect().
  auto group = account().ConnectionAccept(InboxAddress(), welcome.CryptoWelcome());
  if (!group) return fail(describe("accept welcome", group.error()));
  record([&] { joined_.push_back(std::move(*group)); });
}

Expected<void> MobileAppDouble::Introduce(const binding::signing::PublicKey& group, const Introduction& introduction) {
  return introduce(group, introduction, nullptr);
}

// The aliases credential names `issuer` as its issuer; the rest of the introduction is the same as
// in Introduce().
Expected<void> MobileAppDouble::IntroduceWithAliasesIssuedAs(const binding::signing::PublicKey& group,
                                                             const Introduction& introduction,
                                                             const binding::signing::PublicKey& issuer) {
  return introduce(group, introduction, &issuer);
}

// Null until an introduction has issued an aliases credential of its own. The caller shares
// ownership, so the credential stays valid after a later introduction replaces it here.
std::shared_ptr<const credential::VerifiableCredential> MobileAppDouble::LastAliasesCredential() const {
  std::lock_guard lock(state_mutex_);
  return last_aliases_;
}

// Presents an aliases credential supplied by the caller instead of issuing one. With
// `proof_in_name_of` set, the aliases presentation also gets a second proof that names that
// identity.
Expected<void> MobileAppDouble::IntroduceWithCopiedAliases(const binding::signing::PublicKey& group,
                                                           const Introduction& introduction,
                                                           const credential::VerifiableCredential& aliases,
                                                           const binding::signing::PublicKey* proof_in_name_of) {
  return introduce(group, introduction, nullptr, &aliases, proof_in_name_of);
}

// The common path of the three public calls; with the last three arguments null it builds a plain
// introduction. It makes a name credential and an aliases credential, wraps each in its own
// presentation and sends both in one message. `aliases_issuer` matters only when `copied` is null.
Expected<void> MobileAppDouble::introduce(const binding::signing::PublicKey& group, const Introduction& introduction,
                                          const binding::signing::PublicKey* aliases_issuer,
                                          const credential::VerifiableCredential* copied,
                                          const binding::signing::PublicKey* proof_in_name_of) {
  binding::account::Account& account = this->account();
  // Both addresses fall back to the identity itself. They are references into the arguments or to
  // identity_, which outlive this call.
  const binding::signing::PublicKey& production =
      introduction.production_address ? *introduction.production_address : *identity_;
  const binding::signing::PublicKey& sandbox = introduction.sandbox_address ? *introduction.sandbox_address : *identity_;
  auto named = self_issued(account, *identity_, {"VerifiableCredential", "CustomCredential"},
                           {{"displayName", introduction.display_name}});
  if (!named) return std::unexpected(named.error());
  // Declared at this level because self_issued() receives a pointer to it below.
  std::optional<credential::Address> forged_issuer;
  if (aliases_issuer != nullptr)
    forged_issuer.emplace(credential::newAddress(vumo_credential_address_ixom(aliases_issuer->native())));
  // Set exactly when `copied` is null, so the `aliases` reference further down has one of the two
  // to bind to.
  std::shared_ptr<const credential::VerifiableCredential> own;
  if (copied == nullptr) {
    auto issued = self_issued(account, *identity_, {"VerifiableCredential", "AliasesCredential"},
                              {{"productionAddress", did_text(production)}, {"sandboxAddress", did_text(sandbox)}},
                              forged_issuer ? &*forged_issuer : nullptr);
    if (!issued) return std::unexpected(issued.error());
    own = std::make_shared<const credential::VerifiableCredential>(std::move(*issued));
  }
  const credential::VerifiableCredential& aliases = copied != nullptr ? *copied : *own;
  // The inbox key is the holder of both presentations, while the credential inside is about the
  // identity.
  auto custom = present(account, {"VerifiablePresentation", "CustomPresentation"}, InboxAddress(), {&*named});
  if (!custom) return std::unexpected(custom.error());
  auto aliased = present(account, {"VerifiablePresentation", "AliasesPresentation"}, InboxAddress(), {&aliases});
  if (!aliased) return std::unexpected(aliased.error());
  // Applied to the finished presentation, since it needs an existing proof to copy. The inbox key
  // is passed as the signing key because, as the holder, it made that proof.
  if (proof_in_name_of != nullptr) {
    auto copiedProof = with_proof_in_name_of(*aliased, *proof_in_name_of, InboxAddress());
    if (!copiedProof) return std::unexpected(copiedProof.error());
    aliased = std::move(*copiedProof);
  }
  // Recorded before the message is built and sent, so the credential can be read even if one of
  // those steps fails. Copied aliases leave the previous value in place.
  if (own) record([&] { last_aliases_ = own; });
  auto builder = message::NewIntroduction();
  // The address announced here can differ from the identity that issued the credentials, if the
  // introduction names one.
  builder.DocumentAddress(introduction.document_address ? *introduction.document_address : *identity_)
      .Presentation(*custom)
      .Presentation(*aliased);
  if (introduction.image != nullptr) builder.Asset(*introduction.image);
  auto content = builder.Finish();
  if (!content) return std::unexpected(describe("introduction", content.error()));
  if (auto sent = account.MessageSend(group, *content); !sent)
    return std::unexpected(describe("send introduction", sent.error()));
  return {};
}

void MobileAppDouble::onMessage(binding::event::Message message) {
  const ContentType kind = binding::event::ContentTypeOf(message);
  // Noted before anything is answered, so WaitReceived() also counts messages that are held,
  // ignored or fail to be answered.
  record([&] { received_.push_back(kind); });
  switch (kind) {
    case ContentType::ContentTypeCredentialPresentationRequest:
      // Held requests are kept whole and in arrival order; nothing is sent for them until
      // ReleasePresentationRequests().
      if (hold_presentations_.load()) {
        record([&] { held_presentations_.push_back(std::move(message)); });
        break;
      }
      answerPresentationRequest(message);
      break;
    case ContentType::ContentTypeSigningRequest:
      answerSigningRequest(message);
      break;
    default:
      break;
  }
}

// Runs on the worker, or on the caller's thread for requests that were held. Either way an error
// is recorded through fail() and no answer is remembered.
void MobileAppDouble::answerPresentationRequest(const binding::event::Message& received) {
  const message::Content content = received.Content();
  const auto id = content.ID();
  if (!id) return fail("presentation request: no id");
  auto types = requested_presentation_types(content);
  if (!types) return fail(types.error());
  // The shared pointer is taken under the lock and used outside it. SetPresentedCredentials()
  // swaps the pointer and never edits a list, so this one stays alive and unchanged while the
  // presentation is built.
  std::shared_ptr<const std::vector<credential::VerifiableCredential>> chosen;
  record([&] { chosen = presented_; });
  std::vector<const credential::VerifiableCredential*> held;
  // Null means that no list was set, and the e-mail and liveness credentials are presented. An
  // empty list counts as set and gives a presentation without credentials.
  if (chosen) {
    for (const auto& one : *chosen) held.push_back(&one);
  } else {
    held = {&*email_, &*liveness_};
  }
  auto presented = present(account(), *types, InboxAddress(), held);
  if (!presented) return fail(presented.error());
  // Loaded once, so the status sent and the one remembered agree even if the setting changes in
  // between. The presentation is attached whatever the status is.
  const ResponseStatus answered = presentation_status_.load();

  auto* builder = vumo_message_content_credential_presentation_response_builder_init();
  vumo_message_content_credential_presentation_response_builder_response_to(builder, id->data());
  vumo_message_content_credential_presentation_response_builder_status(
      builder, static_cast<vumo_message_response_status>(answered));
  vumo_message_content_credential_presentation_response_builder_verifiable_presentation(builder,
                                                                                        presented->native());
  vumo_message_content* made = nullptr;
  const vumo_status status = vumo_message_content_credential_presentation_response_builder_finish(builder, &made);
  // The builder is released before the status is checked, so a failed finish needs no cleanup of
  // its own.
  vumo_message_content_credential_presentation_response_builder_destroy(builder);
  if (auto checked = binding::check(status); !checked)
    return fail(describe("presentation response", checked.error()));
  const binding::signing::PublicKey to = reply_address(received, InboxAddress());
  if (auto sent = account().MessageSend(to, message::newContent(made)); !sent)
    return fail(describe("send presentation response", sent.error()));
  remember({ContentType::ContentTypeCredentialPresentationRequest, *id, answered, to.String()});
}

// True once at least `count` requests are held at the same time, false on a timeout. Requests
// already released no longer count.
bool MobileAppDouble::WaitHeldPresentationRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitFor([&] { return held_presentations_.size() >= count; }, timeout);
}

void MobileAppDouble::ReleasePresentationRequests() {
  hold_presentations_.store(false);
  std::vector<binding::event::Message> held;
  // The list is emptied under the lock but answered outside it: answering calls record(), and
  // locking the same std::mutex twice on one thread would be undefined.
  record([&] { held.swap(held_presentations_); });
  for (const binding::event::Message& message : held) answerPresentationRequest(message);
}

// No value goes back to the default pair of credentials. The new list is built first, so the lock
// covers only the pointer's exchange; an answer already under way keeps the list it took.
void MobileAppDouble::SetPresentedCredentials(std::optional<std::vector<credential::VerifiableCredential>> credentials) {
  std::shared_ptr<const std::vector<credential::VerifiableCredential>> list;
  if (credentials) list = std::make_shared<const std::vector<credential::VerifiableCredential>>(std::move(*credentials));
  record([&] { presented_ = std::move(list); });
}

Expected<credential::VerifiableCredential> MobileAppDouble::IssueAboutInbox(
    const std::vector<std::string>& types, const credential::Claims& claims,
    const binding::signing::PublicKey* issuer) {
  const binding::TimePoint now = network_now();
  const credential::Address subject = credential::AddressKey(InboxAddress());
  // The issuer named and the key that signs are the same here, the inbox key by default. That
  // differs from self_issued(), where a named issuer does not sign.
  const binding::signing::PublicKey& signer = issuer != nullptr ? *issuer : InboxAddress();
  auto made = credential::NewCredential()
                  .CredentialType(types)
                  .CredentialSubject(subject)
                  .CredentialSubjectClaims(claims)
                  .Issuer(credential::AddressKey(signer))
                  .ValidFrom(now - 1min)
                  .SignWith(signer, now)
                  .Finish();
  if (!made) return std::unexpected(describe("credential", made.error()));
  auto issued = account().CredentialIssue(*made);
  if (!issued) return std::unexpected(describe("issue credential", issued.error()));
  return std::move(*issued);
}

void MobileAppDouble::answerSigningRequest(const binding::event::Message& received) {
  const message::Content content = received.Content();
  const auto id = content.ID();
  if (!id) return fail("signing request: no id");
  auto payloads = requested_payloads(content);
  if (!payloads) return fail(payloads.error());

  // A response always carries the payloads; a declined one carries them as they came, with
  // no signature of this app's and no signer named.
  ResponseStatus answered = approve_.load() ? ResponseStatus::ResponseStatusOk : ResponseStatus::ResponseStatusForbidden;
  std::vector<message::SigningPayload> answers;
  for (const message::SigningPayload& payload : *payloads) {
    auto asked = payload.AsIdentityDocumentOperation();
    // Payloads of another kind are left out of the answer.
    if (!asked) continue;
    binding::identity::Operation operation = asked->Operation();
    // This branch skips IdentitySign(), so the app adds no signature to the operation itself.
    if (answered == ResponseStatus::ResponseStatusOk && sign_other_document_.load()) {
      // The response's builder signs with the invocation key over what this operation says
      // its document is; the payload still names the document asked about.
      auto misread = read_for(operation, *identity_);
      if (!misread) return fail(misread.error());
      answers.push_back(message::NewSigningIdentityDocumentOperation(asked->DocumentAddress(), *misread));
      continue;
    }
    if (answered == ResponseStatus::ResponseStatusOk) {
      if (auto signed_ = account().IdentitySign(operation); !signed_) {
        fail(describe("sign identity operation", signed_.error()));
        // From here on neither signing branch applies to the payloads that remain, because both
        // ask for Ok.
        answered = ResponseStatus::ResponseStatusNotAcceptable;
        // Taken from the request again, so that nothing the failed signing may have changed is
        // carried along.
        operation = asked->Operation();
      }
    }
    answers.push_back(message::NewSigningIdentityDocumentOperation(asked->DocumentAddress(), operation));
  }
  if (answered == ResponseStatus::ResponseStatusNotAcceptable) {
    // What was signed before the failure is not sent.
    answers.clear();
    // With three payloads and a failure on the second, the first has already been signed; all
    // three are therefore built again from the request.
    for (const message::SigningPayload& payload : *payloads)
      if (auto asked = payload.AsIdentityDocumentOperation())
        answers.push_back(message::NewSigningIdentityDocumentOperation(asked->DocumentAddress(), asked->Operation()));
  }

  auto* builder = vumo_message_content_signing_response_builder_init();
  vumo_message_content_signing_response_builder_response_to(builder, id->data());
  // Stays empty unless the answer is Ok. The one collection is passed with each payload, so it is
  // destroyed only after the loop.
  auto* signers = vumo_collection_signing_public_key_init();
  if (answered == ResponseStatus::ResponseStatusOk)
    vumo_collection_signing_public_key_append(signers, invocation_key_->native());
  for (const message::SigningPayload& answer : answers)
    vumo_message_content_signing_response_builder_payload(builder, answer.native(), signers);
  vumo_collection_signing_public_key_destroy(signers);
  vumo_message_content_signing_response_builder_status(builder, static_cast<vumo_message_response_status>(answered));
  // Only two other statuses can occur here: Forbidden when approval is off, and NotAcceptable when
  // a signature failed.
  if (answered != ResponseStatus::ResponseStatusOk)
    vumo_message_content_signing_response_builder_error_message(
        builder, answered == ResponseStatus::ResponseStatusForbidden ? "declined" : "could not sign");
  vumo_message_content* made = nullptr;
  const vumo_status status = vumo_message_content_signing_response_builder_finish(builder, &made);
  vumo_message_content_signing_response_builder_destroy(builder);
  if (auto checked = binding::check(status); !checked)
    return fail(describe("signing response", checked.error()));
  const binding::signing::PublicKey to = reply_address(received, InboxAddress());
  if (auto sent = account().MessageSend(to, message::newContent(made)); !sent)
    return fail(describe("send signing response", sent.error()));
  // Remembers the final status, so a request that was approved but could not be signed shows up as
  // NotAcceptable.
  remember({ContentType::ContentTypeSigningRequest, *id, answered, to.String()});
}

void MobileAppDouble::remember(Answer answer) {
  record([&] { answers_.push_back(std::move(answer)); });
}

// A copy taken under the lock; answers recorded later do not appear in it.
std::vector<MobileAppDouble::Answer> MobileAppDouble::Answers() const {
  std::lock_guard lock(state_mutex_);
  return answers_;
}

// Returns the number seen at the last check, on a timeout as well: a caller that waits for three
// and gets two learns that there were two. The result can also be larger than `count`.
std::size_t MobileAppDouble::WaitReceived(ContentType kind, std::size_t count, std::chrono::milliseconds timeout) const {
  std::size_t seen = 0;
  waitFor(
      [&] {
        seen = static_cast<std::size_t>(std::ranges::count(received_, kind));
        return seen >= count;
      },
      timeout);
  return seen;
}

std::optional<MobileAppDouble::Answer> MobileAppDouble::WaitForAnswerTo(const Bytes& request_id,
                                                                        std::chrono::milliseconds timeout) const {
  std::optional<Answer> found;
  waitFor(
      [&] {
        // There is no early exit, so if a request was answered more than once, the latest answer
        // recorded is the one returned.
        for (const Answer& answer : answers_)
          if (answer.request_id == request_id) found = answer;
        return found.has_value();
      },
      timeout);
  return found;
}

// Finds an answer by the kind of request and the text of the address it went to, for callers that
// do not know the request's id.
std::optional<MobileAppDouble::Answer> MobileAppDouble::WaitForAnswer(ContentType kind, const std::string& to,
                                                                      std::chrono::milliseconds timeout) const {
  std::optional<Answer> found;
  waitFor(
      [&] {
        for (const Answer& answer : answers_) {
          if (answer.answered != kind || answer.to != to) continue;
          found = answer;
          // Stops at the first match, so the oldest fitting answer is returned, even one recorded
          // before this call. WaitForAnswerTo() returns the latest instead.
          return true;
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace vumo::doubles
