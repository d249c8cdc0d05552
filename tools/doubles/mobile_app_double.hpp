#pragma once

// The administrator's mobile app as the console meets it: an account with an identity and
// the e-mail and liveness credentials of the devnet's development issuer, which scans login
// codes, presents its credentials when asked, introduces itself, and approves or declines
// the signing requests it receives, as set at the time each one arrives.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_double.hpp"
#include "credential/credential.hpp"
#include "message/enums.hpp"
#include "object/object.hpp"

namespace vumo::doubles {

class MobileAppDouble final : public AccountDouble {
 public:
  struct Settings {
    Endpoints devnet;
    std::string store_path;
    // The development issuer's route, "http://127.0.0.1:<object port>/development/credentials".
    std::string issuer_url;
    std::string email;
    Bytes storage_key = Bytes(32, 0x6d);
  };

  // One answer the double sent.
  struct Answer {
    binding::message::ContentType answered{};  // the kind of the message answered
    Bytes request_id;           // the content id of that message
    binding::message::ResponseStatus status = binding::message::ResponseStatus::ResponseStatusUnknown;
    std::string to;  // the address text it went to
  };

  // The account, its inbox and identity, and both credentials stored.
  static Expected<std::unique_ptr<MobileAppDouble>> Create(const Settings& settings);
  ~MobileAppDouble() override;

  // The identity's document address, and its key granted the invocation role besides the root.
  const binding::signing::PublicKey& Identity() const { return *identity_; }
  const binding::signing::PublicKey& InvocationKey() const { return *invocation_key_; }
  const binding::credential::VerifiableCredential& EmailCredential() const { return *email_; }
  const binding::credential::VerifiableCredential& LivenessCredential() const { return *liveness_; }

  // Reads a login code (the text form of an anonymous message carrying a discovery request),
  // joins the conversation it offers and answers the request with status Ok. Gives the
  // conversation's group address; the console's presentation request is answered as it comes.
  Expected<binding::signing::PublicKey> ScanLoginCode(const std::string& code);
  // Answers the discovery request of a login code with status Ok into `group`, a conversation
  // this app already has with the console, instead of joining the one the code offers: what
  // anyone who saw someone else's code can send.
  Expected<void> AnswerLoginCode(const std::string& code, const binding::signing::PublicKey& group);

  // Offers a conversation to an inbox that opens conversations with the key packages it is
  // offered (the console's sandbox inbox), and joins it once the welcome arrives. Gives the
  // conversation's group address, or an error when no welcome came within `timeout`.
  Expected<binding::signing::PublicKey> Connect(const binding::signing::PublicKey& inbox,
                                                std::chrono::milliseconds timeout);

  // Sends an introduction into `group`: the identity as document address (unless another is
  // claimed), a "CustomPresentation" with "displayName" and an "AliasesPresentation" with
  // "productionAddress" and "sandboxAddress" as "did:ixom:<address>" texts (both the identity
  // unless given). The aliases credential is issued by the identity, as a real app issues it.
  struct Introduction {
    std::string display_name = "Mobile App Double";
    std::optional<binding::signing::PublicKey> production_address;
    std::optional<binding::signing::PublicKey> sandbox_address;
    std::optional<binding::signing::PublicKey> document_address;
    // An uploaded object the introduction names as the app's image; none by default.
    const binding::object::Object* image = nullptr;
  };
  Expected<void> Introduce(const binding::signing::PublicKey& group, const Introduction& introduction);
  // For tests of the receiving side only: as Introduce, but the aliases credential names the
  // document `issuer` as its issuer while the identity's key signs it, as a forger sends it.
  Expected<void> IntroduceWithAliasesIssuedAs(const binding::signing::PublicKey& group,
                                              const Introduction& introduction,
                                              const binding::signing::PublicKey& issuer);

  // The aliases credential of the last introduction this app sent, as every console it
  // introduced itself to holds a copy of it.
  // None before the first introduction.
  std::shared_ptr<const binding::credential::VerifiableCredential> LastAliasesCredential() const;
  // For tests of the receiving side only: as Introduce, but the "AliasesPresentation" (held by
  // this app's inbox key) carries `aliases`, a credential this app was shown, instead of one of
  // its own. Given `proof_in_name_of`, the presentation also carries a copy of its holder's
  // proof whose verification method names that identity with this app's inbox key: each proof
  // verifies with the key it names, as a replayer sends it.
  Expected<void> IntroduceWithCopiedAliases(const binding::signing::PublicKey& group, const Introduction& introduction,
                                            const binding::credential::VerifiableCredential& aliases,
                                            const binding::signing::PublicKey* proof_in_name_of);

