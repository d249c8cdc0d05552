// The organisation setup runs over a devnet process of the test's own: the console's network
// client with its own message dispatch, a real console database, the administrator's mobile
// app as the counterpart, and the announcements read by a websocket client of the real hub.

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "hub_listener.hpp"
#include "identity/role.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/vumo/dispatch.hpp"
#include "internal/workflow/setup/workflow.hpp"
#include "mobile_app_double.hpp"
#include "vumo/test/scaled.hpp"

namespace workflow_setup_test {
namespace {

using namespace bridge_test;
using hub_listener::HubListener;
using zub::models::App;
using zub::models::Organisation;
// gtest's Test has a member named Setup.
using SetupRecord = zub::models::Setup;
namespace setup = zub::setup;

// Upper bound for waits on the mobile app and on the dispatch. waitHandled returns as soon as its
// count is reached, so the length costs time only when a test is failing.
constexpr auto kWait = vumo::test::scaled(20s);

std::string id(const zub::models::Uuid& uuid) { return uuid.to_string(); }

// The setup record keeps request identifiers as hex text, while the mobile app looks answers up by
// raw bytes: the 40 characters of a RequestID become 20 bytes here.
bnd::Bytes rawId(const std::string& hex) {
  const std::string raw = must(zub::encoding::HexDecode(hex), "hex id");
  return bnd::Bytes(raw.begin(), raw.end());
}

// Runs the timeouts when the test says so.
struct ManualScheduler final : setup::Scheduler {
  // Only notes the delay and keeps the task, so a ten-minute timeout costs a test no time. The
  // delays stay listed after FireAll, which empties the tasks alone.
  void After(std::chrono::steady_clock::duration delay, std::function<void()> task) override {
    std::lock_guard lock(mutex);
    delays.push_back(delay);
    tasks.push_back(std::move(task));
  }
  // Takes the tasks out under the lock but runs them without it: a task that calls After again
  // would otherwise deadlock on the mutex. Such a new task waits for the next FireAll. The
  // returned count tells a test how many waits had been started.
  std::size_t FireAll() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex);
      due.swap(tasks);
    }
    for (auto& task : due) task();
    return due.size();
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::duration> delays;
  std::vector<std::function<void()>> tasks;
};

// The console's own dispatch; signing responses wait while the gate is closed, and each one
// handled is counted.
struct GatedDispatch final : zub::vumo::MessageDispatch {
  // Blocks the delivering thread on a signing response until the gate opens, before the inner
  // dispatch has seen it. A test can thus inspect or change the stored run while an approval is on
  // its way. Other content types pass at once, so introductions are not held up.
  void Dispatch(zub::vumo::Account& account, const std::string& environment, const bnd::event::Message& message,
                const zub::vumo::Config& config) override {
    const bool signing = bnd::event::ContentTypeOf(message) == ContentType::ContentTypeSigningResponse;
    if (signing) {
      // The lock ends with this block. The inner dispatch therefore runs without the mutex, and a
      // test can still work the gate or wait on the counter meanwhile.
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return open; });
    }
    inner.Dispatch(account, environment, message, config);
    // Counted after the inner dispatch has returned, so a test that has seen the count knows the
    // response was processed, even when the outcome was to ignore it.
    if (signing) {
      std::lock_guard lock(mutex);
      ++handled;
      changed.notify_all();
    }
  }
  // The gate and the counter share one condition variable, hence notify_all: waking a single
  // waiter could pick one whose own condition has not changed.
  void setOpen(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    changed.notify_all();
  }
  // The count is the total since the fixture was made, not since the last call: a test with two
  // answered runs waits for 1, then for 2. Running out of time throws, so the test does not go on
  // to read a half-finished run.
  void waitHandled(int count) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kWait, [&] { return handled >= count; })) {
      throw std::runtime_error("signing response not handled in time");
    }
  }
  zub::vumo::NetworkDispatch inner;
  std::mutex mutex;
  std::condition_variable changed;
  int handled = 0;
  // Open by default. A test that needs an answer held back must close the gate before Start, since
  // the mobile app may answer as soon as the request arrives.
  bool open = true;
};

// A setup run's ingredients: the organisation, the application if any, the record.
struct SetupRun {
  Organisation org;
  std::optional<App> app;
  SetupRecord record;
};

