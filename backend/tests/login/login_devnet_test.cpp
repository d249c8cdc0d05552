// The administrator's login end to end over a devnet process: the console's server streams
// the QR code, the mobile app double scans it and presents its credentials, and the stream
// ends with the session or with the refusal the credentials deserve.

#include "issuer_client.hpp"
#include "login_fixture.hpp"
#include "vumo/test/scaled.hpp"

namespace login_test {
namespace {

namespace credential = bnd::credential;
using bnd::message::ResponseStatus;

const nlohmann::json kNoEmail = {{"status", "error"}, {"error", "no email found in credential"}};

bool carriesToken(const std::vector<nlohmann::json>& events) {
  return std::ranges::any_of(events, [](const nlohmann::json& event) { return event.contains("token"); });
}

class LoginDevnetTest : public LoginFixture {};

// The console's own login network, except that resolving the identity that one app's answer
// claims waits until the test lets it go: one login's slow document lookup.
class HeldResolution final : public zub::services::LoginNetwork {
 public:
  HeldResolution(std::shared_ptr<zub::services::LoginNetwork> network, std::string heldResponder)
      : network_(std::move(network)), heldResponder_(std::move(heldResponder)) {}

  zub::vumo::Result<zub::vumo::DiscoveryQR> GetDiscoveryRequestQR() override {
    return network_->GetDiscoveryRequestQR();
  }
  zub::vumo::Result<void> SendCredentialPresentationRequest(const zub::vumo::Address& recipient) override {
    return network_->SendCredentialPresentationRequest(recipient);
  }
  zub::vumo::Result<std::vector<credential::VerifiableCredential>> TrustedCredentials(
      const credential::Address& subject, std::span<const credential::VerifiablePresentation> presentations) override {
    return network_->TrustedCredentials(subject, presentations);
  }
  zub::vumo::Result<bool> IdentityHoldsKey(const zub::vumo::Address& document, const zub::vumo::Address& key,
                                           std::chrono::system_clock::time_point at) override {
    if (key.String() == heldResponder_) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return network_->IdentityHoldsKey(document, key, at);
  }

  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vumo::test::scaled(20s), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<zub::services::LoginNetwork> network_;
  const std::string heldResponder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;      // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

TEST_F(LoginDevnetTest, FirstLoginCreatesTheUserAndLaterLoginsFindIt) {
  MobileAppDouble& admin = app("admin@example.org");
  const Login first = login(admin);
  const std::string svg = zub::encoding::Base64Decode(first.first["qr_code"].get<std::string>(), zub::encoding::Base64::Standard).value();
  EXPECT_TRUE(svg.starts_with("<svg") || svg.starts_with("<?xml")) << svg.substr(0, 40);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  EXPECT_EQ(first.first["dynamic_link"], "https://vumo.link/auth?session=123");

  ASSERT_EQ(first.events.size(), 1u) << nlohmann::json(first.events).dump();
  const nlohmann::json& done = first.events.back();
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["email"], "admin@example.org");
  EXPECT_FALSE(done.contains("image"));
  const auto claims = zub::auth::ParseToken(done["token"].get<std::string>(), kSecret, std::chrono::system_clock::now());
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ((*claims)["aud"], admin.Identity().String());
  EXPECT_EQ((*claims)["res"], admin.InboxAddress().String());
  EXPECT_FALSE(zub::auth::ParseToken(done["token"].get<std::string>(), "another secret",
                                     std::chrono::system_clock::now())
                   .has_value());

  const auto stored = users->List().value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().Email, "admin@example.org");
  EXPECT_EQ(stored.front().Name, "Mobile App Double");

  // The same administrator again: the stored user, unchanged.
  const Login again = login(admin);
  ASSERT_FALSE(again.events.empty());
  EXPECT_EQ(again.events.back()["status"], "completed");
  EXPECT_EQ(users->List().value().size(), 1u);

