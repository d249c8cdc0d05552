// Introductions both ways: the console introduces itself with credentials it issues about its
// own inboxes, and the people's apps that introduce themselves become inbox address records.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/vumo/client.hpp"
#include "internal/vumo/dispatch.hpp"
#include "internal/vumo/introduction_bounds.hpp"
#include "message/introduction.hpp"

namespace zub::vumo {

namespace {

// The specific type stands second in each of these lists, the same position processIntroduction
// reads in a peer's presentations. Neither presentation type here is one of the two it acts on, so
// it passes over presentations of these types.
const std::vector<std::string> kAdminCredentialType{"VerifiableCredential", "VumoAdminApplicationCredential"};
const std::vector<std::string> kAdminPresentationType{"VerifiablePresentation", "VumoAdminApplicationPresentation"};
const std::vector<std::string> kApplicationCredentialType{"VerifiableCredential", "ApplicationCredential"};
const std::vector<std::string> kApplicationPresentationType{"VerifiablePresentation", "ApplicationPresentation"};

// Wraps one issued credential for one holder. The result is only built here: the callers still
// pass it to PresentationIssue before they store or send it. The holder is a parameter apart from
// the credential, so sendAdminApplicationCredential can present the same credential once for each
// of its two inboxes.
bnd::Result<bnd::credential::Presentation> presentationOf(const std::vector<std::string>& type,
                                                          const Address& holder,
                                                          const bnd::credential::VerifiableCredential& issued) {
  return bnd::credential::NewPresentation()
      .PresentationType(type)
      .CredentialAdd(issued)
      .Holder(bnd::credential::AddressKey(holder))
      .Finish();
}

// Joins the types for the log with single spaces inside brackets: two types "A" and "B" give "[A
// B]", and an empty list gives "[]".
std::string typeList(const std::vector<std::string>& types) {
  std::string joined = "[";
  for (std::size_t i = 0; i < types.size(); ++i) joined += (i ? " " : "") + types[i];
  return joined + "]";
}

// A presentation speaks for the message's sender only when it is intact and held by the very
// key the network delivered the message from; otherwise anyone could pass on a presentation
// they were once shown.
bool heldBySender(const bnd::credential::VerifiablePresentation& presentation, const bnd::event::Message& message,
                  std::string& why) {
  // The presentation is validated before its holder is read, so the holder compared below comes
  // from an intact presentation. `why` is written only on the paths that return false.
  if (auto valid = presentation.Validate(); !valid) {
    why = valid.error().Message();
    return false;
  }
  const auto holder = presentation.Holder();
  if (!holder) {
    why = "presentation has no holder";
    return false;
  }
  const auto key = holder->SigningKey();
  // A holder without a signing key is refused like one whose key differs, since there is nothing
  // to compare with the sender.
  if (!key || !key->Matches(message.FromAddress())) {
    why = "presentation holder is not the sender";
    return false;
  }
  return true;
}

// Returns a copy, so the caller may move it out or keep it after the claims are gone. A claim of
// another JSON type counts as absent, which avoids the exception get<std::string>() would throw on
// it.
std::optional<std::string> textClaim(const bnd::credential::Claims& claims, const char* name) {
  const auto at = claims.find(name);
  if (at == claims.end() || !at->second.is_string()) return std::nullopt;
  return at->second.get<std::string>();
}

// A clock set in the configuration replaces the system clock, so the key checks and the credential
// dates follow the same source of time.
bnd::TimePoint nowOf(const Config& config) { return config.Clock ? config.Clock() : std::chrono::system_clock::now(); }

// Why an aliases credential does not speak for the production identity it names; none when it
// does. Anyone can write any identity into the claims, and a sandbox alias decides where the
// administrator's sandbox signing requests go, so the credential has to come from that
// identity itself: issued in its name, with an intact proof made by a key its document holds
// now.
std::optional<std::string> aliasesRefused(const bnd::credential::VerifiableCredential& credential,
                                          const std::string& productionAddress, const Config& config) {
  // The checks run from the claim to the credential and then to the network: the identity is
  // resolved only after the issuer, the proof and the signing key have passed. Each later step
  // relies on the earlier ones, as `production` and `key` are dereferenced below.
  const auto production = bnd::signing::FromAddress(productionAddress);
  if (!production) return "the production address is not an identity address";
  const auto issuer = credential.Issuer();
  if (!issuer || !issuer->GetAddress().Matches(*production)) return "not issued by the production identity";
  if (!credential.Validate()) return "the credential's proof does not verify";
  const auto signer = credential.Signer();
  // The signer may be missing, and a signer may have no signing key; both end as an empty `key`
  // and are refused by the next line.
  const auto key = signer ? signer->SigningKey() : std::nullopt;
  if (!key) return "the credential's proof names no signing key";
  if (!config.ProductionAccount) return "no production account to resolve the production identity";
  // The aliases arrive in a sandbox introduction but name a production identity, so it is resolved
  // through the production account and not through the account that received the message.
  const auto holds = IdentityHoldsKey(*config.ProductionAccount, *production, *key, nowOf(config));
  if (!holds) return "the production identity cannot be resolved";
  if (!*holds) return "signed by a key the production identity does not hold";
  return std::nullopt;
}

// Why the sender does not speak for the sandbox identity the aliases name; none when that
// identity's document, resolved on the sandbox network, holds the sender's key now.
std::optional<std::string> sandboxSenderRefused(Account& sandboxAccount, const std::string& sandboxAddress,
                                                const Address& sender, const Config& config) {
  const auto sandbox = bnd::signing::FromAddress(sandboxAddress);
  if (!sandbox) return "the sandbox address is not an identity address";
  // The sender's own key is what is looked up here, whereas aliasesRefused looks up the key that
  // signed the credential. Both have to hold before a sandbox alias is applied.
  const auto holds = IdentityHoldsKey(sandboxAccount, *sandbox, sender, nowOf(config));
  if (!holds) return "the sandbox identity cannot be resolved";
  if (!*holds) return "the sandbox identity does not hold the sender's key";
  return std::nullopt;
}

}  // namespace

// Has three outcomes that callers must keep apart: an error when the document cannot be resolved,
// false when it resolves but does not hold `key` at the time `at`, and true when it does. The
// result itself tests true in the last two cases, so a caller that checks only the result would
// take a key that is not held for one that is; hence the second test with `*` at each call.
Result<bool> IdentityHoldsKey(Account& account, const Address& document, const Address& key, bnd::TimePoint at) {
  auto resolved = account.IdentityResolve(document);
  if (!resolved) return std::unexpected(FromBinding(resolved.error()));
  return resolved->ValidAt(&key, at);
}

// Turns a received introduction into a change of the inbox address records. The order matters:
// bounds, holder, aliases and key possession are checked first, then the image is fetched, then
// the tokens are stored, and the record is written last. A refusal in the checks logs one line and
// returns, so by then nothing has been downloaded or stored. A production introduction creates a
// record, while a sandbox one only adds the sandbox addresses to a record found by its production
// address.
void processIntroduction(Account& account, const bnd::event::Message& message, const std::string& environment,
                         const Config& config) {
  const StderrLogger& log = Stderr();
  const std::string sender = message.FromAddress().String();
  const std::string groupAddress = message.ToAddress().String();
  const bool sandbox = IsSandbox(environment);
  log.Info("received introduction", {{"from", sender}, {"to", groupAddress}});
  const auto introduction = bnd::message::DecodeIntroduction(message.Content());
  if (!introduction) return log.Warn("failed to decode introduction", {{"error", introduction.error().Message()}});
  // This must come before the loop below, which copies the claims, and before the name is logged
  // and stored: processIntroduction does not test the name again.
  if (const auto over = IntroductionFieldOverBound(*introduction)) return WarnIntroductionOverBound(sender, *over);

  // These collect across all presentations, and a later credential overwrites an earlier one: two
  // custom credentials with the names "Ann" and then "Bob" leave "Bob".
  std::string developerName, productionAddress, sandboxAddress;
  const auto presentations = introduction->Presentations();
  if (!presentations) return log.Warn("failed to decode introduction", {{"error", "unreadable presentation"}});
  for (const auto& presentation : *presentations) {
    const auto types = presentation.PresentationType();
    log.Debug("presentation type:", {{"type", typeList(types)}});
    // Guards types[1] below. A presentation with fewer than two types is passed over and does not
    // end the introduction.
    if (types.size() < 2) continue;
    const bool custom = types[1] == "CustomPresentation";
    const bool aliases = types[1] == "AliasesPresentation";
    if (!custom && !aliases) continue;
    // Unlike an unknown type, a presentation that fails here ends the whole introduction, even if
    // an earlier one was accepted. The values collected so far are local and are dropped with it.
    if (std::string why; !heldBySender(presentation, message, why)) {
      return log.Warn("rejected introduction presentation", {{"error", why}});
    }
    for (const auto& credential : presentation.Credentials()) {
      const auto subject = credential.CredentialSubject();
      log.Info("credential subject", {{"subject", subject ? subject->String() : std::string()}});
      const auto claims = credential.CredentialSubjectClaims();
      if (!claims) return log.Warn("failed to get credential subject claims", {{"error", claims.error().Message()}});
      if (custom) {
        // A credential without a text name leaves the name as it was.
        if (auto name = textClaim(*claims, "displayName")) developerName = std::move(*name);
        continue;
      }
      // A missing alias is handed on as an empty string, so getDevAddress decides about it in the
      // same way as about a badly formed one. This also runs for production introductions: an
      // alias it rejects ends them too, although their record does not use the aliases.
      const auto production = getDevAddress(textClaim(*claims, "productionAddress").value_or(""));
      if (!production) return log.Warn("failed to get production address", {{"error", production.error().text()}});
      productionAddress = *production;
      const auto sandboxAlias = getDevAddress(textClaim(*claims, "sandboxAddress").value_or(""));
      if (!sandboxAlias) return log.Warn("failed to get sandbox address", {{"error", sandboxAlias.error().text()}});
      // Both addresses are set in the same pass, with a return in between if the second fails.
      // After the loop a filled productionAddress therefore means that sandboxAddress comes from
      // the same credential, which the code below relies on when it tests only the production one.
      sandboxAddress = *sandboxAlias;
      // Only the sandbox introduction acts on the aliases.
      if (!sandbox) continue;
      // Runs for every aliases credential and not once after the loop, because the last one wins
      // and an unproven one must not replace a proven one.
      if (const auto refused = aliasesRefused(credential, productionAddress, config)) {
        return log.Warn("sandbox introduction not applied: its aliases are not proven by the production identity",
                        {{"from", sender}, {"reason", *refused}});
      }
    }
  }

  // A production introduction becomes the record through which the console reaches the
  // identity it names, so the sender must show it is that identity's: its key is one of them.
  std::optional<Address> document;
  // `document` is filled only in this branch. It is dereferenced again when the production record
  // is built, which the sandbox path never reaches because it returns first.
  if (!sandbox) {
    document = introduction->DocumentAddress();
    if (!document) return log.Warn("introduction carries no document address, skipping inbox address");
    const auto holds = IdentityHoldsKey(account, *document, message.FromAddress(), nowOf(config));
    if (!holds) {
      return log.Warn("production introduction not stored: its identity cannot be resolved",
                      {{"from", sender}, {"error", holds.error().text()}});
    }
    if (!*holds) {
      return log.Warn("production introduction not stored: its identity does not hold the sender's key",
                      {{"from", sender}});
    }
  }

  // The aliases only say which sandbox identity the person has; the conversation this message
  // came by becomes where that identity's sandbox signing requests go, so the sender has to be
  // that identity now: a credential is shown to every console and anyone can pass it on.
  if (sandbox && !productionAddress.empty()) {
    // Without aliases there is no identity to prove, so this is skipped; such a sandbox
    // introduction still has its tokens stored and then ends without touching a record.
    if (const auto refused = sandboxSenderRefused(account, sandboxAddress, message.FromAddress(), config)) {
      return log.Warn("sandbox introduction not applied: the sender is not its sandbox identity",
                      {{"from", sender}, {"reason", *refused}});
    }
  }

  // Stays empty when the introduction carries no asset, and the record is then created without an
  // image. Only the first asset is used. The download comes after the identity checks, so a sender
  // refused there causes no fetch.
  std::string image;
  if (auto assets = introduction->Assets(); !assets.empty()) {
    // The bound is the download's own: a peer's object larger than a logo is never fetched
    // past it, so no peer can make the console take in more than that.
    if (auto downloaded = account.ObjectDownload(assets.front(), kMaxIntroductionImageBytes); !downloaded) {
      // A refusal for size is reported as a field over its bound, with the same line as a long
      // name, and not as a failed download.
      if (downloaded.error().IsStatus() && downloaded.error().Status() == STATUS_HTTP_STATUS_PAYLOAD_TOO_LARGE) {
        return WarnIntroductionOverBound(sender, "image");
      }
      return log.Warn("failed to download object", {{"error", downloaded.error().Message()}});
    }
    // The download puts the bytes into the asset itself, so they are read from the same element
    // that was passed to ObjectDownload.
    const bnd::Bytes data = assets.front().Data();
    // Measures the bytes that really arrived: 102,400 pass and 102,401 are refused. The limit is
    // on the raw image; as base64 the largest one grows by a third, to roughly 136,500 characters
    // in the record.
    if (data.size() > kMaxIntroductionImageBytes) return WarnIntroductionOverBound(sender, "image");
    image = "data:image/jpeg;base64," +
            encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                   encoding::Base64::Standard);
  }
  log.Info("developer name", {{"name", developerName}});

