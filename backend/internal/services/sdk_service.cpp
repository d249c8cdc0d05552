/*
 * Turns a pasted pairing code into a stored SDK record, starts its pairing, and fails pairings
 * that run past a time limit. CreateSDK checks the application, stores the record, starts the
 * workflow for the application's environment and then hands the record to PairingDeadline. That
 * class queues a task per SDK, on its own thread or on a scheduler passed in, and the task asks
 * the repository to fail the record if it is still unfinished. Resume rebuilds this in-memory
 * queue from the stored records, so it has to be called after a restart.
 */
#include "internal/services/sdk_service.hpp"

#include "internal/logging/logging.hpp"

namespace zub::services {

using logging::Attr;

namespace {

// Returns a view into the caller's buffer, so the result must not outlive `text`. Text made up of
// whitespace alone gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

// Works line by line: "-- PAIRING CODE --\r\n abc \r\n\ndef" becomes "abcdef". Whitespace inside a
// line stays, and anything on the same line as the banner is dropped with it.
std::string CleanPairingCode(std::string_view pasted) {
  std::string cleaned;
  while (true) {
    const std::size_t feed = pasted.find('\n');
    // When no line feed is left, `feed` is npos and substr takes the whole rest, so a last line
    // without a newline is still added before the loop ends.
    const std::string_view line = pasted.substr(0, feed);
    if (line.find("PAIRING CODE") == std::string_view::npos) cleaned += trim(line);
    if (feed == std::string_view::npos) break;
    pasted.remove_prefix(feed + 1);
  }
  return cleaned;
}

// In the initialisers `now` and `schedule` mean the parameters, not the members. An empty
// `schedule` is stored as it is: after() reads that as the sign to use the own thread.
PairingDeadline::PairingDeadline(std::shared_ptr<repositories::SDKRepository> sdkRepo,
                                 std::shared_ptr<notifications::Service> notifier, std::chrono::milliseconds limit,
                                 ScheduleAfter schedule, std::function<models::Time()> now)
    : sdkRepo(std::move(sdkRepo)),
      notifier(std::move(notifier)),
      limit(limit),
      schedule(std::move(schedule)),
      now(now ? std::move(now) : [] { return models::Time(std::chrono::system_clock::now()); }) {}

PairingDeadline::~PairingDeadline() {
  {
    // Set under the mutex so that the worker cannot miss it between testing `stopping` and
    // starting to wait.
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  // Joined without the lock, since run() must take the mutex again to finish. A task already
  // running is waited for; those not yet due are dropped.
  if (worker.joinable()) worker.join();
}

void PairingDeadline::after(std::chrono::milliseconds delay, std::function<void()> task) {
  // With a scheduler passed in, the mutex, queue and worker stay unused. The tasks hold a bare
  // `this`, so that scheduler must not run them once this object is destroyed.
  if (schedule) return schedule(delay, std::move(task));
  std::lock_guard lock(mutex);
  if (stopping) return;
  // The steady clock keeps delays unaffected by changes to the system time; the multimap allows
  // several tasks at the same instant.
  due.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  // The thread starts with the first task. It blocks on the mutex held here, so it finds the entry
  // already queued.
  if (!worker.joinable()) worker = std::thread([this] { run(); });
  // The new task may be due before the one the worker sleeps for, so the worker has to look at the
  // head of the queue again.
  changed.notify_all();
}

void PairingDeadline::run() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    if (due.empty()) {
      changed.wait(lock);
      continue;
    }
    const auto first = due.begin()->first;
    // Woken before the head is due, by a new task, by shutdown or spuriously: start over, testing
    // `stopping` and the head afresh.
    if (changed.wait_until(lock, first) != std::cv_status::timeout && std::chrono::steady_clock::now() < first) {
      continue;
    }
    // The wait released the mutex, but other threads only add entries, so the head still exists
    // and is due at `first` or earlier.
    auto task = std::move(due.begin()->second);
    due.erase(due.begin());
    // Run without the lock: a task may take long, and one that called after() would deadlock on
    // this non-recursive mutex.
    lock.unlock();
    task();
    lock.lock();
  }
}

void PairingDeadline::Watch(const models::SDK& sdk) {
  if (sdk.Status == models::status::paired || sdk.Status == models::status::failed) return;
  // Captures the ID, not the record, so the state at expiry is decided by what the repository
  // holds then.
  after(limit, [this, id = sdk.ID] { Expire(id); });
}

Result<void> PairingDeadline::Resume() {
  const auto current = now();
  for (const char* status : {models::status::created, models::status::connecting, models::status::pairing}) {
    auto unfinished = sdkRepo->ListByStatus(status);
    if (!unfinished) return Fail(unfinished.error());
    for (const models::SDK& sdk : *unfinished) {
      // With a limit of 120 s, a record created 50 s ago has 70 s left; one created 300 s ago
      // gives -180 s, which is raised to zero below.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sdk.CreatedAt + limit - current);
      after(std::max(left, std::chrono::milliseconds::zero()), [this, id = sdk.ID] { Expire(id); });
    }
  }
  return {};
}

void PairingDeadline::Expire(const models::Uuid& id) {
  const auto logger = logging::Default();
  const Attr sdkID("sdk_id", id.to_string());
  // Three outcomes: an error, an empty optional when there was nothing to fail, or the record that
  // was failed. This local hides the condition variable of the same name.
  auto changed = sdkRepo->FailUnfinished(id);
  if (!changed) {
    logger->Error("failed to update SDK at its pairing deadline", {sdkID, Attr("error", changed.error().message)});
    return;
  }
  if (!*changed) return;
  models::SDK sdk = std::move(**changed);
  // The returned record's status is logged as the one the pairing was stuck in, then overwritten
  // so that the notification says "failed".
  const std::string was = sdk.Status;
  sdk.Status = models::status::failed;
  logger->Warn("SDK pairing not completed in time", {sdkID, Attr("app_id", sdk.AppID.to_string()), Attr("status", was),
                                                     Attr("limit_seconds", static_cast<std::int64_t>(
                                                         std::chrono::duration_cast<std::chrono::seconds>(limit).count()))});
  if (notifier) notifier->SendSDKUpdate(sdk.AppID.to_string(), sdk.ID.to_string(), sdk.Status, sdk.Name);
}

SDKService::SDKService(std::shared_ptr<repositories::SDKRepository> sdkRepo,
                       std::shared_ptr<repositories::AppRepository> appRepo,
                       std::shared_ptr<PairingWorkflowStarter> pairingWorkflow,
                       std::shared_ptr<PairingWorkflowStarter> sandboxPairingWorkflow,
                       std::shared_ptr<notifications::Service> notificationSvc)
    : sdkRepo(std::move(sdkRepo)),
      appRepo(std::move(appRepo)),
      pairingWorkflow(std::move(pairingWorkflow)),
      sandboxPairingWorkflow(std::move(sandboxPairingWorkflow)),
      notificationSvc(std::move(notificationSvc)) {}

Result<models::SDK> SDKService::CreateSDK(const auth::Context& context, const models::Uuid& appID,
                                          const std::string& name, const std::string& code) {
  const auto logger = logging::Default();
  const Attr appIDAttr("app_id", appID.to_string());
  // The pairing code lets whoever holds it pair with the application: it is never logged.
  logger->Info("creating SDK", {appIDAttr, Attr("name", name)});

  auto app = appRepo->GetByID(appID);
  if (!app) {
    logger->Error("failed to get app", {appIDAttr, Attr("error", app.error().message)});
    return Fail(app.error());
  }
  if (!*app) {
    logger->Error("app not found", {appIDAttr});
    return Fail(ErrNotFound());
  }
  // Tested before anything is stored, so a refused request leaves no record behind.
  if ((*app)->Status != models::status::created) {
    logger->Error("cannot link SDK to app that is not in created status", {appIDAttr, Attr("app_status", (*app)->Status)});
    return Fail(errors::Error("cannot link SDK to app that is not in created status (current status: " + (*app)->Status +
                              ")"));
  }

  models::SDK sdk;
  sdk.Name = name;
  sdk.Code = CleanPairingCode(code);
  logger->Info("cleaned code", {appIDAttr, Attr("code_length", static_cast<std::int64_t>(sdk.Code.size()))});
  sdk.AppID = (*app)->ID;
  sdk.Environment = (*app)->Environment;
  if (auto created = sdkRepo->Create(sdk); !created) {
    logger->Error("failed to create SDK", {appIDAttr, Attr("error", created.error().message)});
    return Fail(created.error());
  }

  logger->Debug("starting pairing workflow for SDK", {Attr("sdk_id", sdk.ID.to_string()), appIDAttr, Attr("name", name),
                                                      Attr("environment", sdk.Environment)});
  const bool sandbox = (*app)->Environment == models::environment::sandbox;
  const auto& workflow = sandbox ? sandboxPairingWorkflow : pairingWorkflow;
  const std::string kind = sandbox ? "sandbox" : "standard";
  if (!workflow) {
    logger->Error(kind + " pairing workflow not configured", {appIDAttr});
    return Fail(errors::Error(kind + " pairing workflow not configured"));
  }
  auto started = workflow->Start(context, sdk);
  // Handled before Watch, so no deadline is queued for a record that is about to be deleted.
  if (!started && started.error().Is(ErrInvalidPairingCode())) {
    // Nothing was paired and nothing will be: the record would only stand in the list as a
    // pairing that never ends.
    logger->Error("failed to start " + kind + " pairing workflow", {appIDAttr, Attr("error", started.error().text())});
    // A failed deletion is just logged; the caller still gets the pairing code error, which is the
    // one to act on.
    if (auto deleted = sdkRepo->Delete(sdk.ID); !deleted) {
      logger->Error("failed to delete SDK of an unusable pairing code",
                    {appIDAttr, Attr("sdk_id", sdk.ID.to_string()), Attr("error", deleted.error().message)});
    }
    return std::unexpected(started.error());
  }
  // A record whose first step failed for another reason stays, and its pairing ends at the
  // deadline like any other that does not finish.
  if (pairingDeadline) pairingDeadline->Watch(sdk);
  if (!started) {
    logger->Error("failed to start " + kind + " pairing workflow", {appIDAttr, Attr("error", started.error().text())});
    return std::unexpected(started.error());
  }
  logger->Info(kind + " pairing workflow started successfully", {appIDAttr, Attr("sdk_id", sdk.ID.to_string())});
  return sdk;
}

Result<models::SDK> SDKService::GetSDK(const auth::Context&, const models::Uuid& id) {
  auto sdk = sdkRepo->GetByID(id);
  if (!sdk) return Fail(sdk.error());
  if (!*sdk) return Fail(ErrNotFound());
  return std::move(**sdk);
}

Result<models::SDK> SDKService::UpdateSDK(const auth::Context& context, const models::Uuid& id,
                                          const std::string& name) {
  auto sdk = GetSDK(context, id);
  if (!sdk) return sdk;
  // GetSDK has already turned an unknown id into ErrNotFound. The result is the record read before
  // the rename with the name replaced, not a second read.
  if (auto saved = sdkRepo->Rename(id, name); !saved) return Fail(saved.error());
  sdk->Name = name;
  return sdk;
}

Result<void> SDKService::DeleteSDK(const auth::Context& context, const models::Uuid& id) {
  auto sdk = GetSDK(context, id);
  if (!sdk) return std::unexpected(sdk.error());
  // A queued deadline is not cancelled here; when it fires, Expire finds nothing to fail and
  // returns.
  if (auto deleted = sdkRepo->Delete(id); !deleted) return Fail(deleted.error());
  return {};
}

Result<std::vector<models::SDK>> SDKService::ListSDKs(const auth::Context&, const models::Uuid& appID) {
  auto sdks = sdkRepo->ListByApp(appID);
  if (!sdks) return Fail(sdks.error());
  return std::move(*sdks);
}

}  // namespace zub::services
