/*
 * Moves setup records through their approvals one event at a time and fails those whose answer
 * does not come in time. A start request is checked on the caller's thread, then a detached task
 * feeds the first event to a StateMachine. A later signed response is matched to its record by
 * request ID and handled on the thread that delivers it. When an event leaves the record waiting,
 * a timeout for that request goes to the scheduler. These paths share one State, whose events
 * mutex lets a single event run at once. Sandbox app creation goes straight to the network client
 * and the app repository, outside any run.
 */
#include "internal/workflow/setup/workflow.hpp"

#include <map>
#include <system_error>

namespace zub::setup {

namespace {

// Used for log fields only: a nil ID shows as an empty text instead of a row of zeros.
std::string idText(const models::Uuid& id) { return id.is_nil() ? std::string() : id.to_string(); }

// The two states in which a run needs a timeout and in which a timeout may still fail it.
bool waiting(const std::string& status) { return status == kCreatingOrg || status == kCreatingApp; }

}  // namespace

// ---- scheduler

struct ThreadScheduler::Queue {
  std::mutex mutex;  // guards tasks and stopping
  std::condition_variable changed;
  // Keyed by due time, so begin() is the next task to run; a multimap keeps two tasks due at the
  // same instant, in the order they were added.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks;
  bool stopping = false;
};

ThreadScheduler::ThreadScheduler() : queue_(std::make_shared<Queue>()) {
  // The thread captures the queue, not the scheduler object, so the loop stays valid after the
  // destructor has detached it.
  thread_ = std::thread([queue = queue_] {
    std::unique_lock lock(queue->mutex);
    while (!queue->stopping) {
      if (queue->tasks.empty()) {
        queue->changed.wait(lock);
        continue;
      }
      // A copy, since the wait below releases the mutex and the entry may be gone by the time it
      // ends. Each wake-up goes round the loop again, so a new task with an earlier time is picked
      // up and a spurious wake-up does no harm.
      const auto due = queue->tasks.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        queue->changed.wait_until(lock, due);
        continue;
      }
      auto task = std::move(queue->tasks.begin()->second);
      queue->tasks.erase(queue->tasks.begin());
      // Tasks run without the mutex, so a task may call After or destroy the scheduler without
      // deadlocking on it.
      lock.unlock();
      task();
      lock.lock();
    }
  });
}

ThreadScheduler::~ThreadScheduler() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    queue_->tasks.clear();
  }
  queue_->changed.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the last owner went away inside a task; the thread owns its queue
  } else {
    thread_.join();
  }
}

void ThreadScheduler::After(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    // Once stopping is set, a new task is dropped silently, as the pending ones were.
    if (queue_->stopping) return;
    queue_->tasks.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  queue_->changed.notify_all();
}

// ---- workflow

struct Workflow::State {
  std::mutex depsMutex;  // guards deps (the client is set while events run)
  Dependencies deps;
  // Held by every event of every run from the moment it reads its record to its last write.
  std::mutex events;
  std::mutex tasksMutex;  // guards tasks
  std::condition_variable tasksDone;
  std::size_t tasks = 0;

  // Copies the dependencies so that depsMutex is not held during repository or network calls. An
  // event keeps the client it started with, alive through its shared pointer, even if
  // SetVumoClient replaces it meanwhile.
  Dependencies snapshot() {
    std::lock_guard lock(depsMutex);
    return deps;
  }
};

Workflow::Workflow(Dependencies deps) : state_(std::make_shared<State>()) {
  if (!deps.TimeoutScheduler) deps.TimeoutScheduler = std::make_shared<ThreadScheduler>();
  state_->deps = std::move(deps);
}

Workflow::~Workflow() { WaitIdle(); }

void Workflow::WaitIdle() {
  std::unique_lock lock(state_->tasksMutex);
  // Counts start tasks only; pending timeouts and calls to Continue are not waited for.
  state_->tasksDone.wait(lock, [&] { return state_->tasks == 0; });
}

void Workflow::SetVumoClient(std::shared_ptr<vumo::Client> client) {
  std::lock_guard lock(state_->depsMutex);
  state_->deps.VumoClient = std::move(client);
}