  // Tokens that cannot be read end the introduction before any record is written. A token that
  // reads well but cannot be stored is only logged, and the loop goes on, so one failure costs
  // neither the other tokens nor the record.
  const auto tokens = introduction->Tokens();
  if (!tokens) return log.Warn("failed to retrieving introduction tokens", {{"error", tokens.error().Message()}});
  for (const auto& token : *tokens) {
    if (auto stored = account.TokenStore(message.FromAddress(), message.ToAddress(), message.ToAddress(), token);
        !stored) {
      log.Warn("failed to store notification token", {{"error", stored.error().Message()}});
    }
  }

  // Tested only now because the tokens go to the account and not to the repository: they are kept
  // even when there is no repository for the record.
  if (!config.InboxAddressRepo) return log.Warn("no inbox address repository, dropping introduction");
  if (sandbox) {
    log.Info("received sandbox incoming ");
    if (productionAddress.empty()) return log.Info("no production address in introduction, skipping lookup");
    // The lookup has two layers: an error means it failed, while an empty value means that no
    // record has this production address. The second is an ordinary case and is logged as
    // information; a sandbox introduction does not create the record.
    const auto found = config.InboxAddressRepo->GetByDocumentAddress(productionAddress);
    if (!found) return log.Warn("failed to get inbox address", {{"error", found.error().message}});
    if (!*found) return log.Info("no inbox address for production address", {{"address", productionAddress}});
    // Changes a copy of the stored record, so Update gets its other fields with the values they
    // had. The name and image of a sandbox introduction are not written.
    models::InboxAddress record = **found;
    record.SandboxDocumentAddress = sandboxAddress;
    // This is the address the message was delivered to, not one the sender claims.
    record.SandboxGroupAddress = groupAddress;
    if (auto updated = config.InboxAddressRepo->Update(record); !updated) {
      log.Warn("failed to update inbox address", {{"error", updated.error().message}});
    }
    return;
  }