// Gives each test a console with a running workflow and an administrator already known in
// production and sandbox. Tests start a run with newRun and Start, follow it through the hub's
// announcements, and then compare the database rows.
class SetupWorkflowTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be checked here
    // before its repositories are used.
    if (HasFatalFailure()) return;
    orgRepo = std::make_shared<zub::repositories::OrganisationRepository>(db);
    // The 10min given here is the delay the first test expects to find in the manual scheduler.
    // With that scheduler no timeout fires unless a test calls FireAll.
    workflow = std::make_shared<setup::Workflow>(setup::Dependencies{setupRepo, orgRepo, appRepo, nullptr, nullptr,
                                                                     hub.Service(), "", "", 10min, scheduler});
    // Both the workflow and the gated dispatch have to be in the configuration before the client
    // is opened, because the introductions that follow already go through this dispatch.
    auto made = config();
    made.WorkflowManager = workflow;
    made.Dispatch = dispatch;
    console = &open(std::move(made));
    introduceAdministrator();
  }

  // The order matters. The gate opens first, so no thread stays blocked in Dispatch; then the
  // background runs finish while their clients still exist; only then are the clients closed and
  // the mobile app dropped. The workflow is null if SetUp returned early, while the dispatch is
  // made with the fixture.
  void TearDown() override {
    dispatch->setOpen(true);
    if (workflow) workflow->WaitIdle();
    for (auto& client : clients) EXPECT_TRUE(client->Close().has_value());
    clients.clear();
    mobile.reset();
    BridgeTest::TearDown();
  }

  // The administrator's mobile app scans the console's login code, opens a conversation with the
  // console's sandbox inbox, and introduces itself in both; the console's dispatch writes the
  // inbox record.
  void introduceAdministrator() {
    const ::vumo::doubles::Endpoints devnet{rpc_endpoint(), object_endpoint(), message_endpoint()};
    mobile = must(::vumo::doubles::MobileAppDouble::Create(
                      {devnet, store_path("app"), "http://127.0.0.1:" + object_port_ + "/development/credentials",
                       "admin@example.org"}),
                  "mobile app");
    // Plays the login screen for one environment: the console's key package is wrapped in a
    // discovery request, and that in an anonymous message whose text form is the login code. The
    // offer and the request expire at the same moment, an hour ahead on the network's clock.
    const auto scan = [&](const std::string& environment) {
      const auto expires = networkNow() + 1h;
      const auto offer = must(console->GetAccount(environment).ConnectionNegotiateOutOfBand(
                                  console->GetInbox(environment), expires),
                              "offer");
      const auto request = must(bnd::message::NewDiscoveryRequest().KeyPackage(offer).Expires(expires).Finish(), "request");
      return must(mobile->ScanLoginCode(must(bnd::event::NewAnonymousMessage(request).EncodeToString(), "code")),
                  "scan");
    };
    const auto production = scan("production");
    must(mobile->Introduce(production, {"Ada", std::nullopt, std::nullopt, std::nullopt}), "production introduction");
    // The introduction is handled asynchronously, so the record is polled for. Should this time
    // out, the assertion leaves only this helper, but gtest then skips the test body because SetUp
    // has failed.
    ASSERT_TRUE(test_server::eventually([&] {
      const auto found = inboxRepo->GetByDocumentAddress(admin());
      return found && *found;
    }));
    // The console's sandbox inbox opens a conversation with the key package the app offers it.
    const auto sandbox = must(mobile->Connect(console->GetInbox("sandbox"), kWait), "sandbox conversation");
    must(mobile->Introduce(sandbox, {"Ada", std::nullopt, std::nullopt, std::nullopt}), "sandbox introduction");
    // The record already exists from the production introduction, so its presence proves nothing
    // here. The wait ends when the sandbox conversation has been written into it.
    ASSERT_TRUE(test_server::eventually([&] {
      const auto found = inboxRepo->GetByDocumentAddress(admin());
      return found && *found && (*found)->SandboxGroupAddress == sandbox.String();
    }));
    // Discards what has been announced so far, so that the exact lists in the tests begin with
    // their own run.
    hub.Taken();
  }

  std::string admin() const { return mobile->Identity().String(); }

  // Makes one of three shapes. Without an application the run is for the organisation alone, and
  // appOnly has no effect. With withApp alone the application exists but the record does not name
  // it, so the run starts with the organisation. With appOnly as well the record carries AppID,
  // and the run goes straight to the application.
  SetupRun newRun(bool withApp, const std::string& appEnvironment = "production", bool appOnly = false) {
    SetupRun run;
    run.org.Name = "Acme";
    must(orgRepo->Create(run.org), "organisation");
    if (withApp) {
      App app;
      app.Name = "Console App";
      app.OrganisationID = run.org.ID;
      app.Environment = appEnvironment;
      must(appRepo->Create(app), "app");
      // Copied after Create, because the later lookups and expected announcements use the
      // identifier of the stored row.
      run.app = app;
    }
    run.record.AuthorEmail = "todo";
    run.record.AuthorAddress = admin();
    run.record.OrgID = run.org.ID;
    if (withApp && appOnly) run.record.AppID = run.app->ID;
    must(setupRepo->Create(run.record), "setup");
    return run;
  }

  // Reads the row back, so that the checks see what the workflow persisted and not the test's own
  // copy. A missing row throws from value().
  SetupRecord storedSetup(const SetupRecord& record) { return must(setupRepo->GetByID(record.ID), "setup").value(); }
  Organisation storedOrg(const Organisation& org) { return must(orgRepo->GetByID(org.ID), "org").value(); }
  App storedApp(const App& app) { return must(appRepo->GetByID(app.ID), "app").value(); }

  // The document of an identity the run created, as the network has it.
  bnd::identity::Document published(const std::string& environment, const std::string& address) {
    return must(console->GetAccount(environment).IdentityResolve(bnd::signing::FromAddress(address).value()),
                "resolve");
  }

  // Declared before the workflow and so destroyed after it, since the workflow is given this hub's
  // service.
  HubListener hub;
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
  std::shared_ptr<GatedDispatch> dispatch = std::make_shared<GatedDispatch>();
  std::shared_ptr<zub::repositories::OrganisationRepository> orgRepo;
  std::shared_ptr<setup::Workflow> workflow;
  // Borrowed from open() and not owned here; it must not be used once TearDown has cleared the
  // clients.
  Client* console = nullptr;
  std::unique_ptr<::vumo::doubles::MobileAppDouble> mobile;
};