  // How signing requests arriving from now on are answered.
  void SetApproveSigning(bool approve) { approve_.store(approve); }
  // An approval from now on is signed by the invocation key over the signing bytes of another
  // document: the signer the response names is right, its signature verifies for nothing here.
  void SetSignOtherDocument(bool wrong) { sign_other_document_.store(wrong); }

  // What credential presentation requests arriving from now on are answered with: these
  // credentials (none: the stored e-mail and liveness credentials) and this status.
  void SetPresentedCredentials(std::optional<std::vector<binding::credential::VerifiableCredential>> credentials);
  void SetPresentationStatus(binding::message::ResponseStatus status) { presentation_status_.store(status); }
  // While held, credential presentation requests are kept unanswered, in arrival order, until
  // released; the release answers them on the caller's thread.
  void HoldPresentationRequests() { hold_presentations_.store(true); }
  // Waits up to `timeout` until `count` requests are held.
  bool WaitHeldPresentationRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  void ReleasePresentationRequests();
  // A credential about the inbox key, issued and signed by `issuer`, a key of this account
  // (the inbox key itself unless given).
  Expected<binding::credential::VerifiableCredential> IssueAboutInbox(
      const std::vector<std::string>& types, const binding::credential::Claims& claims,
      const binding::signing::PublicKey* issuer = nullptr);

  std::vector<Answer> Answers() const;
  // How many messages of `kind` arrived, waiting up to `timeout` until there are `count`.
  std::size_t WaitReceived(binding::message::ContentType kind, std::size_t count, std::chrono::milliseconds timeout) const;
  // The answer to the request with this content id, waiting for it up to `timeout`.
  std::optional<Answer> WaitForAnswerTo(const Bytes& request_id, std::chrono::milliseconds timeout) const;
  // The first answer to a message of `kind` that went to `to` (an address text), waiting for
  // it up to `timeout`.
  std::optional<Answer> WaitForAnswer(binding::message::ContentType kind, const std::string& to,
                                      std::chrono::milliseconds timeout) const;

 private:
  MobileAppDouble() = default;
  void onMessage(binding::event::Message message) override;
  // Joins every conversation it is welcomed into.
  void onWelcome(binding::event::Welcome welcome) override;
  void answerPresentationRequest(const binding::event::Message& message);
  Expected<void> answerDiscovery(const Bytes& id, const binding::signing::PublicKey& group);
  void answerSigningRequest(const binding::event::Message& message);
  // `copied`: an aliases credential to present instead of issuing one; `proof_in_name_of` as
  // in IntroduceWithCopiedAliases.
  Expected<void> introduce(const binding::signing::PublicKey& group, const Introduction& introduction,
                           const binding::signing::PublicKey* aliases_issuer,
                           const binding::credential::VerifiableCredential* copied = nullptr,
                           const binding::signing::PublicKey* proof_in_name_of = nullptr);
  void remember(Answer answer);

  std::optional<binding::signing::PublicKey> identity_;
  std::optional<binding::signing::PublicKey> invocation_key_;
  std::optional<binding::credential::VerifiableCredential> email_;
  std::optional<binding::credential::VerifiableCredential> liveness_;
  std::atomic<bool> approve_{true};
  std::atomic<bool> sign_other_document_{false};
  std::atomic<bool> hold_presentations_{false};
  std::vector<binding::event::Message> held_presentations_;  // guarded by state_mutex_
  std::atomic<binding::message::ResponseStatus> presentation_status_{binding::message::ResponseStatus::ResponseStatusOk};
  // guarded by state_mutex_; shared so an answer in progress keeps the list it took
  std::shared_ptr<const std::vector<binding::credential::VerifiableCredential>> presented_;
  std::vector<Answer> answers_;  // guarded by state_mutex_
  std::vector<binding::message::ContentType> received_;  // every message's kind, in arrival order; guarded by state_mutex_
  std::vector<binding::signing::PublicKey> joined_;  // groups joined on a welcome; guarded by state_mutex_
  std::shared_ptr<const binding::credential::VerifiableCredential> last_aliases_;  // guarded by state_mutex_
};

}  // namespace vumo::doubles