// The task holds the workflow weakly: a workflow gone before the timeout leaves nothing to fail,
// and a pending task keeps neither the workflow nor its collaborators alive.
void Workflow::scheduleTimeout(const std::shared_ptr<State>& state, const Dependencies& deps,
                               const models::Uuid& setupId, const std::string& requestId) {
  if (!deps.TimeoutScheduler || requestId.empty()) return;
  // State owns the scheduler, which owns this task, so a strong pointer here would close an
  // ownership cycle until the task ran.
  deps.TimeoutScheduler->After(deps.ApprovalTimeout, [weak = std::weak_ptr<State>(state), setupId, requestId] {
    const auto alive = weak.lock();
    if (!alive) return;
    const Dependencies current = alive->snapshot();
    const auto log = vumo::Structured();
    // Taken before the record is read, so an answer and its timeout cannot both act on the same
    // state. It is declared after alive and so released first, while the mutex surely still
    // exists.
    std::lock_guard lock(alive->events);
    const auto found = current.SetupRepo->GetByID(setupId);
    if (!found || !*found) {
      log->Error("failed to read setup for approval timeout", {{"setup_id", idText(setupId)}});
      return;
    }
    models::Setup setup = **found;
    // The request ID matters as well as the status. Say request A is sent at minute 0 and its
    // answer at minute 4 leaves the run waiting on request B: A's timer at minute 10 finds B and
    // does nothing, and B's own timer fires at minute 14.
    if (!waiting(setup.Status) || setup.RequestID != requestId) return;  // answered in time
    log->Warn("approval timed out", {{"setup_id", idText(setupId)}, {"request_id", requestId}});
    StateMachine machine(current, setup);
    (void)machine.Fail(auth::Context(), errors::Error("approval timed out waiting for signing response (req: " +
                                                      requestId + ")"));
  });
}

Result<void> Workflow::Start(const auth::Context&, const models::Setup& setup) {
  const auto log = vumo::Structured();
  log->Info("requesting to start setup workflow", {{"setup_id", idText(setup.ID)},
                                                   {"org_id", idText(setup.OrgID)},
                                                   {"app_id", idText(setup.AppID)},
                                                   {"author_address", setup.AuthorAddress}});
  if (setup.ID.is_nil()) {
    log->Error("setup ID is required to start workflow");
    return std::unexpected(errors::Error("setup ID is required"));
  }
  const Dependencies deps = state_->snapshot();
  // A copy of its own, because the background task outlives this call and the state machine
  // updates the record in place.
  models::Setup record = setup;
  // An empty status is a record that has not been set to "pending" yet: it is forced like any
  // other, rather than started into a run no state handles.
  if (record.Status != kPending) {
    log->Warn("workflow start requested for setup not in pending state",
              {{"setup_id", idText(record.ID)}, {"current_status", record.Status}});
    // Terminal records are refused before anything is written; a record in "creating_org", by
    // contrast, is set back to "pending" and run from the start.
    if (record.Status == kCompleted || record.Status == kFailed) {
      return std::unexpected(errors::Error("cannot start workflow, setup is already in terminal state: " + record.Status));
    }
    log->Info("forcing setup status to pending before starting", {{"setup_id", idText(record.ID)}});
    if (auto written = deps.SetupRepo->UpdateStatus(record.ID, kPending, ""); !written) {
      log->Error("failed to force setup status to pending",
                 {{"setup_id", idText(record.ID)}, {"error", written.error().message}});
      return std::unexpected(errors::Error("failed to set initial status: " + written.error().message));
    }
    record.Status = kPending;
  }
  log->Info("initiating async processing via state machine", {{"setup_id", idText(record.ID)}});
  {
    std::lock_guard lock(state_->tasksMutex);
    // Counted before the thread exists, so a WaitIdle right after Start cannot miss the task.
    ++state_->tasks;
  }
  try {
    startTask(state_, std::move(record));
  } catch (const std::system_error& error) {
    // No thread was created to lower the count, so it is undone here; otherwise WaitIdle and the
    // destructor would wait forever.
    std::lock_guard lock(state_->tasksMutex);
    --state_->tasks;
    state_->tasksDone.notify_all();
    return std::unexpected(errors::Error(std::string("failed to start setup run: ") + error.what()));
  }
  return {};
}

void Workflow::startTask(const std::shared_ptr<State>& owner, models::Setup record) {
  std::thread([state = owner, record = std::move(record)]() mutable {
    {
      std::lock_guard lock(state->events);
      // Read after the events lock is won, so a client set while this task was queued is the one
      // used.
      const Dependencies deps = state->snapshot();
      StateMachine machine(deps, record);
      // Start has already returned, so a failure here reaches the log and not the caller. The
      // event runs under a default context, not the one given to Start.
      if (auto handled = machine.HandleEvent(auth::Context(), kStartWorkflow, std::monostate{}); !handled) {
        vumo::Structured()->Error("state machine initial event handling failed",
                                  {{"setup_id", idText(record.ID)}, {"error", handled.error().text()}});
      } else if (waiting(record.Status)) {
        scheduleTimeout(state, deps, record.ID, record.RequestID);
      }
    }
    // The inner scope has ended by now, so the events lock, the machine and the copied
    // dependencies are released before the task counts as finished. The captured pointer keeps
    // State alive through the notification, even if the Workflow is destroyed at once.
    std::lock_guard lock(state->tasksMutex);
    --state->tasks;
    state->tasksDone.notify_all();
  }).detach();
}