// Takes one record through both grants. The closed gate holds the organisation's approval back, so
// the waiting state can be read and the application attached before the run moves on.
TEST_F(SetupWorkflowTest, OrganisationThenApplicationRunCompletesWithEveryStepWrittenAndAnnounced) {
  SetupRun run = newRun(true, "production");
  dispatch->setOpen(false);
  ASSERT_TRUE(workflow->Start({}, run.record).has_value());

  // The organisation grant: asked in the sandbox, recorded before the request left.
  EXPECT_EQ(hub.Until(hub_listener::Setup(id(run.record.ID), "creating_org")),
            std::vector<std::string>{hub_listener::Setup(id(run.record.ID), "creating_org")});
  const SetupRecord waitingOrg = storedSetup(run.record);
  EXPECT_EQ(waitingOrg.Status, "creating_org");
  EXPECT_EQ(waitingOrg.ErrorMessage, "");
  // Both are hex text: 20 bytes for the request and 32 bytes for the operation.
  EXPECT_EQ(waitingOrg.RequestID.size(), 40u);
  EXPECT_EQ(waitingOrg.Operation.size(), 64u);
  // The mobile app has answered although the run still waits: the gate holds back the console's
  // handling of the response, not the response itself.
  const auto orgAnswer = mobile->WaitForAnswerTo(rawId(waitingOrg.RequestID), kWait);
  ASSERT_TRUE(orgAnswer.has_value());
  EXPECT_EQ(orgAnswer->status, bnd::message::ResponseStatus::ResponseStatusOk);
  const auto inbox = must(inboxRepo->GetByDocumentAddress(admin()), "inbox").value();
  EXPECT_EQ(orgAnswer->to, inbox.SandboxGroupAddress);
  // The delays are read without the scheduler's mutex, so the background work that adds to them
  // has to be finished first. One wait so far means one delay.
  workflow->WaitIdle();
  ASSERT_EQ(scheduler->delays.size(), 1u);
  EXPECT_EQ(scheduler->delays[0], std::chrono::steady_clock::duration(10min));

  // The application is attached to the run while the organisation's approval is on its way.
  SetupRecord attached = waitingOrg;
  attached.AppID = run.app->ID;
  must(setupRepo->Update(attached), "attach app");
  dispatch->setOpen(true);

  const std::string setupId = id(run.record.ID);
  // The list fixes the order too: the application and the organisation are announced before the
  // setup reports completion, so a listener that sees "completed" has already heard of both.
  EXPECT_EQ(hub.Until(hub_listener::Setup(setupId, "completed")),
            (std::vector<std::string>{hub_listener::Setup(setupId, "creating_app"),
                                      hub_listener::App(id(run.org.ID), id(run.app->ID), "created", "Console App"),
                                      hub_listener::Org(id(run.org.ID), "active", "Acme"),
                                      hub_listener::Setup(setupId, "completed")}));
  // Two responses are expected, one per grant. The "completed" announcement can reach the listener
  // before the dispatch has returned, so the rows are read after this wait.
  dispatch->waitHandled(2);
  EXPECT_EQ(storedOrg(run.org).Status, "active");
  const App app = storedApp(*run.app);
  const SetupRecord done = storedSetup(run.record);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.ErrorMessage, "");
  // The second grant sends a request of its own and replaces the first one in the same record.
  EXPECT_NE(done.RequestID, waitingOrg.RequestID);
  EXPECT_EQ(done.Environment, "production");
  EXPECT_EQ(done.DocumentAddress, app.DocumentAddress);
  EXPECT_EQ(app.Status, "created");
  EXPECT_EQ(app.RequestID, done.RequestID);
  EXPECT_EQ(app.DeveloperAddress, admin());
  // The application's identity is on the network and grants the administrator's own invocation
  // key (not the identity's root, which holds the invocation role too).
  const auto keys = published("production", app.DocumentAddress).SigningKeysWithRoles(bnd::identity::RoleInvocation);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].Matches(mobile->InvocationKey()));
  const auto appAnswer = mobile->WaitForAnswerTo(rawId(done.RequestID), kWait);
  ASSERT_TRUE(appAnswer.has_value());
  // The organisation's answer went to the sandbox conversation, this one to the production
  // conversation, because the application's environment is production.
  EXPECT_EQ(appAnswer->to, inbox.GroupAddress);

  // A second approval of the finished run is refused and changes nothing; the timeouts of the
  // two waits, fired late, find the run answered.
  zub::vumo::Entity again;
  // The sender "again" is no address, yet the error expected below is about the state: a finished
  // run is refused before the sender matters.
  again.RequestID = done.RequestID;
  again.Status = "Ok";
  const auto refused = workflow->Continue({}, "again", again);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "received Vumo response for setup in unexpected state completed (req: " + done.RequestID + ")");
  // An answer does not cancel its timeout. Both tasks are still held, one per wait, and must
  // notice for themselves that the run has moved on.
  EXPECT_EQ(scheduler->FireAll(), 2u);
  EXPECT_EQ(storedSetup(run.record).Status, "completed");
  EXPECT_TRUE(hub.Taken().empty());
}

