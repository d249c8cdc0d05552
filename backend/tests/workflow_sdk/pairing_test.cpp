// The pairing workflows over a devnet process of the test's own: the console's network client,
// a real console database, the SDK instance and the developer's mobile app as scripted
// counterparts, and a small dispatch of the test's own that hands each SDK message to the
// delegator the way the console's dispatch does.

#include <gtest/gtest.h>

#include <vumo.h>

#include "bridge_fixture.hpp"
#include "developer_sdk_double.hpp"
#include "hub_listener.hpp"
#include "identity/role.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/logging/logging.hpp"
#include "internal/services/sdk_service.hpp"
#include "internal/workflow/sdk/workflow.hpp"
#include "message/account_pairing.hpp"
#include "message/signing.hpp"
#include "mobile_app_double.hpp"
#include "vumo/test/scaled.hpp"

namespace workflow_sdk_test {
namespace {

using namespace bridge_test;
using bnd::message::ResponseStatus;
using zub::models::SDK;
namespace sdkwf = zub::sdk;

constexpr auto kWait = vumo::test::scaled(20s);

bnd::Bytes rawId(const std::string& hex) {
  const std::string raw = must(zub::encoding::HexDecode(hex), "hex id");
  return bnd::Bytes(raw.begin(), raw.end());
}

// The real repository, counting saves. A save of a chosen status can be held once it has begun,
// whichever way a step saves, until the test releases it: before its write (the step is then
// between its read of the record and its write) or once it has written the record.
struct CountingSDKRepository final : zub::repositories::SDKRepository {
  using SDKRepository::SDKRepository;
  zub::database::Result<void> Update(SDK& record) override {
    ++updates;
    holdIfChosen(record, false);
    auto saved = SDKRepository::Update(record);
    if (saved) holdIfChosen(record, true);
    return saved;
  }
  zub::database::Result<bool> UpdateFromStatus(SDK& record, std::string_view from) override {
    ++updates;
    holdIfChosen(record, false);
    auto saved = SDKRepository::UpdateFromStatus(record, from);
    if (saved && *saved) holdIfChosen(record, true);
    return saved;
  }
  // The next save of a record with this status waits in the save until `release`: before it
  // writes, or once it has written when `written`.
  void holdSaveOf(std::string status, bool written = false) {
    std::lock_guard lock(mutex);
    chosen = std::move(status);
    afterWrite = written;
  }
  void waitHeld() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kWait, [&] { return held; })) throw std::runtime_error("no save of " + chosen + " held");
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::atomic<int> updates{0};

 private:
  void holdIfChosen(const SDK& record, bool written) {
    std::unique_lock lock(mutex);
    if (chosen.empty() || record.Status != chosen || written != afterWrite) return;
    chosen.clear();
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::string chosen;
  bool afterWrite = false;
  bool held = false;
  bool released = false;
};

// Finds the SDK of an account pairing request by the address it names and of a signing
// response by the request it answers, and continues its pairing; signing responses wait
// while the gate is closed. The next message of a chosen kind can be held once its SDK is
// read, before its pairing continues, until the test releases it.
struct TestDispatch final : zub::vumo::MessageDispatch {
  void Dispatch(zub::vumo::Account&, const std::string&, const bnd::event::Message& message,
                const zub::vumo::Config& config) override {
    const auto kind = bnd::event::ContentTypeOf(message);
    std::optional<SDK> sdk;
    if (kind == ContentType::ContentTypeAccountPairingRequest) {
      const auto request = bnd::message::DecodeAccountPairingRequest(message.Content());
      if (request && request->Address()) sdk = config.SDKRepo->GetPairingByAddress(request->Address()->String()).value();
    } else if (kind == ContentType::ContentTypeSigningResponse) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
      }
      const auto response = bnd::message::DecodeSigningResponse(message.Content());
      if (response && response->ResponseTo())
        sdk = config.SDKRepo->GetBySigningRequestID(hexOf(*response->ResponseTo())).value();
    } else {
      return;
    }
    if (sdk) {
      std::unique_lock lock(mutex);
      if (holdKind == kind) {
        holdKind.reset();
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      }
    }
    bool done = false;
    if (sdk) done = config.SDKWorkflowManager->Continue({}, *sdk, std::span(&message, 1)).has_value();
    std::lock_guard lock(mutex);
    handled.push_back({kind, sdk.has_value(), done});
    changed.notify_all();
  }
  struct Handled {
    ContentType kind;
    bool found;
    bool ok;
  };
  Handled waitHandled(ContentType kind) {
    std::unique_lock lock(mutex);
    std::optional<Handled> seen;
    const bool arrived = changed.wait_for(lock, kWait, [&] {
      const auto at = std::find_if(handled.begin(), handled.end(), [&](const Handled& h) { return h.kind == kind; });
      if (at == handled.end()) return false;
      seen = *at;
      handled.erase(at);
      return true;
    });
    if (!arrived) throw std::runtime_error("no message of kind " + std::to_string(static_cast<long long>(kind)) + " handled");
    return *seen;
  }
  void setOpen(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    changed.notify_all();
  }
  void holdAfterRead(ContentType kind) {
    std::lock_guard lock(mutex);
    holdKind = kind;
  }
  void waitHeld() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kWait, [&] { return held; })) throw std::runtime_error("no message held after its read");
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Handled> handled;
  bool open = true;
  std::optional<ContentType> holdKind;
  bool held = false;
  bool released = false;
};