  // Only production introductions get here. DocumentAddress is the identity that was shown to hold
  // the sender's key, and DeveloperAddress is that key, so the two fields were checked against
  // each other above.
  models::InboxAddress record;
  record.Name = developerName;
  record.Image = image;
  record.GroupAddress = groupAddress;
  record.DocumentAddress = document->String();
  record.DeveloperAddress = sender;
  if (auto created = config.InboxAddressRepo->Create(record); !created) {
    log.Warn("failed to create inbox address", {{"error", created.error().message}});
  }
}

// Answers a message by sending its sender a credential that ties the console's production and
// sandbox inboxes together. The production inbox issues the credential about itself, and two
// presentations carry it, one held by each inbox. Each is signed and stored through its own
// account, and only the production one is sent. Every step needs the result of the one before, so
// the first failure is logged and ends the work; the function returns nothing, so the log is the
// only place where a failure shows.
void sendAdminApplicationCredential(Account& account, const bnd::event::Message& message, const Config& config) {
  const StderrLogger& log = Stderr();
  // All three are dereferenced below, so a console that lacks any of them leaves here before
  // anything is created. That is logged as information, not as an error.
  if (!config.SandboxInboxAddress || !config.InboxAddress || !config.SandboxAccount) {
    log.Info("no sandbox inbox address found, skipping admin application credential");
    return;
  }
  const Address& production = *config.InboxAddress;
  const Address& sandbox = *config.SandboxInboxAddress;
  Account& sandboxAccount = *config.SandboxAccount;
  const std::string sender = message.FromAddress().String();
  log.Info("starting to create admin application credential",
           {{"from_address", sender}, {"production_inbox", production.String()}, {"sandbox_inbox", sandbox.String()}});

  // Read once and used both as the start of validity and as the signing time, so the signature
  // cannot be dated before or after the moment the credential becomes valid.
  const auto now = nowOf(config);
  // Serves as both subject and issuer, because the production inbox speaks about itself. SignWith
  // below names the same address, so issuer and signer agree.
  const auto subject = bnd::credential::AddressKey(production);
  const auto credential = bnd::credential::NewCredential()
                              .CredentialType(kAdminCredentialType)
                              .CredentialSubject(subject)
                              .CredentialSubjectClaims({{"productionAddress", production.String()},
                                                        {"sandboxAddress", sandbox.String()},
                                                        {"instanceName", "Admin Application Instance"}})
                              .Issuer(subject)
                              .ValidFrom(now)
                              .SignWith(production, now)
                              .Finish();
  if (!credential) return log.Error("failed to create admin application credential", {{"error", credential.error().Message()}});
  log.Info("created credential successfully");
  const auto issued = account.CredentialIssue(*credential);
  if (!issued) return log.Error("failed to issue verifiable credential", {{"error", issued.error().Message()}});
  log.Info("issued verifiable credential successfully");

  log.Info("creating production presentation");
  const auto productionPresentation = presentationOf(kAdminPresentationType, production, *issued);
  if (!productionPresentation) {
    return log.Error("failed to create admin application presentation", {{"error", productionPresentation.error().Message()}});
  }
  log.Info("created production presentation successfully");
  log.Info("creating sandbox presentation");
  // Carries the same issued credential as the production presentation; only the holder differs.
  const auto sandboxPresentation = presentationOf(kAdminPresentationType, sandbox, *issued);
  if (!sandboxPresentation) {
    return log.Error("failed to create admin application presentation", {{"error", sandboxPresentation.error().Message()}});
  }
  log.Info("created sandbox presentation successfully");

  log.Info("issuing production verifiable presentation");
  // Not const, unlike the results before it: the same object goes through signing and storing and
  // is then put into the introduction, so these steps have to stay in this order.
  auto productionIssued = account.PresentationIssue(*productionPresentation);
  if (!productionIssued) return log.Error("failed to issue verifiable presentation", {{"error", productionIssued.error().Message()}});
  log.Info("issued production verifiable presentation successfully");
  log.Info("issuing sandbox verifiable presentation");
  auto sandboxIssued = account.PresentationIssue(*sandboxPresentation);
  if (!sandboxIssued) return log.Error("failed to issue verifiable presentation", {{"error", sandboxIssued.error().Message()}});
  log.Info("issued sandbox verifiable presentation successfully");

  log.Info("signing production verifiable presentation");
  if (auto done = account.PresentationSign(*productionIssued); !done) {
    return log.Error("failed to sign verifiable presentation", {{"error", done.error().Message()}});
  }
  log.Info("signed production verifiable presentation successfully");
  if (auto done = account.PresentationStore(*productionIssued); !done) {
    return log.Error("failed to store verifiable presentation", {{"error", done.error().Message()}});
  }
  log.Info("stored production verifiable presentation successfully");
  log.Info("signing sandbox verifiable presentation");
  // The holder is the sandbox inbox, so signing and storing go through the sandbox account,
  // although the issuing above went through `account`. A failure here comes after the production
  // presentation was stored; that one stays, but no introduction is sent.
  if (auto done = sandboxAccount.PresentationSign(*sandboxIssued); !done) {
    return log.Error("failed to sign verifiable presentation", {{"error", done.error().Message()}});
  }
  log.Info("signed sandbox verifiable presentation successfully");
  log.Info("storing sandbox verifiable presentation");
  if (auto done = sandboxAccount.PresentationStore(*sandboxIssued); !done) {
    return log.Error("failed to store verifiable presentation", {{"error", done.error().Message()}});
  }
  log.Info("stored sandbox verifiable presentation successfully");

  log.Info("creating production introduction");
  // Built only after both presentations are stored, so the recipient hears of the production inbox
  // only when the sandbox side is in place too. The sandbox presentation is left out of this
  // message.
  const auto introduction = bnd::message::NewIntroduction().DocumentAddress(production).Presentation(*productionIssued).Finish();
  if (!introduction) return log.Error("failed to create introduction", {{"error", introduction.error().Message()}});
  log.Info("created production introduction successfully");
  log.Info("sending production introduction", {{"to", sender}});
  if (auto sent = account.MessageSend(message.FromAddress(), *introduction); !sent) {
    return log.Error("failed to send introduction", {{"error", sent.error().Message()}});
  }
  log.Info("sent production introduction successfully");
}