// The gate stays open, so the approval may be handled while the step that sent the request is
// still finishing. The run must complete without that step overwriting the result.
TEST_F(SetupWorkflowTest, ApplicationRunIsGrantedAtOnceAndSurvivesAnInstantApproval) {
  // Both identifiers set: the application grant is made at once, and the administrator's app
  // answers as soon as the request arrives.
  SetupRun run = newRun(true, "sandbox", true);
  ASSERT_TRUE(workflow->Start({}, run.record).has_value());
  const std::string setupId = id(run.record.ID);
  // There is no creating_org step, because the record names the application from the start. The
  // organisation is still announced, but as "pending", since nobody approved it in this run.
  EXPECT_EQ(hub.Until(hub_listener::Setup(setupId, "completed")),
            (std::vector<std::string>{hub_listener::Setup(setupId, "creating_app"),
                                      hub_listener::App(id(run.org.ID), id(run.app->ID), "created", "Console App"),
                                      hub_listener::Org(id(run.org.ID), "pending", "Acme"),
                                      hub_listener::Setup(setupId, "completed")}));
  workflow->WaitIdle();
  dispatch->waitHandled(1);
  EXPECT_EQ(storedSetup(run.record).Status, "completed");
  EXPECT_EQ(storedApp(*run.app).Status, "created");
  EXPECT_EQ(storedOrg(run.org).Status, "pending");
  EXPECT_EQ(storedSetup(run.record).Environment, "sandbox");
  EXPECT_TRUE(hub.Taken().empty());
}