// The hub, noting for each SDK announcement what the repository held at that moment: a page
// that reads the list again on the announcement sees exactly that.
struct StoredAtAnnouncement final : zub::notifications::Service {
  StoredAtAnnouncement(std::shared_ptr<zub::notifications::Service> hub, std::shared_ptr<zub::repositories::SDKRepository> sdks)
      : hub(std::move(hub)), sdks(std::move(sdks)) {}
  void SendApplicationUpdate(const std::string& org, const std::string& app, const std::string& status,
                             const std::string& name) override {
    hub->SendApplicationUpdate(org, app, status, name);
  }
  void SendOrganizationUpdate(const std::string& org, const std::string& status, const std::string& name) override {
    hub->SendOrganizationUpdate(org, status, name);
  }
  void SendSDKUpdate(const std::string& app, const std::string& sdk, const std::string& status,
                     const std::string& name) override {
    std::string stored = "(none)";
    if (const auto id = zub::models::Uuid::parse(sdk)) {
      if (const auto held = sdks->GetByID(*id); held && *held) stored = (*held)->Status;
    }
    {
      std::lock_guard lock(mutex);
      seen.push_back({status, stored});
    }
    hub->SendSDKUpdate(app, sdk, status, name);
  }
  void SendSetupUpdate(const std::string& setup, const std::string& status) override {
    hub->SendSetupUpdate(setup, status);
  }
  std::vector<std::pair<std::string, std::string>> announced() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::shared_ptr<zub::notifications::Service> hub;
  std::shared_ptr<zub::repositories::SDKRepository> sdks;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // announced status, stored status
};

// An account pairing request, as an SDK sends one, that names `named`.
bnd::message::Content pairingRequestNaming(const bnd::signing::PublicKey& named) {
  auto* builder = vumo_message_content_account_pairing_request_builder_init();
  vumo_message_content_account_pairing_request_builder_address(builder, named.native());
  vumo_message_content_account_pairing_request_builder_roles(builder, 69);
  vumo_message_content_account_pairing_request_builder_expires(
      builder, std::chrono::floor<std::chrono::seconds>(networkNow() + 1h).time_since_epoch().count());
  vumo_message_content* made = nullptr;
  const vumo_status status = vumo_message_content_account_pairing_request_builder_finish(builder, &made);
  vumo_message_content_account_pairing_request_builder_destroy(builder);
  if (status != STATUS_OK) throw std::runtime_error("pairing request");
  return bnd::message::newContent(made);
}

// Where a test holds the step that hands the SDK its grant while the pairing deadline passes:
// once the dispatch has read the record (the step has not begun), in the step's save of
// "paired" before it writes, or once that save has written.
enum class Hold { AfterRead, BeforePairedWrite, AfterPairedWrite };
struct HeldStep {
  const char* name;
  Hold hold;
  const char* ends;  // the status the record ends with
};
const HeldStep kHeldSteps[] = {
    {"after the read", Hold::AfterRead, "failed"},
    {"before paired is written", Hold::BeforePairedWrite, "failed"},
    {"after paired is written", Hold::AfterPairedWrite, "paired"},
};
// Printed by its name, in the test's output and its failures.
void PrintTo(const HeldStep& step, std::ostream* out) { *out << step.name; }
std::string heldStepName(const ::testing::TestParamInfo<HeldStep>& info) {
  std::string name = info.param.name;
  std::ranges::replace(name, ' ', '_');
  return name;
}

class PairingTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (HasFatalFailure()) return;
    counting = std::make_shared<CountingSDKRepository>(db);
    sdkRepo = counting;
    announcements = std::make_shared<StoredAtAnnouncement>(hub.Service(), sdkRepo);
    prod = std::make_shared<sdkwf::PairingWorkflow>(sdkwf::Dependencies{sdkRepo, appRepo, inboxRepo, nullptr, nullptr},
                                                    announcements);
    sandbox = std::make_shared<sdkwf::SandboxPairingWorkflow>(
        sdkwf::SandboxDependencies{sdkRepo, appRepo, nullptr, nullptr}, announcements);
    auto made = config();
    made.SDKWorkflowManager = std::make_shared<sdkwf::DelegatingSDKWorkflowManager>(prod, sandbox);
    made.Dispatch = dispatch;
    console = &open(std::move(made));
    const ::vumo::doubles::Endpoints devnet{rpc_endpoint(), object_endpoint(), message_endpoint()};
    sdkDouble = must(::vumo::doubles::DeveloperSdkDouble::Create({devnet, store_path("sdk")}), "sdk double");
  }

  void TearDown() override {
    // A step a failed test left held must not keep the console from closing.
    if (counting) counting->release();
    dispatch->release();
    // The console goes first, so that no pairing step runs against a closed double.
    for (auto& client : clients) EXPECT_TRUE(client->Close().has_value());
    clients.clear();
    if (sdkDouble) {
      EXPECT_TRUE(sdkDouble->Failures().empty()) << sdkDouble->Failures().front();
    }
    sdkDouble.reset();
    mobile.reset();
    BridgeTest::TearDown();
  }

  // The developer's mobile app, introduced through a group with the console's production inbox.
  ::vumo::doubles::MobileAppDouble& developer() {
    const ::vumo::doubles::Endpoints devnet{rpc_endpoint(), object_endpoint(), message_endpoint()};
    mobile = must(::vumo::doubles::MobileAppDouble::Create(
                      {devnet, store_path("app"), "http://127.0.0.1:" + object_port_ + "/development/credentials",
                       "developer@example.org"}),
                  "mobile app");
    const auto expires = networkNow() + 1h;
    const auto offer = must(console->GetAccount("production").ConnectionNegotiateOutOfBand(console->GetInbox(), expires),
                            "offer");
    const auto request = must(bnd::message::NewDiscoveryRequest().KeyPackage(offer).Expires(expires).Finish(), "request");
    groupAddress = must(mobile->ScanLoginCode(must(bnd::event::NewAnonymousMessage(request).EncodeToString(), "code")),
                        "scan").String();
    return *mobile;
  }

  // An application of an organisation, whose identity is a fresh self-signed one.
  zub::models::App application(const std::string& environment, const std::string& developerAddress) {
    zub::repositories::OrganisationRepository organisations(db);
    zub::models::Organisation organisation;
    organisation.Name = "Org";
    must(organisations.Create(organisation), "organisation");
    zub::models::App app;
    app.Name = "App";
    app.OrganisationID = organisation.ID;
    app.Environment = environment;
    app.DeveloperAddress = developerAddress;
    auto [identity, executed] = console->CreateSelfSignedIdentity({}, environment);
    must(std::move(executed), "application identity");
    app.DocumentAddress = identity->String();
    must(appRepo->Create(app), "app");
    return app;
  }

  SDK newSdk(const zub::models::App& app, const std::string& environment, std::string code) {
    SDK sdk;
    sdk.Name = "Instance";
    sdk.AppID = app.ID;
    sdk.Environment = environment;
    sdk.Code = std::move(code);
    must(sdkRepo->Create(sdk), "sdk");
    return sdk;
  }

  SDK stored(const SDK& sdk) { return must(sdkRepo->GetByID(sdk.ID), "load sdk").value(); }

  // The pairing deadline of one SDK record on a timer of the test's own: pass() lets its 120 s
  // go by.
  class ManualDeadline {
   public:
    ManualDeadline(PairingTest& test, const SDK& sdk)
        : deadline_(test.sdkRepo, test.announcements, 120s,
                    [this](std::chrono::milliseconds, std::function<void()> task) { timers_.push_back(std::move(task)); }) {
      deadline_.Watch(sdk);
    }
    void pass() {
      ASSERT_EQ(timers_.size(), 1u);
      timers_.front()();
    }

   private:
    std::vector<std::function<void()>> timers_;
    zub::services::PairingDeadline deadline_;
  };

  // Watches the pairing of `sdk` with a deadline whose timer is the test's, and lets the bound
  // pass while a step of that pairing is held in its save (chosen with holdSaveOf); then lets
  // the step go on.
  void deadlinePassesWhileAStepIsHeld(const SDK& sdk) {
    ManualDeadline deadline(*this, sdk);
    counting->waitHeld();
    deadline.pass();
    EXPECT_EQ(stored(sdk).Status, "failed");
    EXPECT_EQ(hub.Taken(), std::vector<std::string>{note(sdk, "failed")});
    counting->release();
  }

  // An SDK instance of the test's own: a peer whose inbox keeps every message that reaches it,
  // so that the test can also tell what did not.
  Peer ownSdk() { return peer("own-sdk", sdkInbox); }
  static std::string codeOf(const Peer& own) { return must(pairingCode(own).EncodeToString(), "pairing code"); }

  // What the SDK does once the first step has run: it joins the group the console opened, takes
  // the console's discovery response and asks through the group for its pairing.
  void askForPairing(const Peer& own) {
    const auto welcome = sdkInbox.welcome();
    const auto group = must(own.account->ConnectionAccept(*own.inbox, welcome.CryptoWelcome()), "accept");
    sdkInbox.next(ContentType::ContentTypeDiscoveryResponse);
    must(own.account->MessageSend(group, pairingRequestNaming(*own.inbox)), "send pairing request");
  }

  // Holds the step handling the next message of `kind` where `hold` says.
  void holdStep(Hold hold, ContentType kind) {
    if (hold == Hold::AfterRead) return dispatch->holdAfterRead(kind);
    counting->holdSaveOf("paired", hold == Hold::AfterPairedWrite);
  }
  void waitStepHeld(Hold hold) { hold == Hold::AfterRead ? dispatch->waitHeld() : counting->waitHeld(); }
  void releaseStep(Hold hold) { hold == Hold::AfterRead ? dispatch->release() : counting->release(); }

  // Whether an account pairing response reached the SDK: a marker the console's account sends it
  // after the step arrives after whatever the step sent it.
  bool pairingResponseReached(const Peer& own, const std::string& environment) {
    const auto marker = must(bnd::message::NewDiscoveryResponse()
                                 .ResponseTo(bnd::Bytes(20, 0x4d))
                                 .Status(ResponseStatus::ResponseStatusOk)
                                 .Finish(),
                             "marker");
    must(console->GetAccount(environment).MessageSend(*own.inbox, marker), "send marker");
    sdkInbox.next(ContentType::ContentTypeDiscoveryResponse);
    std::lock_guard lock(sdkInbox.mutex);
    return std::ranges::any_of(sdkInbox.messages, [](const bnd::event::Message& m) {
      return bnd::event::ContentTypeOf(m) == ContentType::ContentTypeAccountPairingResponse;
    });
  }

  // The record and the SDK agree: "paired" exactly when the SDK was sent its grant, "failed"
  // with nothing sent; and the one announcement made is of the status the record ends with.
  void expectRecordAndSdkAgree(const Peer& own, const SDK& sdk, const std::string& ends) {
    const bool sent = pairingResponseReached(own, sdk.Environment);
    const std::string status = stored(sdk).Status;
    EXPECT_EQ(status, ends);
    EXPECT_EQ(sent, status == "paired") << "record " << status << ", grant " << (sent ? "sent" : "not sent");
    EXPECT_EQ(hub.Taken(), std::vector<std::string>{note(sdk, status)});
  }

  // The announcement of the SDK's status as the hub's client reads it.
  std::string note(const SDK& sdk, const std::string& status) {
    return hub_listener::Sdk(sdk.AppID.to_string(), sdk.ID.to_string(), status, sdk.Name);
  }

  hub_listener::HubListener hub;
  std::shared_ptr<StoredAtAnnouncement> announcements;
  std::shared_ptr<TestDispatch> dispatch = std::make_shared<TestDispatch>();
  std::shared_ptr<CountingSDKRepository> counting;
  std::shared_ptr<sdkwf::PairingWorkflow> prod;
  std::shared_ptr<sdkwf::SandboxPairingWorkflow> sandbox;
  Client* console = nullptr;
  std::unique_ptr<::vumo::doubles::DeveloperSdkDouble> sdkDouble;
  std::unique_ptr<::vumo::doubles::MobileAppDouble> mobile;
  std::string groupAddress;
};

// The production pairing up to "pairing": the developer's inbox record, the app, the SDK.
struct ProductionRun {
  zub::models::App app;
  SDK sdk;
};

class ProductionPairingTest : public PairingTest {
 protected:
  // Up to "connecting": the SDK's pairing request is on its way.
  ProductionRun startPairing(bool approve = true, bool signOtherDocument = false) {
    auto& app = developer();
    app.SetApproveSigning(approve);
    app.SetSignOtherDocument(signOtherDocument);
    zub::models::InboxAddress inbox;
    inbox.Name = "Developer";
    inbox.DocumentAddress = app.Identity().String();
    inbox.GroupAddress = groupAddress;
    must(inboxRepo->Create(inbox), "inbox address");
    ProductionRun run{application("production", app.Identity().String()), {}};
    run.sdk = newSdk(run.app, "production", must(sdkDouble->PairingCode(), "pairing code"));

    EXPECT_TRUE(prod->Start({}, run.sdk).has_value());
    EXPECT_EQ(run.sdk.Status, "connecting");
    EXPECT_EQ(stored(run.sdk).Status, "connecting");
    EXPECT_EQ(stored(run.sdk).Address, sdkDouble->InboxAddress().String());
    EXPECT_EQ(hub.Taken(), std::vector<std::string>{note(run.sdk, "connecting")});
    return run;
  }