// Parses the recipient and hands over to the overload below. Text that is not an address is logged
// and returned as an error before any credential is created.
Result<void> Client::SendIntroduction(const auth::Context&, const std::string& recipientAddress,
                                      const std::string& environment, const std::string& name) {
  const auto recipient = bnd::signing::FromAddress(recipientAddress);
  if (!recipient) {
    errors::Error error("invalid recipient address: " + recipientAddress);
    Structured()->Error("failed to send introduction", {{"error", error.text()}});
    return std::unexpected(error);
  }
  return SendIntroduction(*recipient, environment, name);
}

// Introduces the console to `recipient` from the inbox of the given environment. It issues a
// credential in which the inbox states the application's `name` about itself, stores it as a
// presentation, and then sends every presentation the account holds for that inbox, not just the
// new one. Account and inbox are both chosen by `environment` and have to belong together, as the
// account signs and stores on behalf of that inbox.
Result<void> Client::SendIntroduction(const Address& recipient, const std::string& environment,
                                      const std::string& name) const {
  const auto log = Structured();
  // Logs the step's own line but returns the library's error converted, so the caller sees the
  // cause and the log shows the step.
  const auto fail = [&](const char* line, const bnd::status::Error& error) {
    log->Error(line, {{"error", error.Message()}});
    return std::unexpected(FromBinding(error));
  };
  log->Debug("starting SendIntroduction", {{"to_address", recipient.String()}, {"environment", environment}});
  Account& account = GetAccount(environment);
  const Address& inbox = GetInbox(environment);
  const auto subject = bnd::credential::AddressKey(inbox);
  log->Debug("creating application credential", {{"inbox_address", subject.String()}});
  const auto now = Now();
  const auto credential = bnd::credential::NewCredential()
                              .CredentialType(kApplicationCredentialType)
                              .CredentialSubject(subject)
                              .CredentialSubjectClaim("applicationName", name)
                              .Issuer(subject)
                              .ValidFrom(now)
                              .SignWith(inbox, now)
                              .Finish();
  if (!credential) return fail("failed to create application credential", credential.error());
  log->Debug("successfully created application credential");
  log->Debug("issuing verifiable credential");
  const auto issued = account.CredentialIssue(*credential);
  if (!issued) return fail("failed to issue verifiable credential", issued.error());
  log->Debug("successfully issued verifiable credential");
  log->Debug("creating application presentation");
  const auto presentation = presentationOf(kApplicationPresentationType, inbox, *issued);
  if (!presentation) return fail("failed to create application presentation", presentation.error());
  log->Debug("successfully created application presentation");
  log->Debug("issuing verifiable presentation");
  const auto presented = account.PresentationIssue(*presentation);
  if (!presented) return fail("failed to issue verifiable presentation", presented.error());
  log->Debug("successfully issued verifiable presentation");
  log->Debug("storing verifiable presentation");
  // Has to come before the lookup: the new presentation is never added to the message directly and
  // reaches it only through what the lookup returns.
  if (auto stored = account.PresentationStore(*presented); !stored) {
    return fail("failed to store verifiable presentation", stored.error());
  }
  log->Debug("successfully stored verifiable presentation");
  log->Debug("looking up presentations by holder", {{"holder", inbox.String()}});
  const auto held = account.PresentationLookupByHolder(inbox);
  if (!held) return fail("failed to lookup presentations by holder", held.error());
  log->Debug("found presentations", {{"count", static_cast<std::int64_t>(held->size())}});
  log->Debug("creating introduction message");
  auto builder = bnd::message::NewIntroduction();
  // Adds one presentation per turn, so three held presentations give a message with three. The
  // document address is the same inbox each time; with nothing held the loop does not run, and the
  // builder gets neither an address nor a presentation.
  for (const auto& one : *held) builder.DocumentAddress(inbox).Presentation(one);
  const auto introduction = builder.Finish();
  if (!introduction) return fail("failed to create introduction message", introduction.error());
  log->Debug("successfully created introduction message");
  log->Debug("sending introduction message", {{"to", recipient.String()}});
  if (auto sent = account.MessageSend(recipient, *introduction); !sent) return std::unexpected(FromBinding(sent.error()));
  return {};
}

}  // namespace zub::vumo
