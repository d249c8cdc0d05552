// The setup runs' transitions that need no network: terminal and unknown states, unexpected
// events and data, missing records and identifiers, and no network client. A real console
// database; announcements read by a websocket client of the real hub.

#include <gtest/gtest.h>

#include "hub_listener.hpp"
#include "internal/database/database.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/workflow/setup/workflow.hpp"
#include "temp_dir.hpp"
#include "vumo/test/scaled.hpp"

namespace workflow_setup_transitions_test {
namespace {

namespace setup = zub::setup;
using zub::models::App;
using zub::models::Organisation;
// gtest's Test has a member named Setup.
using SetupRecord = zub::models::Setup;
using zub::models::Uuid;

// Throws instead of asserting, because gtest's fatal assertions cannot be used in a function that
// returns a value. An exception from SetUp or a test body is reported as a failure. For a void
// result there is nothing to hand back.
template <class T, class E>
T must(std::expected<T, E> result) {
  if (!result) throw std::runtime_error("test setup failed");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Drives the state machine directly, without a console. The rows are real, so a test can place a
// run in whatever state it needs, send one event, and then compare the row, the error and the
// announcements.
class TransitionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = must(zub::database::open_and_migrate(dir.file("console.db")));
    setupRepo = std::make_shared<zub::repositories::SetupRepository>(db);
    orgRepo = std::make_shared<zub::repositories::OrganisationRepository>(db);
    appRepo = std::make_shared<zub::repositories::AppRepository>(db);
    // The two null entries are what leave the runs without a network client, so a grant or an
    // accepted approval ends in an error about the missing client.
    deps = setup::Dependencies{setupRepo, orgRepo, appRepo, nullptr, nullptr, hub.Service()};
    org.Name = "Acme";
    must(orgRepo->Create(org));
    app.Name = "App";
    app.OrganisationID = org.ID;
    app.Environment = "production";
    must(appRepo->Create(app));
  }

  // A run in `status`, waiting for a request of its own ("req-<n>") with operation "hash-1".
  SetupRecord record(const std::string& status, bool withOrg, bool withApp) {
    SetupRecord made;
    made.AuthorAddress = "02" + std::string(64, 'b');
    if (withOrg) made.OrgID = org.ID;
    if (withApp) made.AppID = app.ID;
    must(setupRepo->Create(made));
    made.RequestID = "req-" + std::to_string(++records);
    made.Operation = "hash-1";
    made.Environment = "production";
    must(setupRepo->Update(made));
    must(setupRepo->UpdateStatus(made.ID, status, ""));
    made.Status = status;
    return made;
  }
  SetupRecord stored(const SetupRecord& made) { return must(setupRepo->GetByID(made.ID)).value(); }