  ProductionRun runToPairing(bool approve = true, bool signOtherDocument = false) {
    ProductionRun run = startPairing(approve, signOtherDocument);
    const auto handled = dispatch->waitHandled(ContentType::ContentTypeAccountPairingRequest);
    EXPECT_TRUE(handled.found && handled.ok);
    run.sdk = stored(run.sdk);
    EXPECT_EQ(run.sdk.Status, "pairing");
    EXPECT_EQ(hub.Taken(), std::vector<std::string>{note(run.sdk, "pairing")});
    // The request id is the pairing request's raw 20-byte id, stored and read with its length.
    EXPECT_EQ(bnd::Bytes(run.sdk.RequestID.begin(), run.sdk.RequestID.end()), sdkDouble->PairingRequestId().value());
    EXPECT_EQ(run.sdk.PairingRequestAddress, sdkDouble->PairingKey().String());
    EXPECT_EQ(run.sdk.SigningRequestID.size(), 40u);
    return run;
  }
};

TEST_F(ProductionPairingTest, ApprovedGrantReachesTheSdkAndEveryStepIsSavedAndAnnounced) {
  const ProductionRun run = runToPairing();
  const auto answer = mobile->WaitForAnswerTo(rawId(run.sdk.SigningRequestID), kWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, ResponseStatus::ResponseStatusOk);
  const auto handled = dispatch->waitHandled(ContentType::ContentTypeSigningResponse);
  EXPECT_TRUE(handled.found && handled.ok);

  const auto paired = sdkDouble->WaitForPairing(kWait);
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->status, ResponseStatus::ResponseStatusCreated);
  EXPECT_EQ(paired->response_to, sdkDouble->PairingRequestId());
  EXPECT_EQ(paired->document_address, run.app.DocumentAddress);
  ASSERT_TRUE(paired->operation);
  EXPECT_TRUE(sdkDouble->GrantsPairingKey(*paired->operation));
  EXPECT_TRUE(paired->operation->SignedBy(mobile->InvocationKey()));

  SDK done = stored(run.sdk);
  EXPECT_EQ(done.Status, "paired");
  EXPECT_EQ(hub.Taken(), std::vector<std::string>{note(run.sdk, "paired")});
  // Each status was stored before it was announced.
  const std::vector<std::pair<std::string, std::string>> everyStep{
      {"connecting", "connecting"}, {"pairing", "pairing"}, {"paired", "paired"}};
  EXPECT_EQ(announcements->announced(), everyStep);

  // A paired SDK is saved unchanged and announced no more.
  const int saves = counting->updates;
  EXPECT_TRUE(prod->Continue({}, done, {}).has_value());
  EXPECT_EQ(counting->updates, saves + 1);
  EXPECT_EQ(stored(run.sdk).Status, "paired");
  EXPECT_TRUE(hub.Taken().empty());
}

TEST_F(ProductionPairingTest, DeclinedSigningLeavesTheSdkPairingAndSendsNothing) {
  const ProductionRun run = runToPairing(false);
  const auto answer = mobile->WaitForAnswerTo(rawId(run.sdk.SigningRequestID), kWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, ResponseStatus::ResponseStatusForbidden);
  const auto handled = dispatch->waitHandled(ContentType::ContentTypeSigningResponse);
  EXPECT_TRUE(handled.found && handled.ok);  // the step's failure is logged, the save succeeds
  const SDK after = stored(run.sdk);
  EXPECT_EQ(after.Status, "pairing");
  EXPECT_EQ(after.RequestID, run.sdk.RequestID);
  EXPECT_TRUE(hub.Taken().empty());
  EXPECT_FALSE(sdkDouble->WaitForPairing(0ms).has_value());
}

TEST_F(ProductionPairingTest, GrantNotSignedByTheDevelopersInvocationKeyIsRefused) {
  dispatch->setOpen(false);
  const ProductionRun run = runToPairing();
  // The application's developer is now someone else: the app's signature is not theirs.
  zub::models::App app = run.app;
  auto [other, executed] = console->CreateSelfSignedIdentity({}, "production");
  must(std::move(executed), "other identity");
  app.DeveloperAddress = other->String();
  must(appRepo->Update(app), "app");
  dispatch->setOpen(true);

  const auto handled = dispatch->waitHandled(ContentType::ContentTypeSigningResponse);
  EXPECT_TRUE(handled.found && handled.ok);
  EXPECT_EQ(stored(run.sdk).Status, "pairing");
  EXPECT_TRUE(hub.Taken().empty());
  EXPECT_FALSE(sdkDouble->WaitForPairing(0ms).has_value());
}

TEST_F(ProductionPairingTest, GrantWhoseSignatureOfTheDevelopersKeyDoesNotVerifyIsRefused) {
  // The response names the developer's invocation key as signer, but the signature is over
  // another document's bytes.
  const ProductionRun run = runToPairing(true, true);
  const auto answer = mobile->WaitForAnswerTo(rawId(run.sdk.SigningRequestID), kWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, ResponseStatus::ResponseStatusOk);
  const auto handled = dispatch->waitHandled(ContentType::ContentTypeSigningResponse);
  EXPECT_TRUE(handled.found && handled.ok);
  EXPECT_EQ(stored(run.sdk).Status, "pairing");
  EXPECT_TRUE(hub.Taken().empty());
  EXPECT_FALSE(sdkDouble->WaitForPairing(0ms).has_value());
}