  // Someone the console does not know, with a trusted credential, is refused.
  const Login stranger = login(app("stranger@example.org"));
  ASSERT_EQ(stranger.events.size(), 1u);
  EXPECT_EQ(stranger.events.back(), (nlohmann::json{{"status", "error"}, {"error", "user not found"}}));
  EXPECT_EQ(users->List().value().size(), 1u);
  EXPECT_EQ(service->PendingLogins(), 0u);
}

TEST_F(LoginDevnetTest, UntrustedCredentialsNeverLogAnyoneIn) {
  MobileAppDouble& admin = app("admin@example.org");
  const std::string issuer = issuer_endpoint();
  const bnd::signing::PublicKey& inbox = admin.InboxAddress();
  const auto now = std::chrono::floor<std::chrono::seconds>(networkNow());
  const nlohmann::json email = {{"emailAddress", "admin@example.org"}};
  const std::vector<std::string> emailType{"VerifiableCredential", "EmailCredential"};

  struct Case {
    const char* name;
    std::function<credential::VerifiableCredential()> make;
  };
  const std::vector<Case> cases = {
      {"self-issued",
       [&] { return must(admin.IssueAboutInbox(emailType, {{"emailAddress", "admin@example.org"}}), "self-issued"); }},
      {"issuer not in the registry",
       [&] {
         return must(admin.IssueAboutInbox(emailType, {{"emailAddress", "admin@example.org"}}, &admin.Identity()),
                     "identity-issued");
       }},
      {"wrong type",
       [&] {
         return must(::vumo::doubles::request_development_credential(
                         issuer, "liveness", inbox, R"({"sourceImageHash":"ab12","emailAddress":"admin@example.org"})"),
                     "liveness");
       }},
      {"subject is not the holder",
       [&] {
         return must(::vumo::doubles::request_development_credential(issuer, "email", admin.Identity(), email.dump()),
                     "other subject");
       }},
      {"expired",
       [&] {
         return must(::vumo::doubles::request_development_credential(issuer, "email", inbox, email.dump(),
                                                                     {now - std::chrono::hours(2), now - std::chrono::hours(1)}),
                     "expired");
       }},
      {"not yet valid",
       [&] {
         return must(::vumo::doubles::request_development_credential(issuer, "email", inbox, email.dump(),
                                                                     {now + std::chrono::hours(1), std::nullopt}),
                     "future");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<credential::VerifiableCredential> presented;
    presented.push_back(c.make());
    admin.SetPresentedCredentials(std::move(presented));
    const Login refused = login(admin);
    ASSERT_EQ(refused.events.size(), 1u);
    EXPECT_EQ(refused.events.back(), kNoEmail);
    EXPECT_FALSE(carriesToken(refused.events));
  }
  EXPECT_TRUE(users->List().value().empty());

  // The control: the app's own credential from the development issuer logs in.
  admin.SetPresentedCredentials(std::nullopt);
  EXPECT_EQ(login(admin).events.back()["status"], "completed");
}

TEST_F(LoginDevnetTest, MendedFailuresEndTheStreamWithAnErrorEvent) {
  MobileAppDouble& admin = app("admin@example.org");
  // No introduction: no inbox address is stored for the conversation, so no audience.
  const Login unknown = login(admin, false);
  ASSERT_EQ(unknown.events.size(), 1u);
  EXPECT_EQ(unknown.events.back(), (nlohmann::json{{"status", "error"}, {"error", "inbox address not found"}}));

  // A trusted e-mail credential whose address is not text.
  service->SetLoginNetwork(zub::services::ClientLoginNetwork(clients.front(), "test", admin.Identity().String()));
  std::vector<credential::VerifiableCredential> presented;
  presented.push_back(must(admin.IssueAboutInbox({"VerifiableCredential", "EmailCredential"}, {{"emailAddress", 42}},
                                                 &admin.Identity()),
                           "numeric e-mail"));
  admin.SetPresentedCredentials(std::move(presented));
  const Login numeric = login(admin);
  ASSERT_EQ(numeric.events.size(), 1u);
  EXPECT_EQ(numeric.events.back(), kNoEmail);
  EXPECT_TRUE(users->List().value().empty());
}

TEST_F(LoginDevnetTest, NotAcceptableAnswerRestartsWithAFreshQRCode) {
  MobileAppDouble& admin = app("admin@example.org");
  admin.SetPresentationStatus(ResponseStatus::ResponseStatusNotAcceptable);
  const Login declined = login(admin);
  ASSERT_EQ(declined.events.size(), 1u);
  const nlohmann::json& restart = declined.events.back();
  EXPECT_EQ(restart["status"], "error");
  EXPECT_EQ(restart["error"], "credential presentation failed, please try again");
  ASSERT_TRUE(restart.contains("qr_code"));
  EXPECT_NE(restart["qr_code"], declined.first["qr_code"]);
  EXPECT_FALSE(restart.contains("dynamic_link"));
  // The fresh code is a login code of its own.
  EXPECT_NE(scanQR(restart["qr_code"].get<std::string>()), scanQR(declined.first["qr_code"].get<std::string>()));
}

TEST_F(LoginDevnetTest, AnAppsRefusalRestartsOnlyTheLoginOfItsConversation) {
  MobileAppDouble& admin = app("admin@example.org");
  MobileAppDouble& other = app("other@example.org");
  other.SetPresentationStatus(ResponseStatus::ResponseStatusNotAcceptable);
  EventStream refusing(router->Port());
  const auto refusingFirst = refusing.Next();
  ASSERT_TRUE(refusingFirst.has_value());
  // The administrator's login is the newest.
  EventStream waiting(router->Port());
  const auto waitingFirst = waiting.Next();
  ASSERT_TRUE(waitingFirst.has_value());

  must(other.ScanLoginCode(scanQR((*refusingFirst)["qr_code"].get<std::string>())), "scan");
  ASSERT_TRUE(handled->WaitPresentations(1));

  // The other app's refusal leaves the administrator's login as it was: it completes.
  const auto adminGroup = must(admin.ScanLoginCode(scanQR((*waitingFirst)["qr_code"].get<std::string>())), "scan");
  must(admin.Introduce(adminGroup, {}), "introduce");
  const auto done = waiting.Next();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ((*done)["status"], "completed") << done->dump();
  EXPECT_EQ((*done)["email"], "admin@example.org");

  // The refusing app's own login is the one restarted, on its own stream.
  const auto restart = refusing.Next();
  ASSERT_TRUE(restart.has_value());
  EXPECT_EQ((*restart)["status"], "error");
  EXPECT_EQ((*restart)["error"], "credential presentation failed, please try again");
  ASSERT_TRUE(restart->contains("qr_code"));
  EXPECT_NE((*restart)["qr_code"], (*refusingFirst)["qr_code"]);
  EXPECT_FALSE(refusing.Next().has_value());
}

TEST_F(LoginDevnetTest, TheFirstDiscoveryResponseBindsTheLogin) {
  MobileAppDouble& admin = app("admin@example.org");
  MobileAppDouble& other = app("other@example.org");
  zub::models::User user;
  user.Email = "admin@example.org";
  must(users->Create(user), "user");
  // The other app has a conversation with the console from a login of its own.
  const Login own = login(other);
  ASSERT_FALSE(own.events.empty());
  EXPECT_EQ(own.events.back()["error"], "user not found");

  admin.HoldPresentationRequests();
  EventStream stream(router->Port());
  const auto first = stream.Next();
  ASSERT_TRUE(first.has_value());
  const std::string code = scanQR((*first)["qr_code"].get<std::string>());
  const auto adminGroup = must(admin.ScanLoginCode(code), "scan");
  must(admin.Introduce(adminGroup, {}), "introduce");
  ASSERT_TRUE(admin.WaitHeldPresentationRequests(1, 20s));
  // Someone who saw the code answers it too, from their own conversation.
  must(other.AnswerLoginCode(code, *own.group), "second answer");
  ASSERT_TRUE(handled->WaitDiscoveries(3));
  admin.ReleasePresentationRequests();

  const auto done = stream.Next(vumo::test::scaled(20s));
  ASSERT_TRUE(done.has_value()) << "the login was taken away from the administrator";
  ASSERT_EQ((*done)["status"], "completed") << done->dump();
  const auto claims = zub::auth::ParseToken((*done)["token"].get<std::string>(), kSecret, std::chrono::system_clock::now());
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["aud"], admin.Identity().String());
  EXPECT_EQ((*claims)["res"], admin.InboxAddress().String());
  const auto asked = std::ranges::count_if(other.Answers(), [](const MobileAppDouble::Answer& answer) {
    return answer.answered == ContentType::ContentTypeCredentialPresentationRequest;
  });
  EXPECT_EQ(asked, 1);  // its own login's request only
}

TEST_F(LoginDevnetTest, AnIntroductionClaimingAnotherIdentityGivesNoSession) {
  MobileAppDouble& admin = app("admin@example.org");
  MobileAppDouble& owner = app("owner@example.org");
  struct Case {
    const char* name;
    const bnd::signing::PublicKey* claimed;
    const char* error;
  };
  const Case cases[] = {
      // The introduction is not stored, so the login has no audience at all.
      {"someone else's identity", &owner.Identity(), "inbox address not found"},
      {"a key that is no identity", &owner.InboxAddress(), "inbox address not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventStream stream(router->Port());
    const auto first = stream.Next();
    ASSERT_TRUE(first.has_value());
    const auto group = must(admin.ScanLoginCode(scanQR((*first)["qr_code"].get<std::string>())), "scan");
    MobileAppDouble::Introduction claiming;
    claiming.document_address = bnd::signing::FromAddress(c.claimed->String()).value();
    must(admin.Introduce(group, claiming), "introduce");
    const auto refused = stream.Next();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, (nlohmann::json{{"status", "error"}, {"error", c.error}}));
    EXPECT_FALSE(stream.Next().has_value());
  }
  EXPECT_TRUE(users->List().value().empty());
}

// One login's completion waits on its identity lookup: meanwhile another administrator gets a
// QR code, scans it and logs in; the held login then completes as well.
TEST_F(LoginDevnetTest, ASlowIdentityLookupHoldsUpOnlyItsOwnLogin) {
  MobileAppDouble& slow = app("slow@example.org");
  MobileAppDouble& quick = app("quick@example.org");
  for (const char* email : {"slow@example.org", "quick@example.org"}) {
    zub::models::User user;
    user.Email = email;
    must(users->Create(user), "user");
  }
  const auto held =
      std::make_shared<HeldResolution>(zub::services::ClientLoginNetwork(clients.front(), "development", issuer_address()),
                                       slow.InboxAddress().String());
  service->SetLoginNetwork(held);
  // Let go whatever the outcome: the service waits for its running steps when it goes.
  const std::unique_ptr<HeldResolution, void (*)(HeldResolution*)> release(held.get(),
                                                                          [](HeldResolution* h) { h->Release(); });

  EventStream slowStream(router->Port());
  const auto slowFirst = slowStream.Next();
  ASSERT_TRUE(slowFirst.has_value());
  const auto slowGroup = must(slow.ScanLoginCode(scanQR((*slowFirst)["qr_code"].get<std::string>())), "scan");
  must(slow.Introduce(slowGroup, {}), "introduce");
  ASSERT_TRUE(held->WaitHeld()) << "the slow login never reached its identity lookup";

  const Login other = login(quick);
  ASSERT_EQ(other.events.size(), 1u) << nlohmann::json(other.events).dump();
  EXPECT_EQ(other.events.back()["status"], "completed") << other.events.back().dump();
  EXPECT_EQ(other.events.back()["email"], "quick@example.org");
  EXPECT_TRUE(slowStream.Idle()) << "the held login ended before its lookup was let go";

  held->Release();
  const auto done = slowStream.Next();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["status"], "completed") << done->dump();
  EXPECT_EQ((*done)["email"], "slow@example.org");
}

// The dialog replaced its code: the browser closed the old code's stream and shows the code
// of a new one. Scanned once the console has seen that stream go, the old code gets neither
// the credential presentation request nor the console's admin application credential; the
// code shown logs the same app in.
TEST_F(LoginDevnetTest, AReplacedCodeGetsNothingOnceItsStreamIsClosed) {
  MobileAppDouble& admin = app("admin@example.org");
  auto replaced = std::make_unique<EventStream>(router->Port());
  const auto old = replaced->Next();
  ASSERT_TRUE(old.has_value());
  EventStream shown(router->Port());
  const auto current = shown.Next();
  ASSERT_TRUE(current.has_value());
  replaced.reset();
  ASSERT_TRUE(streams->WaitEnded(1)) << "the console did not see the closed stream";
  EXPECT_EQ(service->PendingLogins(), 1u);

  admin.HoldPresentationRequests();
  const auto oldGroup = must(admin.ScanLoginCode(scanQR((*old)["qr_code"].get<std::string>())), "scan");
  must(admin.Introduce(oldGroup, {}), "introduce");
  ASSERT_TRUE(handled->WaitDiscoveries(1));
  ASSERT_TRUE(handled->WaitIntroductions(1));
  EXPECT_EQ(handled->AwaitedIntroductions(), 0) << "the replaced code's introduction was taken as a login's";

  // The code shown: its request is held until its introduction has been answered, so that
  // its own admin application credential is on its way before the login completes.
  const auto group = must(admin.ScanLoginCode(scanQR((*current)["qr_code"].get<std::string>())), "scan");
  must(admin.Introduce(group, {}), "introduce");
  ASSERT_TRUE(handled->WaitIntroductions(2));
  ASSERT_TRUE(admin.WaitHeldPresentationRequests(1, 20s));
  admin.ReleasePresentationRequests();
  const auto done = shown.Next();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["status"], "completed") << done->dump();
  // Both credentials went to the app's inbox, the replaced code's (had it been sent) first.
  EXPECT_EQ(admin.WaitReceived(ContentType::ContentTypeIntroduction, 1, 20s), 1u);

  const auto asked = admin.Answers();
  ASSERT_EQ(std::ranges::count_if(asked, [](const MobileAppDouble::Answer& answer) {
              return answer.answered == ContentType::ContentTypeCredentialPresentationRequest;
            }),
            1);
  EXPECT_EQ(admin.WaitReceived(ContentType::ContentTypeCredentialPresentationRequest, 1, 0s), 1u);
  EXPECT_EQ(service->PendingLogins(), 0u);
}

TEST_F(LoginDevnetTest, ParallelLoginsHaveTheirOwnCodes) {
  EventStream first(router->Port());
  EventStream second(router->Port());
  const auto a = first.Next();
  const auto b = second.Next();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(scanQR((*a)["qr_code"].get<std::string>()), scanQR((*b)["qr_code"].get<std::string>()));
  EXPECT_EQ(service->PendingLogins(), 2u);
}

}  // namespace
}  // namespace login_test
