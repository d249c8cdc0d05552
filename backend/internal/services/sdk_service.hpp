#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/notifications/service.hpp"
#include "internal/services/errors.hpp"
#include "internal/services/workflows.hpp"

namespace zub::services {

// The pairing code as the developer pasted it, reduced to the code itself: banner lines
// holding "PAIRING CODE" and blank lines dropped, the rest trimmed and joined.
std::string CleanPairingCode(std::string_view pasted);

// Runs a task once `delay` has passed. The console's runs them on a thread of its own; a test's
// holds them and runs them when it chooses.
using ScheduleAfter = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

// Ends as "failed" every pairing that has not reached "paired" within a bound: an SDK that is
// gone (or a code whose welcome no one takes up) would otherwise leave its record "connecting"
// for good. "failed" is final; the developer links the SDK again with a new code.
class PairingDeadline {
 public:
  static constexpr std::chrono::seconds kPairingLimit{120};

  // No `schedule`: a thread of the deadline's own. No `now`: the system clock.
  PairingDeadline(std::shared_ptr<repositories::SDKRepository> sdkRepo,
                  std::shared_ptr<notifications::Service> notifier, std::chrono::milliseconds limit = kPairingLimit,
                  ScheduleAfter schedule = {}, std::function<models::Time()> now = {});
  ~PairingDeadline();
  PairingDeadline(const PairingDeadline&) = delete;
  PairingDeadline& operator=(const PairingDeadline&) = delete;

  // The pairing of `sdk`, just started, must be paired within the bound from now.
  void Watch(const models::SDK& sdk);
  // At start-up: each pairing an earlier run left unfinished must be paired within the bound
  // from its creation (at once, when that has passed).
  Result<void> Resume();
  // Fails the pairing now unless it is paired (or gone, or failed already).
  void Expire(const models::Uuid& id);

 private:
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  void run();

  std::shared_ptr<repositories::SDKRepository> sdkRepo;
  std::shared_ptr<notifications::Service> notifier;
  std::chrono::milliseconds limit;
  ScheduleAfter schedule;
  std::function<models::Time()> now;

  // The own thread's queue, when no `schedule` was given.
  std::mutex mutex;
  std::condition_variable changed;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;
  bool stopping = false;
  std::thread worker;
};

// Developers' SDK instances paired with an application.
class SDKService {
 public:
  SDKService(std::shared_ptr<repositories::SDKRepository> sdkRepo, std::shared_ptr<repositories::AppRepository> appRepo,
             std::shared_ptr<PairingWorkflowStarter> pairingWorkflow,
             std::shared_ptr<PairingWorkflowStarter> sandboxPairingWorkflow,
             std::shared_ptr<notifications::Service> notificationSvc);

  // Pairings started from now on end as failed when not paired within its bound.
  void SetPairingDeadline(std::shared_ptr<PairingDeadline> deadline) { pairingDeadline = std::move(deadline); }

  // Stores the SDK record, then runs the first pairing step of the application's environment
  // within the call; the record stays when that step fails, unless the code cannot start a
  // pairing at all (ErrInvalidPairingCode): the developer corrects it and tries again.
  Result<models::SDK> CreateSDK(const auth::Context& context, const models::Uuid& appID, const std::string& name,
                                const std::string& code);
  Result<models::SDK> GetSDK(const auth::Context& context, const models::Uuid& id);
  Result<models::SDK> UpdateSDK(const auth::Context& context, const models::Uuid& id, const std::string& name);
  Result<void> DeleteSDK(const auth::Context& context, const models::Uuid& id);
  Result<std::vector<models::SDK>> ListSDKs(const auth::Context& context, const models::Uuid& appID);

 private:
  std::shared_ptr<repositories::SDKRepository> sdkRepo;
  std::shared_ptr<repositories::AppRepository> appRepo;
  std::shared_ptr<PairingWorkflowStarter> pairingWorkflow;         // may be absent
  std::shared_ptr<PairingWorkflowStarter> sandboxPairingWorkflow;  // may be absent
  std::shared_ptr<notifications::Service> notificationSvc;         // held, not used: the workflows announce
  std::shared_ptr<PairingDeadline> pairingDeadline;                // may be absent
};

}  // namespace zub::services
