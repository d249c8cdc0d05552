// The console introduces itself with credentials it issues about its own inboxes.

#include <string>
#include <vector>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "internal/vumo/client.hpp"
#include "message/introduction.hpp"

namespace zub::vumo {

namespace {

const std::vector<std::string> kAdminCredentialType{"VerifiableCredential", "VumoAdminApplicationCredential"};
const std::vector<std::string> kAdminPresentationType{"VerifiablePresentation", "VumoAdminApplicationPresentation"};
const std::vector<std::string> kApplicationCredentialType{"VerifiableCredential", "ApplicationCredential"};
const std::vector<std::string> kApplicationPresentationType{"VerifiablePresentation", "ApplicationPresentation"};

bnd::Result<bnd::credential::Presentation> presentationOf(const std::vector<std::string>& type,
                                                          const Address& holder,
                                                          const bnd::credential::VerifiableCredential& issued) {
  return bnd::credential::NewPresentation()
      .PresentationType(type)
      .CredentialAdd(issued)
      .Holder(bnd::credential::AddressKey(holder))
      .Finish();
}

}  // namespace

void sendAdminApplicationCredential(Account& account, const bnd::event::Message& message, const Config& config) {
  const StderrLogger& log = Stderr();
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

  const auto now = config.Clock ? config.Clock() : std::chrono::system_clock::now();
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
  const auto sandboxPresentation = presentationOf(kAdminPresentationType, sandbox, *issued);
  if (!sandboxPresentation) {
    return log.Error("failed to create admin application presentation", {{"error", sandboxPresentation.error().Message()}});
  }
  log.Info("created sandbox presentation successfully");

  log.Info("issuing production verifiable presentation");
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
  const auto introduction = bnd::message::NewIntroduction().DocumentAddress(production).Presentation(*productionIssued).Finish();
  if (!introduction) return log.Error("failed to create introduction", {{"error", introduction.error().Message()}});
  log.Info("created production introduction successfully");
  log.Info("sending production introduction", {{"to", sender}});
  if (auto sent = account.MessageSend(message.FromAddress(), *introduction); !sent) {
    return log.Error("failed to send introduction", {{"error", sent.error().Message()}});
  }
  log.Info("sent production introduction successfully");
}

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

Result<void> Client::SendIntroduction(const Address& recipient, const std::string& environment,
                                      const std::string& name) const {
  const auto log = Structured();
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
  for (const auto& one : *held) builder.DocumentAddress(inbox).Presentation(one);
  const auto introduction = builder.Finish();
  if (!introduction) return fail("failed to create introduction message", introduction.error());
  log->Debug("successfully created introduction message");
  log->Debug("sending introduction message", {{"to", recipient.String()}});
  if (auto sent = account.MessageSend(recipient, *introduction); !sent) return std::unexpected(FromBinding(sent.error()));
  return {};
}

}  // namespace zub::vumo