  // Declared before the database and so destroyed after it, which keeps the directory in place
  // while the file in it is open.
  zub::test_support::TempDir dir;
  hub_listener::HubListener hub;
  std::shared_ptr<zub::database::Database> db;
  std::shared_ptr<zub::repositories::SetupRepository> setupRepo;
  std::shared_ptr<zub::repositories::OrganisationRepository> orgRepo;
  std::shared_ptr<zub::repositories::AppRepository> appRepo;
  // Each test has its own copy and may change it, but has to do so before building a state machine
  // or workflow from it.
  setup::Dependencies deps;
  Organisation org;
  App app;
  int records = 0;
};

// The default request identifier belongs only to a test's first record. That is enough for
// HandleEvent, which is given the run itself: the case "creating_app, other operation" uses the
// seventeenth record, "req-17", and still fails on the hash.
zub::vumo::Entity entity(const std::string& status, const std::string& hash, const std::string& requestId = "req-1") {
  zub::vumo::Entity made;
  made.RequestID = requestId;
  made.Status = status;
  made.OperationHash = hash;
  return made;
}

TEST_F(TransitionsTest, EveryStateAndEventWithoutANetworkClient) {
  // The cases hold pointers to these three, so they must outlive the table.
  const zub::vumo::Entity notAcceptable = entity("Not Acceptable", "hash-1");
  const zub::vumo::Entity otherHash = entity("Ok", "hash-2");
  const zub::vumo::Entity approved = entity("Ok", "hash-1");
  struct Case {
    const char* name;
    const char* status;
    bool withOrg, withApp;
    const char* event;
    setup::EventData data;
    std::string error;
    const char* statusAfter;  // the stored status; "failed" also means one "failed" announcement
    const char* appAfter;     // "failed" for a run of the application: announced after the setup
  };
  // The first three rows refuse the event and leave the run as it was; the rest fail it. For an
  // approval in creating_app three checks are told apart: "Not Acceptable" with the right hash
  // stops at the status, "Ok" with "hash-2" at the operation, and "Ok" with "hash-1" gets through
  // to the missing client.
  const Case cases[] = {
      {"completed is terminal", "completed", true, false, "StartWorkflow", {},
       "cannot process events in terminal state: completed", "completed", "pending"},
      {"failed is terminal", "failed", true, false, "OrgApprovalReceived", &approved,
       "cannot process events in terminal state: failed", "failed", "pending"},
      {"unknown state", "processing", true, false, "StartWorkflow", {}, "unknown state: processing", "processing",
       "pending"},
      {"pending, approval", "pending", true, false, "AppApprovalReceived", &approved,
       "unexpected event in pending state: AppApprovalReceived", "failed", "pending"},
      {"pending, no identifiers", "pending", false, false, "StartWorkflow", {},
       "setup record is invalid: missing both OrgID and AppID", "failed", "pending"},
      {"pending organisation, no client", "pending", true, false, "StartWorkflow", {},
       "sandbox vumo client is not configured", "failed", "pending"},
      {"pending application, no client", "pending", true, true, "StartWorkflow", {}, "client is nil", "failed",
       "failed"},
      {"creating_org, rejected", "creating_org", true, false, "ApprovalRejected", std::string("no thanks"),
       "organization creation rejected: no thanks", "failed", "pending"},
      {"creating_org, approval without entity", "creating_org", true, false, "OrgApprovalReceived", {},
       "invalid data type for OrgApprovalReceived event", "failed", "pending"},
      {"creating_org, approval with text", "creating_org", true, false, "OrgApprovalReceived", std::string("Ok"),
       "invalid data type for OrgApprovalReceived event", "failed", "pending"},
      {"creating_org, other event", "creating_org", true, false, "AppApprovalReceived", &approved,
       "unexpected event in awaiting org approval state: AppApprovalReceived", "failed", "pending"},
      {"creating_org, approval, no client", "creating_org", true, false, "OrgApprovalReceived", &approved,
       "sandbox vumo client is not configured", "failed", "pending"},
      {"creating_app, rejected", "creating_app", true, true, "ApprovalRejected", std::string("later"),
       "app creation rejected: later", "failed", "failed"},
      {"creating_app, approval without entity", "creating_app", true, true, "AppApprovalReceived", {},
       "invalid data type for AppApprovalReceived event", "failed", "failed"},
      {"creating_app, other event", "creating_app", true, true, "StartWorkflow", {},
       "unexpected event in awaiting app approval state: StartWorkflow", "failed", "failed"},
      {"creating_app, not acceptable", "creating_app", true, true, "AppApprovalReceived", &notAcceptable,
       "developer rejected or failed app creation: Not Acceptable", "failed", "failed"},
      {"creating_app, other operation", "creating_app", true, true, "AppApprovalReceived", &otherHash,
       "operation hash mismatch during app creation", "failed", "failed"},
      {"creating_app, approval, no client", "creating_app", true, true, "AppApprovalReceived", &approved,
       "client is nil", "failed", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one application, and an earlier one may have failed it. Without the reset, a
    // later "pending" or "failed" would not be the result of its own case.
    must(appRepo->UpdateStatus(app.ID, "pending"));
    SetupRecord run = record(c.status, c.withOrg, c.withApp);
    setup::StateMachine machine = setup::NewStateMachine(deps, run);
    const auto handled = machine.HandleEvent({}, c.event, c.data);
    ASSERT_FALSE(handled.has_value());
    EXPECT_EQ(handled.error().text(), c.error);
    const SetupRecord after = stored(run);
    EXPECT_EQ(after.Status, c.statusAfter);
    // Tells a run that fails now from one that had already failed. "failed is terminal" ends in
    // "failed" too, but nothing happened to it: its message stays empty and nothing is announced.
    const bool failedNow = std::string(c.statusAfter) == "failed" && std::string(c.status) != "failed";
    EXPECT_EQ(after.ErrorMessage, failedNow ? c.error : "");
    std::vector<std::string> announced;
    if (failedNow) announced.push_back(hub_listener::Setup(run.ID.to_string(), "failed"));
    if (std::string(c.appAfter) == "failed") {
      announced.push_back(hub_listener::App(org.ID.to_string(), app.ID.to_string(), "failed", app.Name));
    }
    // The lists are compared in order, so the setup's failure has to be announced before the
    // application's.
    EXPECT_EQ(hub.Taken(), announced);
    EXPECT_EQ(must(appRepo->GetByID(app.ID))->Status, c.appAfter);
    // No case reaches an approval that counts, so the shared organisation needs no reset between
    // them.
    EXPECT_EQ(must(orgRepo->GetByID(org.ID))->Status, "pending");
  }
}

// The same unexpected event as in the table's "creating_app, other event", but there the
// application was "pending" and failed with the run. Here it already exists, so only the setup
// fails and only the setup is announced.
TEST_F(TransitionsTest, AFailedRunLeavesACreatedApplicationCreated) {
  must(appRepo->UpdateStatus(app.ID, "created"));
  SetupRecord run = record("creating_app", true, true);
  setup::StateMachine machine(deps, run);
  EXPECT_FALSE(machine.HandleEvent({}, setup::kStartWorkflow, {}).has_value());
  EXPECT_EQ(stored(run).Status, "failed");
  EXPECT_EQ(must(appRepo->GetByID(app.ID))->Status, "created");
  EXPECT_EQ(hub.Taken(), std::vector<std::string>{hub_listener::Setup(run.ID.to_string(), "failed")});
}

TEST_F(TransitionsTest, MissingApplicationFailsTheRun) {
  SetupRecord run = record("pending", false, false);
  // Set in the record alone, after the row was stored without one. A random identifier matches no
  // application, and with none to fail, a single announcement is expected.
  run.AppID = must(Uuid::random());
  setup::StateMachine machine(deps, run);
  const auto handled = machine.HandleEvent({}, setup::kStartWorkflow, {});
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error().text(), "app " + run.AppID.to_string() + " not found");
  EXPECT_EQ(stored(run).Status, "failed");
  EXPECT_EQ(hub.Taken(), std::vector<std::string>{hub_listener::Setup(run.ID.to_string(), "failed")});
}

TEST_F(TransitionsTest, WithoutANotifierEveryStepIsStillWritten) {
  // Has to happen before the state machine is built from deps. The failure must then reach the
  // database although there is nobody to tell.
  deps.NotificationSvc = nullptr;
  SetupRecord run = record("pending", false, false);
  setup::StateMachine machine(deps, run);
  EXPECT_FALSE(machine.HandleEvent({}, setup::kStartWorkflow, {}).has_value());
  EXPECT_EQ(stored(run).Status, "failed");
  EXPECT_EQ(stored(run).ErrorMessage, "setup record is invalid: missing both OrgID and AppID");
  EXPECT_TRUE(hub.Taken().empty());
}

TEST_F(TransitionsTest, WorkflowChecksBeforeItRuns) {
  setup::Workflow workflow(deps);

  // Refused at once, nothing written or announced.
  SetupRecord noId;
  // A default record was never stored and has no identifier, so there is no row the workflow could
  // write a failure to; the caller gets the error instead.
  EXPECT_EQ(workflow.Start({}, noId).error().text(), "setup ID is required");
  for (const char* terminal : {"completed", "failed"}) {
    SetupRecord done = record(terminal, true, false);
    EXPECT_EQ(workflow.Start({}, done).error().text(),
              std::string("cannot start workflow, setup is already in terminal state: ") + terminal);
    EXPECT_EQ(stored(done).Status, terminal);
  }
  zub::vumo::Entity none;
  // The identifier is checked before the lookup: an empty one has its own error, and "feed"
  // matches none of the "req-<n>" records.
  EXPECT_EQ(workflow.Continue({}, "peer", none).error().text(), "request ID is missing from the response entity");
  none.RequestID = "feed";
  EXPECT_EQ(workflow.Continue({}, "peer", none).error().text(), "setup not found for request ID 'feed'");
  SetupRecord pending = record("pending", true, false);
  // The request identifier is passed explicitly because this is the third record, "req-3"; the
  // default "req-1" would find the completed run from the loop above.
  const zub::vumo::Entity early = entity("Ok", "hash-1", pending.RequestID);
  EXPECT_EQ(workflow.Continue({}, "peer", early).error().text(),
            "received Vumo response for setup in unexpected state pending (req: " + pending.RequestID + ")");
  // Continue turns the early answer away before it becomes an event. Sent to the state machine, an
  // approval in "pending" would have failed the run, as the table above shows.
  EXPECT_EQ(stored(pending).Status, "pending");
  // A copy, so that the fixture's application stays as it is whatever the call does to its
  // argument.
  App sandboxApp = app;
  EXPECT_EQ(workflow.CreateSandboxApp({}, "02" + std::string(64, 'c'), sandboxApp).error().text(),
            "vumo client not available");
  EXPECT_TRUE(hub.Taken().empty());

  // A status other than "pending" (an empty one included) is forced to "pending" and the run
  // starts; without a client it fails in the background.
  for (const char* status : {"processing", ""}) {
    SCOPED_TRACE(status);
    // The row says "processing" in both rounds; only the record given to Start differs. That a run
    // gets as far as the missing client shows the status was replaced, as the state machine
    // refuses "processing" outright.
    SetupRecord run = record("processing", true, false);
    run.Status = status;
    ASSERT_TRUE(workflow.Start({}, run).has_value());
    const std::string setupId = run.ID.to_string();
    EXPECT_EQ(hub.Until(hub_listener::Setup(setupId, "failed")),
              std::vector<std::string>{hub_listener::Setup(setupId, "failed")});
    // Start has returned before the run ends, so the background work has to be finished before the
    // row is read.
    workflow.WaitIdle();
    EXPECT_EQ(stored(run).Status, "failed");
    EXPECT_EQ(stored(run).ErrorMessage, "sandbox vumo client is not configured");
  }
}

// The tasks are added as 1, 3, 2 with delays of 0 ms, one hour and 20 ms, so running them in the
// order they were added would give a different list. The hour-long task must be dropped with the
// scheduler, or the test would hang.
TEST(ThreadScheduler, RunsTasksInTheOrderTheyFallDueAndDropsTheRestWhenDestroyed) {
  // These three are declared outside the block so that they outlive the scheduler, whose thread
  // uses them through the tasks.
  std::mutex mutex;
  std::condition_variable ran;
  std::vector<int> order;
  {
    setup::ThreadScheduler scheduler;
    const auto add = [&](int n) {
      std::lock_guard lock(mutex);
      order.push_back(n);
      ran.notify_all();
    };
    scheduler.After(std::chrono::milliseconds(0), [&] { add(1); });
    scheduler.After(std::chrono::hours(1), [&] { add(3); });
    scheduler.After(std::chrono::milliseconds(20), [&] { add(2); });
    // Taken after the scheduler was made and so released before it is destroyed; a task in the
    // middle of add can then still finish.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ran.wait_for(lock, vumo::test::scaled(std::chrono::seconds(10)), [&] { return order.size() == 2; }));
  }
  // Read without the mutex because the scheduler is gone and no task can run any more. The list
  // also shows that destroying it did not run the third task early.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace workflow_setup_transitions_test