// The same refusal is played against both kinds of run. The organisation stays "pending" and can
// be tried again, whereas an application in the run is marked "failed".
TEST_F(SetupWorkflowTest, DeclinedSigningRequestsFailTheRun) {
  struct Case {
    const char* name;
    bool app;
    const char* waiting;
    const char* error;
    const char* orgAfter;
    const char* appAfter;
  };
  const Case cases[] = {
      {"organisation", false, "creating_org", "organization creation rejected: Forbidden", "pending", nullptr},
      {"application", true, "creating_app", "developer rejected or failed app creation: Forbidden", "pending",
       "failed"},
  };
  // The mobile app still answers, with the status Forbidden that ends both expected errors; a
  // silent app would leave the run to its timeout.
  mobile->SetApproveSigning(false);
  // Kept across the cases because the dispatch's counter is never reset: the first case waits for
  // 1, the second for 2.
  int handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run = newRun(c.app, "production", true);
    ASSERT_TRUE(workflow->Start({}, run.record).has_value());
    const std::string setupId = id(run.record.ID);
    EXPECT_EQ(hub.Until(hub_listener::Setup(setupId, "failed")),
              (std::vector<std::string>{hub_listener::Setup(setupId, c.waiting), hub_listener::Setup(setupId, "failed")}));
    dispatch->waitHandled(++handled);
    const SetupRecord after = storedSetup(run.record);
    EXPECT_EQ(after.Status, "failed");
    EXPECT_EQ(after.ErrorMessage, c.error);
    EXPECT_EQ(storedOrg(run.org).Status, c.orgAfter);
    // The application's failure is announced after the setup's, so Until has stopped short of it.
    // Since waitHandled has passed, Taken finds it here; for the organisation case the list must
    // be empty.
    std::vector<std::string> afterwards;
    if (c.appAfter) {
      EXPECT_EQ(storedApp(*run.app).Status, c.appAfter);
      afterwards.push_back(hub_listener::App(id(run.org.ID), id(run.app->ID), "failed", run.app->Name));
    }
    EXPECT_EQ(hub.Taken(), afterwards);
  }
}

// The closed gate gives the test time to swap the identity in the inbox record after the request
// has been answered but before the answer is checked.
TEST_F(SetupWorkflowTest, ApprovalNotSignedByTheAdministratorsInvocationKeyIsRefused) {
  dispatch->setOpen(false);
  SetupRun run = newRun(false);
  ASSERT_TRUE(workflow->Start({}, run.record).has_value());
  const std::string setupId = id(run.record.ID);
  hub.Until(hub_listener::Setup(setupId, "creating_org"));
  // While the approval is on its way, the administrator's sandbox identity becomes another one:
  // the app's signature is not by a key of that identity, nor is its answer that identity's. It
  // is ignored and the run waits for the administrator.
  auto record = must(inboxRepo->GetByDocumentAddress(admin()), "inbox").value();
  // The result of creating the identity is checked before its address goes into the record, so a
  // failed creation cannot pass for the refusal under test.
  auto [other, executed] = console->CreateSelfSignedIdentity({}, "sandbox");
  must(std::move(executed), "other identity");
  record.SandboxDocumentAddress = other->String();
  must(inboxRepo->Update(record), "inbox");
  dispatch->setOpen(true);

  // An ignored answer is not announced, so the counter is the only sign that it has been processed
  // and that the unchanged row means something.
  dispatch->waitHandled(1);
  const SetupRecord after = storedSetup(run.record);
  EXPECT_EQ(after.Status, "creating_org");
  EXPECT_EQ(after.ErrorMessage, "");
  EXPECT_EQ(storedOrg(run.org).Status, "pending");
  EXPECT_TRUE(hub.Taken().empty());
}

// Unlike an answer from a stranger, which is ignored, this one does come from the administrator. A
// bad signature in it therefore ends the run.
TEST_F(SetupWorkflowTest, ApprovalWhoseSignatureOfTheRightKeyDoesNotVerifyIsRefused) {
  // The response names the administrator's invocation key as signer, but the signature is over
  // another document's bytes.
  mobile->SetSignOtherDocument(true);
  SetupRun run = newRun(false);
  ASSERT_TRUE(workflow->Start({}, run.record).has_value());
  const std::string setupId = id(run.record.ID);
  EXPECT_EQ(hub.Until(hub_listener::Setup(setupId, "failed")),
            (std::vector<std::string>{hub_listener::Setup(setupId, "creating_org"), hub_listener::Setup(setupId, "failed")}));
  dispatch->waitHandled(1);
  const SetupRecord after = storedSetup(run.record);
  EXPECT_EQ(after.ErrorMessage, "signing response not signed by the administrator's invocation key");
  EXPECT_EQ(storedOrg(run.org).Status, "pending");
}