// The deadline passes once the step handling the SDK's pairing request has sent the developer
// its signing request, before it saves "pairing": the record stays "failed", the step announces
// nothing, and the developer's approval that follows sends the SDK nothing.
TEST_F(ProductionPairingTest, DeadlinePassingWhileTheSigningRequestStepSavesLeavesTheRecordFailed) {
  counting->holdSaveOf("pairing");
  const ProductionRun run = startPairing();
  deadlinePassesWhileAStepIsHeld(run.sdk);
  const auto handled = dispatch->waitHandled(ContentType::ContentTypeAccountPairingRequest);
  EXPECT_TRUE(handled.found && handled.ok);
  EXPECT_EQ(stored(run.sdk).Status, "failed");
  EXPECT_TRUE(hub.Taken().empty());

  const auto approval = dispatch->waitHandled(ContentType::ContentTypeSigningResponse);
  EXPECT_FALSE(approval.found);
  EXPECT_EQ(stored(run.sdk).Status, "failed");
  EXPECT_TRUE(hub.Taken().empty());
  EXPECT_FALSE(sdkDouble->WaitForPairing(0ms).has_value());
}

// The pairing deadline passes while the step that hands the SDK the grant its developer signed
// is held (kHeldSteps): held before "paired" is stored, the record ends "failed" and the SDK is
// sent nothing; held after, the record stays "paired" and the SDK has its grant. Never "failed"
// with the grant sent.
class ProductionGrantDeadlineTest : public ProductionPairingTest, public ::testing::WithParamInterface<HeldStep> {};

TEST_P(ProductionGrantDeadlineTest, RecordAndSdkAgree) {
  const HeldStep& at = GetParam();
  auto& app = developer();
  zub::models::InboxAddress inbox;
  inbox.Name = "Developer";
  inbox.DocumentAddress = app.Identity().String();
  inbox.GroupAddress = groupAddress;
  must(inboxRepo->Create(inbox), "inbox address");
  const auto application = this->application("production", app.Identity().String());
  const Peer own = ownSdk();
  SDK sdk = newSdk(application, "production", codeOf(own));
  ManualDeadline deadline(*this, sdk);
  dispatch->setOpen(false);
  ASSERT_TRUE(prod->Start({}, sdk).has_value());
  ASSERT_EQ(stored(sdk).Status, "connecting");
  askForPairing(own);
  const auto asked = dispatch->waitHandled(ContentType::ContentTypeAccountPairingRequest);
  EXPECT_TRUE(asked.found && asked.ok);
  ASSERT_EQ(stored(sdk).Status, "pairing");
  EXPECT_EQ(hub.Taken(), (std::vector<std::string>{note(sdk, "connecting"), note(sdk, "pairing")}));

  // The developer's approval is on its way; its step is held where the case says.
  holdStep(at.hold, ContentType::ContentTypeSigningResponse);
  dispatch->setOpen(true);
  waitStepHeld(at.hold);
  deadline.pass();
  releaseStep(at.hold);
  EXPECT_TRUE(dispatch->waitHandled(ContentType::ContentTypeSigningResponse).found);
  expectRecordAndSdkAgree(own, sdk, at.ends);
}

INSTANTIATE_TEST_SUITE_P(HeldSteps, ProductionGrantDeadlineTest, ::testing::ValuesIn(kHeldSteps), heldStepName);

TEST_F(PairingTest, PairingRequestFromAnotherSenderThanTheSdkIsRefused) {
  const auto app = application("production", "");
  SDK victim = newSdk(app, "production", "unused");
  victim.Status = "connecting";
  victim.Address = sdkDouble->InboxAddress().String();
  victim.RequestID = "00112233445566778899aabbccddeeff00112233";
  must(sdkRepo->Update(victim), "victim");
  hub.Taken();

  const Peer intruder = peer("intruder", sdkInbox);
  SDK scratch;
  scratch.Environment = "production";
  const auto group = connect(*console, intruder, sdkInbox, scratch);
  must(intruder.account->MessageSend(group, pairingRequestNaming(sdkDouble->InboxAddress())), "send forged request");

  const auto handled = dispatch->waitHandled(ContentType::ContentTypeAccountPairingRequest);
  EXPECT_TRUE(handled.found && handled.ok);
  const SDK after = stored(victim);
  EXPECT_EQ(after.Status, "connecting");
  EXPECT_EQ(after.RequestID, victim.RequestID);
  EXPECT_EQ(after.PairingRequestAddress, "");
  EXPECT_TRUE(hub.Taken().empty());
}

TEST_F(PairingTest, SandboxPairingSignsTheGrantWithTheApplicationsKey) {
  const auto app = application("sandbox", "");
  SDK sdk = newSdk(app, "sandbox", must(sdkDouble->PairingCode(), "pairing code"));
  ASSERT_TRUE(sandbox->Start({}, sdk).has_value());
  EXPECT_EQ(stored(sdk).Status, "connecting");
  EXPECT_EQ(hub.Taken(), std::vector<std::string>{note(sdk, "connecting")});

  // The request reaches the sandbox workflow through the delegator.
  const auto handled = dispatch->waitHandled(ContentType::ContentTypeAccountPairingRequest);
  EXPECT_TRUE(handled.found && handled.ok);
  const auto paired = sdkDouble->WaitForPairing(kWait);
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->status, ResponseStatus::ResponseStatusCreated);
  EXPECT_EQ(paired->response_to, sdkDouble->PairingRequestId());
  EXPECT_EQ(paired->document_address, app.DocumentAddress);
  ASSERT_TRUE(paired->operation);
  EXPECT_TRUE(sdkDouble->GrantsPairingKey(*paired->operation));

  const SDK done = stored(sdk);
  EXPECT_EQ(done.Status, "paired");
  EXPECT_EQ(bnd::Bytes(done.RequestID.begin(), done.RequestID.end()), sdkDouble->PairingRequestId().value());
  EXPECT_EQ(done.PairingRequestAddress, sdkDouble->PairingKey().String());
  EXPECT_TRUE(done.SigningRequestID.empty());
  EXPECT_EQ(hub.Taken(), std::vector<std::string>{note(sdk, "paired")});
}