Result<void> Workflow::Continue(const auth::Context& context, const std::string& sender,
                                const vumo::EntityResponse& response) {
  const auto log = vumo::Structured();
  const std::string requestId = response.GetRequestID();
  log->Info("requesting to continue setup workflow via Continue", {{"request_id", requestId}, {"sender", sender}});
  if (requestId.empty()) {
    log->Error("cannot continue workflow without a request ID from the entity response");
    return std::unexpected(errors::Error("request ID is missing from the response entity"));
  }
  const Dependencies deps = state_->snapshot();
  // Locked before the lookup, so the status that picks the event below cannot be changed by a
  // timeout or another answer in between.
  std::lock_guard lock(state_->events);
  const auto found = deps.SetupRepo->GetByRequestID(requestId);
  if (!found) {
    log->Error("failed to get setup by request ID for continuation",
               {{"request_id", requestId}, {"error", found.error().message}});
    return std::unexpected(
        errors::Error("failed to get setup by request ID " + requestId + ": " + found.error().message));
  }
  if (!*found) {
    log->Error("setup not found for request ID during continuation", {{"request_id", requestId}});
    return std::unexpected(errors::Error("setup not found for request ID '" + requestId + "'"));
  }
  models::Setup setup = **found;
  std::string event;
  // The stored status picks the event, not the response: "creating_org" gives
  // "OrgApprovalReceived". An answer arriving after the timeout has marked the run "failed" ends
  // in the error branch and the record stays as it is.
  if (setup.Status == kCreatingApp) {
    event = kAppApprovalReceived;
  } else if (setup.Status == kCreatingOrg) {
    event = kOrgApprovalReceived;
  } else {
    log->Error("received Vumo response for setup in unexpected state for continuation",
               {{"setup_id", idText(setup.ID)}, {"status", setup.Status}, {"request_id", requestId}});
    return std::unexpected(errors::Error("received Vumo response for setup in unexpected state " + setup.Status +
                                         " (req: " + requestId + ")"));
  }
  log->Info("determined event for continuation", {{"setup_id", idText(setup.ID)}, {"event", event}});
  StateMachine machine(deps, setup);
  // A stranger's answer, approval or refusal, leaves the run waiting for the administrator's.
  if (auto responder = machine.CheckResponder(sender); !responder) {
    log->Warn("signing response ignored: not from the administrator",
              {{"setup_id", idText(setup.ID)}, {"request_id", requestId}, {"sender", sender},
               {"error", responder.error().text()}});
    return responder;
  }
  // A refusal travels under the same approval event, for the state machine to tell apart. The
  // response is passed by pointer, which holds because the event is finished before this call
  // returns.
  if (auto handled = machine.HandleEvent(context, event, &response); !handled) {
    log->Error("state machine event handling failed during continuation",
               {{"setup_id", idText(setup.ID)}, {"error", handled.error().text()}});
    return handled;
  }
  // The machine has updated setup in place, so this sees the new status and request ID; a run
  // still waiting gets a fresh full timeout.
  if (waiting(setup.Status)) scheduleTimeout(state_, deps, setup.ID, setup.RequestID);
  return {};
}

Result<void> Workflow::CreateSandboxApp(const auth::Context& context, const std::string& developerAddress,
                                        models::App& app) {
  const auto log = vumo::Structured();
  log->Info("creating sandbox app via workflow", {{"app_id", idText(app.ID)},
                                                  {"org_id", idText(app.OrganisationID)},
                                                  {"function", "CreateSandboxApp"}});
  const Dependencies deps = state_->snapshot();
  if (!deps.VumoClient) return std::unexpected(errors::Error("vumo client not available"));
  // The identity is created before the app is touched, so a failure here leaves app unchanged. If
  // the save below fails, app already carries the new addresses and status.
  auto [identity, created] = deps.VumoClient->CreateSelfSignedIdentity(context, app.Environment);
  if (!created) return std::unexpected(errors::Error::Wrap("failed to create self signed identity", created.error()));
  log->Info("updating app with document address", {{"app_id", idText(app.ID)}, {"document_address", identity->String()}});
  app.DeveloperAddress = developerAddress;
  app.DocumentAddress = identity->String();
  app.Status = "created";
  if (auto saved = deps.AppRepo->Update(app); !saved) return std::unexpected(errors::Error(saved.error().message));
  return {};
}

}  // namespace zub::setup