TEST_F(SetupWorkflowTest, ApprovalOfAnotherOperationFailsTheRunAndLeavesTheOrganisation) {
  // Keeps the mobile app's real approval from completing the run before the test delivers its own
  // answer.
  dispatch->setOpen(false);
  SetupRun run = newRun(false);
  ASSERT_TRUE(workflow->Start({}, run.record).has_value());
  const std::string setupId = id(run.record.ID);
  hub.Until(hub_listener::Setup(setupId, "creating_org"));
  zub::vumo::Entity other;
  other.RequestID = storedSetup(run.record).RequestID;
  other.Status = "Ok";
  // As long as a stored operation, so it is the content that differs and not the form. The sender
  // passed to Continue is the administrator's inbox, which lets the check get as far as the hash.
  other.OperationHash = std::string(64, '0');
  const auto refused = workflow->Continue({}, mobile->InboxAddress().String(), other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "organization operation hash mismatch");
  // Continue has finished the transition when it returns, so there is no need to wait with Until.
  EXPECT_EQ(hub.Taken(), std::vector<std::string>{hub_listener::Setup(setupId, "failed")});
  EXPECT_EQ(storedSetup(run.record).ErrorMessage, "organization operation hash mismatch");
  EXPECT_EQ(storedOrg(run.org).Status, "pending");
}