// The pairing deadline passes while the sandbox step that signs and sends the SDK its grant is
// held (kHeldSteps): held before "paired" is stored, the record ends "failed" and the SDK is sent
// nothing; held after, the record stays "paired" and the SDK has its grant. Never "failed" with
// the grant sent.
class SandboxGrantDeadlineTest : public PairingTest, public ::testing::WithParamInterface<HeldStep> {};

TEST_P(SandboxGrantDeadlineTest, RecordAndSdkAgree) {
  const HeldStep& at = GetParam();
  const auto app = application("sandbox", "");
  const Peer own = ownSdk();
  SDK sdk = newSdk(app, "sandbox", codeOf(own));
  ManualDeadline deadline(*this, sdk);
  ASSERT_TRUE(sandbox->Start({}, sdk).has_value());
  ASSERT_EQ(stored(sdk).Status, "connecting");
  EXPECT_EQ(hub.Taken(), std::vector<std::string>{note(sdk, "connecting")});

  holdStep(at.hold, ContentType::ContentTypeAccountPairingRequest);
  askForPairing(own);
  waitStepHeld(at.hold);
  deadline.pass();
  releaseStep(at.hold);
  EXPECT_TRUE(dispatch->waitHandled(ContentType::ContentTypeAccountPairingRequest).found);
  expectRecordAndSdkAgree(own, sdk, at.ends);
}

INSTANTIATE_TEST_SUITE_P(HeldSteps, SandboxGrantDeadlineTest, ::testing::ValuesIn(kHeldSteps), heldStepName);

