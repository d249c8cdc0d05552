#pragma once

// Bringing an organisation and its applications into existence on the Vumo network with the
// approval of the administrator who asked for it: one run per setup record, advanced by the
// start request and by the administrator's signed answer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/notifications/service.hpp"
#include "internal/services/workflows.hpp"
#include "internal/vumo/client.hpp"

namespace zub::setup {

template <class T>
using Result = std::expected<T, errors::Error>;

// States of a run ("completed" and "failed" are terminal) and the events that advance it.
inline constexpr const char* kPending = "pending";
inline constexpr const char* kCreatingOrg = "creating_org";
inline constexpr const char* kCreatingApp = "creating_app";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kStartWorkflow = "StartWorkflow";
inline constexpr const char* kOrgApprovalReceived = "OrgApprovalReceived";
inline constexpr const char* kAppApprovalReceived = "AppApprovalReceived";
inline constexpr const char* kApprovalRejected = "ApprovalRejected";

// Runs a task once after a delay, on a thread of its own; tests fire the tasks by hand.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void After(std::chrono::steady_clock::duration delay, std::function<void()> task) = 0;
};

// The default scheduler: one thread that runs each task when its time on the steady clock has
// come. Tasks not yet due when it is destroyed are dropped.
class ThreadScheduler final : public Scheduler {
 public:
  ThreadScheduler();
  // Safe to run from one of its own tasks: the thread is then left to finish by itself.
  ~ThreadScheduler() override;
  ThreadScheduler(const ThreadScheduler&) = delete;
  ThreadScheduler& operator=(const ThreadScheduler&) = delete;
  void After(std::chrono::steady_clock::duration delay, std::function<void()> task) override;

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

struct Dependencies {
  std::shared_ptr<repositories::SetupRepository> SetupRepo;
  std::shared_ptr<repositories::OrganisationRepository> OrgRepo;
  std::shared_ptr<repositories::AppRepository> AppRepo;
  std::shared_ptr<repositories::UserRepository> UserRepo;  // held, never used
  std::shared_ptr<vumo::Client> VumoClient;
  std::shared_ptr<notifications::Service> NotificationSvc;  // none: nothing is announced

  // Deployment settings: an organisation is granted in the sandbox, so the author's address has
  // every occurrence of the production network's domain name replaced by the sandbox's (nothing
  // is replaced while the production name is empty).
  std::string ProductionDomain = {};
  std::string SandboxDomain = {};
  // How long a run waits for the administrator's answer before it is failed.
  std::chrono::steady_clock::duration ApprovalTimeout = std::chrono::minutes(10);
  // Runs the approval timeouts; none means a ThreadScheduler of the workflow's own.
  std::shared_ptr<Scheduler> TimeoutScheduler = {};
};

// What an event carries: nothing for "StartWorkflow", the signing response for the approvals,
// any text for a rejection. The response is borrowed for the event's duration.
using EventData = std::variant<std::monostate, const vumo::EntityResponse*, std::string>;

// Advances one run by one event; built afresh for each event over the caller's record, which
// it updates in place. Takes no lock: the workflow serialises the events of its runs.
class StateMachine {
 public:
  StateMachine(Dependencies deps, models::Setup& setup) : Deps(std::move(deps)), Setup(setup) {}

  // Writes every step to the database and announces each change of state; an error of a step
  // fails the run ("failed" with the error's text) and is returned.
  Result<void> HandleEvent(const auth::Context& context, const std::string& event, const EventData& data);
  // Fails the run with `error` ("failed", the error's text, a "failed" announcement).
  Result<void> Fail(const auth::Context& context, const errors::Error& error) { return failAction(context, error); }

  // An error unless `sender` (an address text) is a key the administrator this run waits on
  // holds now: an answer from anyone else is no answer of theirs. Nothing is checked without a
  // network client, with which no step of the run can go on anyway.
  Result<void> CheckResponder(const std::string& sender) const;

  Dependencies Deps;
  models::Setup& Setup;

 private:
  struct Next {
    std::string state;
    std::optional<errors::Error> error;
  };
  Next handlePendingState(const auth::Context& context, const std::string& event, const EventData& data);
  Next handleAwaitingOrgApprovalState(const auth::Context& context, const std::string& event, const EventData& data);
  Next handleAwaitingAppApprovalState(const auth::Context& context, const std::string& event, const EventData& data);
  Result<void> grantOrgPermissionAction(const auth::Context& context);
  Result<void> executeOrgOperationAction(const auth::Context& context, const vumo::EntityResponse& entity);
  Result<void> grantAppPermissionAction(const auth::Context& context);
  Result<void> executeAppOperationAction(const auth::Context& context, const vumo::EntityResponse& entity);
  Result<void> updateSetupStatus(const auth::Context& context, const std::string& status,
                                 const std::string& errorMessage);
  Result<void> failAction(const auth::Context& context, const errors::Error& error);
  // The administrator's address as the organisation grant names it.
  std::string sandboxGrantee() const;
  // An error unless the approval was accepted and signed by the administrator's invocation key;
  // `declined` tells a refusal by the answer from a failure to check it.
  Result<void> checkApproval(const vumo::EntityResponse& entity, const std::string& grantee,
                             const std::string& environment, bool& declined) const;
};

inline StateMachine NewStateMachine(Dependencies deps, models::Setup& setup) {
  return StateMachine(std::move(deps), setup);
}

// The facade of the setup runs. Events of all runs are handled one at a time (the start task's
// first event, each approval, each timeout), so that no event overwrites what a concurrent one
// of the same run wrote.
class Workflow final : public services::WorkflowInterface, public vumo::WorkflowManager {
 public:
  explicit Workflow(Dependencies deps);
  // Waits for the start tasks still running.
  ~Workflow() override;

  // Checks the record and runs its first event in a background task; only the checks fail.
  Result<void> Start(const auth::Context& context, const models::Setup& setup) override;
  Result<void> CreateSandboxApp(const auth::Context& context, const std::string& developerAddress,
                                models::App& app) override;
  // Advances the run waiting for the signing response, on the caller's thread.
  Result<void> Continue(const auth::Context& context, const std::string& sender,
                        const vumo::EntityResponse& response) override;
  void SetVumoClient(std::shared_ptr<vumo::Client> client) override;

  // Waits until no start task is running.
  void WaitIdle();

 private:
  struct State;
  // Runs the first event of a run on a thread of its own.
  static void startTask(const std::shared_ptr<State>& state, models::Setup record);
  // After an event that leaves a run waiting for an answer: fails the run unless, when the
  // timeout comes, it has moved on or waits for another request.
  static void scheduleTimeout(const std::shared_ptr<State>& state, const Dependencies& deps,
                              const models::Uuid& setupId, const std::string& requestId);
  std::shared_ptr<State> state_;
};

}  // namespace zub::setup