// Only a key the administrator's identity holds answers for the administrator: a refusal or
// an approval from any other sender is ignored, and the run goes on with the administrator's
// own answer.
TEST_F(SetupWorkflowTest, AnAnswerFromAnotherSenderLeavesTheRunWaitingForTheAdministrator) {
  dispatch->setOpen(false);
  SetupRun run = newRun(false);
  ASSERT_TRUE(workflow->Start({}, run.record).has_value());
  const std::string setupId = id(run.record.ID);
  hub.Until(hub_listener::Setup(setupId, "creating_org"));
  const SetupRecord waiting = storedSetup(run.record);
  // A well-formed address, since the key exists in the console's keychain, but one that belongs to
  // no identity.
  const auto stranger = must(console->GetAccount("sandbox").KeychainSigningCreate(), "stranger key");
  struct Case {
    const char* name;
    std::string sender;
    const char* status;
  };
  const Case cases[] = {
      {"a refusal from a key of no identity", stranger.String(), "Forbidden"},
      {"an approval from a key of no identity", stranger.String(), "Ok"},
      {"a refusal from a sender that is no address", "peer", "Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zub::vumo::Entity answer;
    answer.RequestID = waiting.RequestID;
    answer.Status = c.status;
    // The request and the operation are the right ones, so the sender is all that is left to
    // refuse.
    answer.OperationHash = waiting.Operation;
    const auto refused = workflow->Continue({}, c.sender, answer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "signing response not sent by the administrator");
    // The run has to be untouched after each case, because the next case is delivered to the same
    // run.
    EXPECT_EQ(storedSetup(run.record).Status, "creating_org");
    EXPECT_EQ(storedSetup(run.record).ErrorMessage, "");
  }
  EXPECT_TRUE(hub.Taken().empty());

  // Releases the administrator's own answer, held since Start. With no application attached the
  // run goes from creating_org directly to "completed".
  dispatch->setOpen(true);
  EXPECT_EQ(hub.Until(hub_listener::Setup(setupId, "completed")),
            std::vector<std::string>{hub_listener::Setup(setupId, "completed")});
  EXPECT_EQ(storedOrg(run.org).Status, "active");
}

TEST_F(SetupWorkflowTest, UnansweredRequestTimesOutAndALateApprovalIsRefused) {
  dispatch->setOpen(false);
  SetupRun run = newRun(false);
  ASSERT_TRUE(workflow->Start({}, run.record).has_value());
  const std::string setupId = id(run.record.ID);
  hub.Until(hub_listener::Setup(setupId, "creating_org"));
  // The announcement does not prove that the timeout has been scheduled yet. Without this wait
  // FireAll could find nothing to run.
  workflow->WaitIdle();
  const SetupRecord waiting = storedSetup(run.record);

  EXPECT_EQ(scheduler->FireAll(), 1u);
  EXPECT_EQ(hub.Taken(), std::vector<std::string>{hub_listener::Setup(setupId, "failed")});
  const SetupRecord timedOut = storedSetup(run.record);
  EXPECT_EQ(timedOut.Status, "failed");
  EXPECT_EQ(timedOut.ErrorMessage,
            "approval timed out waiting for signing response (req: " + waiting.RequestID + ")");

  // The approval that comes now finds the run failed and changes nothing.
  dispatch->setOpen(true);
  // The count shows that the late approval was really looked at, so the checks below do not pass
  // merely because it had not arrived.
  dispatch->waitHandled(1);
  EXPECT_EQ(storedSetup(run.record).Status, "failed");
  EXPECT_EQ(storedOrg(run.org).Status, "pending");
  EXPECT_TRUE(hub.Taken().empty());
}

TEST_F(SetupWorkflowTest, FailedGrantsFailTheRunBeforeItWaits) {
  struct Case {
    const char* name;
    bool app;
    const char* author;
    const char* error;
  };
  // Has the form of an address, 66 hex characters, but no inbox record. The cases keep pointers
  // into this string, so it must outlive the table.
  const std::string stranger = "02" + std::string(64, 'a');
  const Case cases[] = {
      {"organisation, author without inbox record", false, stranger.c_str(),
       "failed to grant org permission: no inbox address found for document address "},
      {"organisation, no author", false, "", "author address is required"},
      {"application, author without inbox record", true, stranger.c_str(),
       "failed to grant invocation permission for app: no inbox address found for document address "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run = newRun(c.app, "production", true);
    // Changed in the copy given to Start, after the row was created with the administrator's
    // address. The expected errors show that the run goes by this copy.
    run.record.AuthorAddress = c.author;
    ASSERT_TRUE(workflow->Start({}, run.record).has_value());
    const std::string setupId = id(run.record.ID);
    EXPECT_EQ(hub.Until(hub_listener::Setup(setupId, "failed")),
              std::vector<std::string>{hub_listener::Setup(setupId, "failed")});
    // No request leaves in these cases, so there is no response to count. WaitIdle makes sure the
    // application's failure, announced after the setup's, is out before Taken is called.
    workflow->WaitIdle();
    const SetupRecord after = storedSetup(run.record);
    EXPECT_EQ(after.Status, "failed");
    // Compared by its beginning, because two of the messages go on with the address that was not
    // found.
    EXPECT_TRUE(after.ErrorMessage.starts_with(c.error)) << after.ErrorMessage;
    EXPECT_EQ(after.RequestID, "");
    // Nothing will carry the application further: it is failed, never left "pending".
    std::vector<std::string> afterwards;
    if (c.app) {
      EXPECT_EQ(storedApp(*run.app).Status, "failed");
      afterwards.push_back(hub_listener::App(id(run.org.ID), id(run.app->ID), "failed", run.app->Name));
    }
    EXPECT_EQ(hub.Taken(), afterwards);
  }
  // No run got as far as waiting, so none may leave a timeout behind.
  EXPECT_TRUE(scheduler->tasks.empty());
}

TEST_F(SetupWorkflowTest, SandboxApplicationGetsASelfSignedIdentity) {
  SetupRun run = newRun(true, "sandbox");
  // A copy, because CreateSandboxApp writes the new status and addresses into its argument. The
  // test then compares that argument with the stored row and with the identity on the network.
  App app = *run.app;
  ASSERT_TRUE(workflow->CreateSandboxApp({}, admin(), app).has_value());
  EXPECT_EQ(app.Status, "created");
  EXPECT_EQ(app.DeveloperAddress, admin());
  const App stored = storedApp(app);
  EXPECT_EQ(stored.Status, "created");
  EXPECT_EQ(stored.DocumentAddress, app.DocumentAddress);
  EXPECT_EQ(published("sandbox", app.DocumentAddress).SigningKeysWithRoles(bnd::identity::RoleInvocation).size(), 1u);
  EXPECT_TRUE(hub.Taken().empty());
}

}  // namespace
}  // namespace workflow_setup_test