// The console's log while it lives: what the pairing steps log at warning level and above.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()), previous_(zub::logging::Default()) {
    if (file_ == nullptr) throw std::runtime_error("no temporary file for the log");
    zub::logging::SetDefault(std::make_shared<const zub::logging::Logger>(file_, zub::logging::Level::Warn));
  }
  ~CapturedLog() {
    zub::logging::SetDefault(previous_);
    std::fclose(file_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // The lines that hold every one of `parts`.
  std::vector<std::string> linesWith(std::initializer_list<std::string> parts) {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> found;
    char buffer[4096];
    std::string line;
    while (std::fgets(buffer, sizeof buffer, file_) != nullptr) {
      line += buffer;
      if (line.back() != '\n') continue;
      if (std::ranges::all_of(parts, [&](const std::string& part) { return line.find(part) != std::string::npos; }))
        found.push_back(line);
      line.clear();
    }
    std::fseek(file_, 0, SEEK_END);
    return found;
  }

 private:
  std::FILE* file_;
  std::shared_ptr<const zub::logging::Logger> previous_;
};

// How the send of the grant goes wrong once "paired" is stored: the console's account that sends
// it shares no conversation with the SDK (the SDK's conversation is with the other environment's
// account), so the send fails before the account stores anything; or the relay goes down, so the
// account stores the grant in its outbox for its next connection.
enum class Send { NoConversation, RelayDown };
struct GrantSend {
  const char* name;
  const char* environment;
  Send send;
  const char* ends;  // the status the record ends with
};
const GrantSend kGrantSends[] = {
    {"production with no conversation", "production", Send::NoConversation, "failed"},
    {"sandbox with no conversation", "sandbox", Send::NoConversation, "failed"},
    {"production with the relay down", "production", Send::RelayDown, "paired"},
    {"sandbox with the relay down", "sandbox", Send::RelayDown, "paired"},
};
void PrintTo(const GrantSend& send, std::ostream* out) { *out << send.name; }
std::string grantSendName(const ::testing::TestParamInfo<GrantSend>& info) {
  std::string name = info.param.name;
  std::ranges::replace(name, ' ', '_');
  return name;
}

// A grant whose send fails (kGrantSends): when the console's account did not even store it for
// sending, nothing will ever hand the SDK its grant, so the record ends "failed", the reason is
// logged as the deadline's is, the page is told "failed" (never "paired"), and "Try again" links
// the SDK anew; when the account stored it, the record stays "paired", as the SDK gets its grant
// on the account's next connection.
class GrantSendTest : public PairingTest, public ::testing::WithParamInterface<GrantSend> {};

TEST_P(GrantSendTest, RecordFailsOnlyWhenTheGrantWasNeverStoredForSending) {
  const GrantSend& c = GetParam();
  const std::string environment = c.environment;
  const bool production = environment == "production";
  zub::models::App app;
  if (production) {
    auto& mobileApp = developer();
    zub::models::InboxAddress inbox;
    inbox.Name = "Developer";
    inbox.DocumentAddress = mobileApp.Identity().String();
    inbox.GroupAddress = groupAddress;
    must(inboxRepo->Create(inbox), "inbox address");
    app = application("production", mobileApp.Identity().String());
  } else {
    app = application("sandbox", "");
  }
  app.Status = "created";
  must(appRepo->Update(app), "app status");
  const Peer own = ownSdk();
  CapturedLog log;
  // The developer's approval, which runs the step that sends the grant in production, waits
  // until the announcements before that step are taken.
  dispatch->setOpen(false);
  // The account the SDK shares its conversation with.
  std::string conversation = environment;
  SDK sdk;
  if (c.send == Send::NoConversation) {
    conversation = production ? "sandbox" : "production";
    sdk = newSdk(app, environment, "unused");
    SDK scratch;
    scratch.Environment = conversation;
    const auto group = connect(*console, own, sdkInbox, scratch);
    sdk.Status = "connecting";
    sdk.Address = own.inbox->String();
    must(sdkRepo->Update(sdk), "connecting");
    hub.Taken();
    must(own.account->MessageSend(group, pairingRequestNaming(*own.inbox)), "send pairing request");
  } else {
    sdk = newSdk(app, environment, codeOf(own));
    ASSERT_TRUE((production ? prod->Start({}, sdk) : sandbox->Start({}, sdk)).has_value());
    ASSERT_EQ(stored(sdk).Status, "connecting");
    hub.Taken();
    // The step that sends the grant is held once "paired" is stored, while the relay goes down.
    counting->holdSaveOf("paired", true);
    askForPairing(own);
  }
  // The step that sends the grant: the developer's approval in production, the SDK's request in
  // the sandbox.
  auto grantStep = ContentType::ContentTypeAccountPairingRequest;
  if (production) {
    const auto asked = dispatch->waitHandled(ContentType::ContentTypeAccountPairingRequest);
    EXPECT_TRUE(asked.found && asked.ok);
    EXPECT_EQ(hub.Taken(), std::vector<std::string>{note(sdk, "pairing")});
    grantStep = ContentType::ContentTypeSigningResponse;
  }
  dispatch->setOpen(true);
  if (c.send == Send::RelayDown) {
    counting->waitHeld();
    stopDevnet(SIGTERM);
    counting->release();
  }
  const auto handled = dispatch->waitHandled(grantStep);
  EXPECT_TRUE(handled.found);
  const bool failed = std::string(c.ends) == "failed";
  // The sandbox workflow returns the send's failure; the production one logs it.
  EXPECT_EQ(handled.ok, production || !failed);

  EXPECT_EQ(stored(sdk).Status, c.ends);
  // One announcement, of the status the record ends with, made once that is stored.
  EXPECT_EQ(hub.Taken(), std::vector<std::string>{note(sdk, c.ends)});
  ASSERT_FALSE(announcements->announced().empty());
  EXPECT_EQ(announcements->announced().back(), std::make_pair(std::string(c.ends), std::string(c.ends)));
  // The reason is the send's: the account holds no conversation with the SDK's address.
  const auto reasons = log.linesWith({"grant could not be sent", "sdk_id=" + sdk.ID.to_string(),
                                      bnd::status::New(STATUS_KEY_PAIR_NOT_FOUND).Message()});
  EXPECT_EQ(reasons.size(), failed ? 1u : 0u);
  if (!failed) return;
  EXPECT_FALSE(pairingResponseReached(own, conversation));

  // "Try again": the developer links the SDK anew with the code it shows now, through the
  // environment's own account; the failed record stays listed as it is.
  zub::services::SDKService service(sdkRepo, appRepo, prod, sandbox, announcements);
  const auto again = service.CreateSDK({}, app.ID, "Instance", codeOf(own));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  askForPairing(own);
  const auto asked = dispatch->waitHandled(ContentType::ContentTypeAccountPairingRequest);
  EXPECT_TRUE(asked.found && asked.ok);
  if (production) {
    const auto approved = dispatch->waitHandled(ContentType::ContentTypeSigningResponse);
    EXPECT_TRUE(approved.found && approved.ok);
  }
  EXPECT_EQ(stored(*again).Status, "paired");
  EXPECT_TRUE(pairingResponseReached(own, environment));
  EXPECT_EQ(stored(sdk).Status, "failed");
}

INSTANTIATE_TEST_SUITE_P(GrantSends, GrantSendTest, ::testing::ValuesIn(kGrantSends), grantSendName);

TEST_F(PairingTest, SandboxPairingOfAProductionApplicationFailsAndKeepsTheRecord) {
  const auto app = application("production", "");
  SDK sdk = newSdk(app, "sandbox", must(sdkDouble->PairingCode(), "pairing code"));
  ASSERT_TRUE(sandbox->Start({}, sdk).has_value());
  const SDK connecting = stored(sdk);
  const int saves = counting->updates;
  hub.Taken();

  const auto handled = dispatch->waitHandled(ContentType::ContentTypeAccountPairingRequest);
  EXPECT_TRUE(handled.found);
  EXPECT_FALSE(handled.ok);
  const SDK after = stored(sdk);
  EXPECT_EQ(after.Status, "connecting");
  EXPECT_EQ(after.RequestID, connecting.RequestID);
  EXPECT_EQ(after.PairingRequestAddress, connecting.PairingRequestAddress);
  EXPECT_EQ(counting->updates, saves);
  EXPECT_TRUE(hub.Taken().empty());
}

// Calls that need no counterpart: what each status does without a message, or with a pairing
// code that does not decode.
TEST_F(PairingTest, TransitionsWithoutACounterpart) {
  struct Case {
    const char* name;
    bool sandboxWorkflow;
    const char* environment;
    const char* status;
    const char* error;   // empty: success
    int saves;
    const char* statusAfter;
  };
  const Case cases[] = {
      {"undecodable code", false, "production", "created", "failed to decode anonymous message", 1, "created"},
      {"connecting without message", false, "production", "connecting", "", 0, "connecting"},
      {"pairing without message", false, "production", "pairing", "", 0, "pairing"},
      {"paired", false, "production", "paired", "", 1, "paired"},
      {"unknown status", false, "production", "archived", "", 1, "archived"},
      {"sandbox undecodable code", true, "sandbox", "created", "failed to decode anonymous message", 0, "created"},
      {"sandbox connecting without message", true, "sandbox", "connecting", "", 0, "connecting"},
      {"sandbox paired", true, "sandbox", "paired", "", 0, "paired"},
      {"sandbox pairing", true, "sandbox", "pairing", "unhandled sdk status in sandbox workflow", 0, "pairing"},
      {"sandbox given a production SDK", true, "production", "created", "sandbox workflow called for non-sandbox SDK",
       0, "created"},
  };
  const auto app = application("sandbox", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SDK sdk = newSdk(app, c.environment, "not a pairing code");
    sdk.Status = c.status;
    must(sdkRepo->Update(sdk), "status");
    const SDK before = stored(sdk);
    const int saves = counting->updates;
    hub.Taken();

    const auto done = c.sandboxWorkflow ? sandbox->Start({}, sdk) : prod->Start({}, sdk);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().text();
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_TRUE(done.error().text().starts_with(c.error)) << done.error().text();
    }
    EXPECT_EQ(counting->updates - saves, c.saves);
    const SDK after = stored(sdk);
    EXPECT_EQ(after.Status, c.statusAfter);
    EXPECT_EQ(after.Address, before.Address);
    EXPECT_EQ(after.RequestID, before.RequestID);
    EXPECT_TRUE(hub.Taken().empty());
  }
}

// Every pairing code that cannot start a pairing, through the SDK service as the console's
// handler calls it: refused as the user's to correct (the handler answers 400 and the dialog
// stays open) or, when nothing shows it until the SDK does not answer, ended as "failed" at
// the deadline. Never a failure of the console's own (500) and never "connecting" for good.
// The deadline's timer is the test's: it fires when the test says so.
TEST_F(PairingTest, CodesThatCannotPairAreRefusedOrFailAtTheDeadline) {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  auto deadline = std::make_shared<zub::services::PairingDeadline>(
      sdkRepo, announcements, 120s,
      [&](std::chrono::milliseconds delay, std::function<void()> task) { timers.emplace_back(delay, std::move(task)); });
  zub::services::SDKService service(sdkRepo, appRepo, prod, sandbox, announcements);
  service.SetPairingDeadline(deadline);

  // The codes of SDK instances that are gone once they printed them: whatever a changed code
  // still reaches, no one answers from there.
  const ::vumo::doubles::Endpoints devnet{rpc_endpoint(), object_endpoint(), message_endpoint()};
  const auto codeOfAGoneSdk = [&](const std::string& name) {
    auto gone = must(::vumo::doubles::DeveloperSdkDouble::Create({devnet, store_path(name)}), "sdk");
    return must(gone->PairingCode(), "pairing code");
  };
  const std::string code = codeOfAGoneSdk("changed");
  std::vector<std::pair<std::string, std::string>> codes;
  for (int eighth = 0; eighth < 8; ++eighth) {
    const std::size_t at = 3 + eighth * (code.size() - 6) / 8;
    std::string changed = code;
    changed[at] = changed[at] == 'Q' ? 'R' : 'Q';
    codes.emplace_back("character " + std::to_string(at) + " of " + std::to_string(code.size()) + " changed", changed);
  }
  codes.emplace_back("truncated", code.substr(0, code.size() / 2));
  codes.emplace_back("garbage", "not a pairing code");
  codes.emplace_back("a gone SDK's", codeOfAGoneSdk("gone"));

  for (const char* environment : {"production", "sandbox"}) {
    zub::models::App app = application(environment, "");
    app.Status = "created";
    must(appRepo->Update(app), "app status");
    for (const auto& [name, pasted] : codes) {
      SCOPED_TRACE(std::string(environment) + ": " + name);
      timers.clear();
      hub.Taken();
      const auto created = service.CreateSDK({}, app.ID, "Instance", pasted);
      if (!created) {
        EXPECT_TRUE(created.error().Is(zub::services::ErrInvalidPairingCode())) << created.error().text();
        EXPECT_TRUE(timers.empty());
      } else {
        EXPECT_EQ(stored(*created).Status, "connecting");
        ASSERT_EQ(timers.size(), 1u);
        EXPECT_EQ(timers.front().first, 120s);
        hub.Taken();
        timers.front().second();
        EXPECT_EQ(stored(*created).Status, "failed");
        EXPECT_EQ(hub.Taken(), std::vector<std::string>{note(*created, "failed")});
      }
      // No record of the app is left on its way to "paired": a refused code leaves none.
      for (const SDK& left : must(sdkRepo->ListByApp(app.ID), "list")) EXPECT_EQ(left.Status, "failed");
    }
  }
}

// A pairing left unfinished by an earlier run fails at its creation plus the bound; one that
// paired, or failed, is left alone, and a deleted one is not brought back.
TEST_F(PairingTest, DeadlinesOfAnEarlierRunCountFromCreation) {
  const auto app = application("production", "");
  const auto created = zub::models::Time(std::chrono::system_clock::now());
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  zub::services::PairingDeadline deadline(
      sdkRepo, announcements, 120s,
      [&](std::chrono::milliseconds delay, std::function<void()> task) { timers.emplace_back(delay, std::move(task)); },
      [&] { return created + 30s; });
  std::map<std::string, SDK> sdks;
  for (const char* status : {"created", "connecting", "pairing", "paired", "failed"}) {
    SDK sdk = newSdk(app, "production", "unused");
    sdk.Status = status;
    must(sdkRepo->Update(sdk), "status");
    sdks[status] = sdk;
  }
  ASSERT_TRUE(deadline.Resume().has_value());
  ASSERT_EQ(timers.size(), 3u);
  must(sdkRepo->Delete(sdks["pairing"].ID), "delete");
  for (auto& [delay, task] : timers) {
    // Created moments before "now", so the 90 s left are a little more.
    EXPECT_GE(delay, 89s);
    EXPECT_LE(delay, 91s);
    task();
  }
  EXPECT_EQ(stored(sdks["created"]).Status, "failed");
  EXPECT_EQ(stored(sdks["connecting"]).Status, "failed");
  EXPECT_FALSE(must(sdkRepo->GetByID(sdks["pairing"].ID), "deleted").has_value());
  EXPECT_EQ(stored(sdks["paired"]).Status, "paired");
  EXPECT_EQ(stored(sdks["failed"]).Status, "failed");
}

// The deadline's own timer thread: the pairing fails once the bound has passed, announced as
// any status change is, and the deadline stops its thread when it goes.
TEST_F(PairingTest, TheDeadlinesOwnTimerFailsAPairingOnceTheBoundHasPassed) {
  const auto app = application("production", "");
  SDK sdk = newSdk(app, "production", "unused");
  sdk.Status = "connecting";
  must(sdkRepo->Update(sdk), "status");
  hub.Taken();
  {
    zub::services::PairingDeadline deadline(sdkRepo, announcements, 1ms);
    deadline.Watch(sdk);
    EXPECT_EQ(hub.Until(note(sdk, "failed")), std::vector<std::string>{note(sdk, "failed")});
    // A later watch that the deadline does not live to see ends with it.
    deadline.Watch(sdk);
  }
  EXPECT_EQ(stored(sdk).Status, "failed");
}

TEST(Delegator, PicksTheWorkflowByTheSdksEnvironment) {
  SDK sdk;
  sdk.Status = "paired";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"sandbox", "sandbox workflow not configured"},
      {"production", "production workflow not configured"},
      {"", "production workflow not configured"},
      {"Sandbox", "production workflow not configured"},
  };
  sdkwf::DelegatingSDKWorkflowManager none(nullptr, nullptr);
  for (const auto& [environment, error] : cases) {
    sdk.Environment = environment;
    const auto done = none.Continue({}, sdk, {});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), error) << environment;
  }
}

}  // namespace
}  // namespace workflow_sdk_test
