/*
 * Opens the production and sandbox accounts and hands the traffic they receive to a worker pool.
 * An account callback only reads the sender's address, moves the event to the heap and submits a
 * task under that sender's key. The task waits until NewClient has stored the account it needs;
 * message tasks then work from a snapshot of the published configuration. NewClient therefore
 * publishes each record before it stores the matching account, and a start that returns an error
 * abandons the waiting tasks. The remaining functions choose endpoints by environment name, try a
 * key on the stores and turn binding errors into console errors.
 */
#include "internal/vumo/client.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "internal/database/ownership.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/vumo/dispatch.hpp"

namespace zub::vumo {

namespace {

// Placeholder hosts of the remote environments; real values are deployment settings.
const Endpoints& remoteEndpoints(const std::string& name) {
  static const std::unordered_map<std::string, Endpoints> table{
      {"preview",
       {{"https://rpc.preview.vumo.example/", "https://object.preview.vumo.example/",
         "wss://message.preview.vumo.example/"},
        {"https://rpc.sandbox-preview.vumo.example/", "https://object.sandbox-preview.vumo.example/",
         "wss://message.sandbox-preview.vumo.example/"}}},
      {"staging",
       {{"https://rpc.staging.vumo.example/", "https://object.staging.vumo.example/",
         "wss://message.staging.vumo.example/"},
        {"https://rpc.sandbox-staging.vumo.example/", "https://object.sandbox-staging.vumo.example/",
         "wss://message.sandbox-staging.vumo.example/"}}},
      {"test-k8s",
       {{"https://rpc.test-cluster.vumo.example/", "https://object.test-cluster.vumo.example/",
         "wss://message.test-cluster.vumo.example/"},
        {"https://rpc.sandbox.test-cluster.vumo.example/", "https://object.sandbox.test-cluster.vumo.example/",
         "wss://message.sandbox.test-cluster.vumo.example/"}}},
  };
  // Throws std::out_of_range for a name outside the table, so EndpointsFor calls this only for the
  // three names listed above.
  return table.at(name);
}

std::string text(const std::optional<Address>& address) { return address ? address->String() : std::string(); }

// Opens the first inbox the account lists, or a new one for an empty store.
Result<Address> recoverOrOpenInbox(Account& account) {
  std::cout << "trying to retrieve inboxes" << std::endl;
  std::optional<Address> found;
  // A failed listing and an empty one both leave `found` unset, and so both lead to InboxOpen
  // below.
  if (auto listed = account.InboxList(); listed && !listed->empty()) {
    Stderr().Info("inbox found, recovering");
    found.emplace(std::move(listed->front()));
  }
  Stderr().Info("inboxAddress", {{"address", text(found)}});
  if (found) return std::move(*found);
  Stderr().Info("no inboxes found, creating new inbox");
  auto opened = account.InboxOpen();
  if (!opened) return std::unexpected(FromBinding(opened.error()));
  return std::move(*opened);
}

// Runs `work` for the account of `sandbox` off the callback thread, after the sender's
// earlier traffic.
void defer(const std::weak_ptr<Shared>& weak, bool sandbox, const std::string& sender,
           std::function<void(Account&, const Shared&)> work) {
  const auto shared = weak.lock();
  if (!shared) return;
  // The task captures the weak pointer because the executor is a member of Shared: a strong one in
  // a queued task would keep its own owner alive. The key is the sender alone, so one sender's
  // production and sandbox events share a single queue.
  shared->executor.Submit(sender, [weak, sandbox, work = std::move(work)] {
    const auto held = weak.lock();
    if (!held) return;
    // Blocks this worker until NewClient stores the account, and gives null once the start was
    // abandoned; the event is then dropped.
    const auto account = held->WaitAccount(sandbox);
    if (!account) return;
    work(*account, *held);
  });
}

}  // namespace

void StderrLogger::Fatal(std::string_view m, std::initializer_list<logging::Attr> a) const {
  std::string line = logging::FormatRecord(std::chrono::system_clock::now(), logging::Level::Error, m, a);
  // The record is formatted at Error level and the first match is relabelled; 11 is the length of
  // "level=ERROR".
  if (const auto at = line.find("level=ERROR"); at != std::string::npos) line.replace(at, 11, "level=FATAL");
  std::fputs((line + "\n").c_str(), out_);
  std::fflush(out_);
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(1);
}

const StderrLogger& Stderr() {
  static const StderrLogger logger(stderr);
  return logger;
}

std::shared_ptr<const logging::Logger> Structured() {
  static const auto fallback = std::make_shared<const logging::Logger>(stdout, logging::Level::Info);
  // Asked anew on each call, so a logger installed later replaces the fallback from then on.
  auto installed = logging::Default();
  return installed ? installed : fallback;
}

errors::Error FromBinding(const bnd::status::Error& error) { return errors::Error(error.Message()); }

const errors::Error& ErrStoreInUse() {
  // The detail is the whole text: it starts with the store's path.
  static const errors::Error error("");
  return error;
}

// The SDK's storage texts do not say which of the two stores they are about, nor who holds one.
static errors::Error FromStore(const std::string& path, const bnd::status::Error& error) {
  // IsStatus is tested before Status is read, here and in the range test below. A locked store
  // gets its own error, with the path and the holder's process id in the detail.
  if (error.IsStatus() && error.Status() == STATUS_STORAGE_LOCKED) {
    return errors::Error::WithDetail(ErrStoreInUse(),
                                     database::InUseMessage(path, database::HolderPid(database::LockPathOf(path))));
  }
  // Relies on the storage codes lying together between these two bounds, both included. Errors in
  // that range get the path as a prefix; others keep the binding's message alone.
  const bool storage =
      error.IsStatus() && error.Status() >= STATUS_STORAGE_ABORT && error.Status() <= STATUS_STORAGE_UNKNOWN;
  return storage ? errors::Error(path + ": " + error.Message()) : FromBinding(error);
}

void ArrivalOnlyDispatch::Dispatch(Account&, const std::string& environment, const bnd::event::Message& message,
                                   const Config&) {
  if (IsSandbox(environment)) {
    Stderr().Info("received sandbox message",
                  {{"from", message.FromAddress().String()}, {"to", message.ToAddress().String()}});
  } else {
    Structured()->Info("OnMessage received",
                      {{"from", message.FromAddress().String()}, {"to", message.ToAddress().String()}});
  }
}

Endpoints EndpointsFor(const std::string& environment, const std::optional<bnd::account::Target>& loopback,
                       const std::optional<Endpoints>& deployment) {
  // A deployment set takes effect only for "production" and for names not recognised below; the
  // remote and local names never use it.
  const Endpoints production =
      deployment.value_or(Endpoints{bnd::account::TargetProduction, bnd::account::TargetSandbox});
  if (environment == "production") return production;
  if (environment == "preview" || environment == "staging" || environment == "test-k8s") {
    return remoteEndpoints(environment);
  }
  if (environment == "test" || environment == "develop" || environment == "development") {
    const bnd::account::Target local =
        loopback.value_or(bnd::account::Target{"http://127.0.0.1:8080/", "http://127.0.0.1:8090/", "ws://127.0.0.1:9000/"});
    // Both accounts talk to the same local target; they differ only in their stores and callbacks.
    return {local, local};
  }
  Stderr().Warn("unsupported environment, defaulting to production", {{"environment", environment}});
  return production;
}

// ---- executor

KeyedExecutor::KeyedExecutor(std::size_t workers) : state_(std::make_shared<State>()) {
  // With no worker at all, submitted tasks would never run and WaitIdle would block on the first
  // of them.
  if (workers == 0) workers = 1;
  // Each thread captures the shared state and not `this`, so a worker detached by the destructor
  // can still finish its loop.
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([state = state_] { work(state); });
}

KeyedExecutor::~KeyedExecutor() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // Dropping the queues together with setting `stopping` under one lock means that no queued
    // task can start afterwards; tasks already running are not interrupted.
    state_->pending.clear();
    state_->ready.clear();
  }
  state_->changed.notify_all();
  for (auto& thread : threads_) {
    // The last owner may let go of the executor from inside one of its own tasks.
    if (thread.get_id() == std::this_thread::get_id()) {
      // A thread that joins itself gets a std::system_error, which would end the process when
      // thrown from a destructor. The detached worker returns to its loop, sees `stopping` and
      // leaves.
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void KeyedExecutor::Submit(const std::string& key, std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    // A task submitted during shutdown is dropped without notice to the caller.
    if (state_->stopping) return;
    auto& queue = state_->pending[key];
    queue.push_back(std::move(task));
    // Keeps a key in `ready` at most once and never while it runs. Two tasks for an idle key give
    // sizes 1 and 2, so only the first adds the key; for a running key the worker adds it again
    // when its task ends.
    if (queue.size() == 1 && !state_->running.contains(key)) state_->ready.push_back(key);
  }
  // Workers and WaitIdle callers share one condition variable, so waking a single thread might
  // pick one that cannot take the task.
  state_->changed.notify_all();
}

void KeyedExecutor::WaitIdle() {
  std::unique_lock lock(state_->mutex);
  // A queued task either has its key in `ready` or waits behind a running task counted in `busy`,
  // so these two cover everything. A task must not call this: its own count would keep it waiting.
  // Shutdown also ends the wait.
  state_->changed.wait(lock, [&] { return state_->stopping || (state_->busy == 0 && state_->ready.empty()); });
}

void KeyedExecutor::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->stopping || !state->ready.empty(); });
    if (state->stopping) return;
    const std::string key = std::move(state->ready.front());
    state->ready.pop_front();
    auto& queue = state->pending[key];
    std::function<void()> task = std::move(queue.front());
    queue.pop_front();
    state->running.insert(key);
    ++state->busy;
    // The task runs without the lock, so that it may submit further work and other keys can
    // proceed meanwhile.
    lock.unlock();
    // An exception that left the thread function would terminate the process; here it costs only
    // the one task.
    try {
      task();
    } catch (const std::exception& error) {
      Stderr().Error("callback work failed", {{"error", error.what()}});
    } catch (...) {
      Stderr().Error("callback work failed");
    }
    // Destroys the captures while the lock is free. They may hold the last owner of the executor,
    // whose destructor takes this same mutex. It also comes before `busy` drops, so WaitIdle
    // returns only after the captures are gone.
    task = nullptr;
    lock.lock();
    --state->busy;
    state->running.erase(key);
    if (state->stopping) {
      state->changed.notify_all();
      return;
    }
    // A key without further tasks is erased, so the map does not grow with each sender ever seen.
    // Otherwise it goes to the back of the line: with one worker, tasks A1, A2, A3 and B1
    // submitted in that order before any starts run as A1, B1, A2, A3.
    if (auto at = state->pending.find(key); at != state->pending.end()) {
      if (at->second.empty()) {
        state->pending.erase(at);
      } else {
        state->ready.push_back(key);
      }
    }
    state->changed.notify_all();
  }
}

// ---- shared state

std::shared_ptr<const Config> Shared::Snapshot() const {
  // The lock covers only the copy of the pointer. The caller's record stays alive and is not
  // swapped under it when Publish installs another.
  std::lock_guard lock(mutex);
  return config_;
}

void Shared::Publish(std::shared_ptr<const Config> record) {
  std::lock_guard lock(mutex);
  config_ = std::move(record);
}

std::shared_ptr<Account> Shared::WaitAccount(bool forSandbox) {
  std::unique_lock lock(mutex);
  accountsChanged.wait(lock, [&] { return abandoned || (forSandbox ? sandbox : production) != nullptr; });
  // Abandonment wins over an account already stored: if production opened but the sandbox store
  // failed, production tasks still waiting get null too.
  return abandoned ? nullptr : (forSandbox ? sandbox : production);
}

void Shared::SetAccount(bool forSandbox, std::shared_ptr<Account> account) {
  {
    std::lock_guard lock(mutex);
    (forSandbox ? sandbox : production) = std::move(account);
  }
  accountsChanged.notify_all();
}

void Shared::Abandon() {
  {
    std::lock_guard lock(mutex);
    abandoned = true;
  }
  // Wakes the waiters for both accounts, since no SetAccount call may follow to do it.
  accountsChanged.notify_all();
}

// ---- client

StoreKeyCheck CheckStoresWithKey(const std::string& storageKey, const std::string& storagePath) {
  StoreKeyCheck check;
  const auto decoded = encoding::Base64Decode(storageKey, encoding::Base64::Standard);
  // A key that does not decode to 32 bytes gives the default result: no store opens and none is
  // named.
  if (!decoded || decoded->size() != 32) return check;
  const bnd::Bytes key(decoded->begin(), decoded->end());
  for (const std::string& path : {storagePath, SandboxStoragePath(storagePath)}) {
    const auto opens = bnd::account::StoreOpensWithKey(path, key);
    // An error answers neither yes nor no, so this store leaves the result untouched.
    if (!opens) continue;
    if (*opens) {
      check.SomeStoreOpens = true;
    } else if (!check.NotOnePageReads) {
      // Keeps the first such path only. If production opens and the sandbox does not,
      // SomeStoreOpens is true and this names the "-sandbox" path.
      check.NotOnePageReads = path;
    }
  }
  return check;
}

Result<std::shared_ptr<Client>> Client::NewClient(Config config) {
  const auto decoded = encoding::Base64Decode(config.StorageKey, encoding::Base64::Standard);
  if (!decoded) return std::unexpected(errors::Error("failed to decode storage key: " + decoded.error()));
  if (decoded->size() != 32) return std::unexpected(errors::Error("storage key must be 32 bytes when decoded"));
  const bnd::Bytes key(decoded->begin(), decoded->end());
  const Endpoints endpoints = EndpointsFor(config.Environment, config.LoopbackEndpoints, config.DeploymentEndpoints);
  // Must be set before Shared copies the configuration, because the message tasks call Dispatch
  // through their snapshot without a null test.
  if (!config.Dispatch) config.Dispatch = std::make_shared<NetworkDispatch>();
  // Clears whatever the caller left in the result fields, so that no snapshot shows an account or
  // inbox this call did not open.
  config.InboxAddress.reset();
  config.SandboxInboxAddress.reset();
  config.ProductionAccount.reset();
  config.SandboxAccount.reset();

  auto shared = std::make_shared<Shared>(config, config.CallbackWorkers);
  const std::weak_ptr<Shared> weak = shared;
  // A NewClient that fails leaves the deferred work nothing to wait for.
  struct AbandonOnFailure {
    std::shared_ptr<Shared> shared;
    bool done = false;
    // On an error return this wakes workers blocked in WaitAccount; without it the executor's
    // destructor would wait for them forever.
    ~AbandonOnFailure() {
      if (!done) shared->Abandon();
    }
  } guard{shared};

  const auto dispatchTo = [weak](bool sandbox) {
    return [weak, sandbox](Account&, bnd::event::Message message) {
      const std::string sender = message.FromAddress().String();
      // std::function needs a copyable callable, and the shared pointer lets the closure be copied
      // without copying the message. The sender is read first because the message is moved from
      // here.
      auto held = std::make_shared<bnd::event::Message>(std::move(message));
      defer(weak, sandbox, sender, [sandbox, held](Account& account, const Shared& state) {
        // Taken when the task runs, not when the message arrived, and held until Dispatch returns,
        // so one message is handled under a single record.
        const auto snapshot = state.Snapshot();
        snapshot->Dispatch->Dispatch(account, sandbox ? "sandbox" : "production", *held, *snapshot);
      });
    };
  };

  bnd::account::Config production;
  production.StorageKey = key;
  production.StoragePath = config.StoragePath;
  production.Environment = endpoints.Production;
  production.LogLevel = LOG_WARN;
  production.Callbacks.OnConnect = [](Account&) {};
  production.Callbacks.OnDisconnect = [](Account&, std::optional<bnd::status::Error>) {};
  production.Callbacks.OnWelcome = [weak](Account&, bnd::event::Welcome welcome) {
    const std::string sender = welcome.FromAddress().String();
    auto held = std::make_shared<bnd::event::Welcome>(std::move(welcome));
    // Sharing the sender's queue makes the connection accepted before messages from that sender
    // that are queued after the welcome are handled.
    defer(weak, false, sender, [held](Account& account, const Shared&) {
      Stderr().Debug("received welcome event",
                     {{"from", held->FromAddress().String()}, {"to", held->ToAddress().String()}});
      const auto group = account.ConnectionAccept(held->ToAddress(), held->CryptoWelcome());
      if (!group) {
        Stderr().Info("failed to accept connection to encrypted group", {{"error", group.error().Message()}});
        return;
      }
      Stderr().Info("accepted connection encrypted group",
                    {{"from", held->FromAddress().String()}, {"group", group->String()}});
    });
  };
  production.Callbacks.OnMessage = dispatchTo(false);
  // Callbacks may fire from here on, before this function has the account pointer; their tasks
  // wait for SetAccount.
  auto made = Account::New(std::move(production));
  if (!made) return std::unexpected(FromStore(config.StoragePath, made.error()));
  std::shared_ptr<Account> productionAccount = std::move(*made);

  std::cout << "trying to retrieve inboxes" << std::endl;
  auto inbox = recoverOrOpenInbox(*productionAccount);
  // Fatal does not return, so the inbox is known to hold a value below.
  if (!inbox) Stderr().Fatal("failed to open account inbox", {{"error", inbox.error().text()}});
  auto record = std::make_shared<Config>(config);
  record->InboxAddress = ShareAddress(*inbox);
  record->ProductionAccount = productionAccount;
  // Publishing comes before SetAccount, which releases the waiting tasks: in the other order a
  // task could take a snapshot without the production account and inbox. The sandbox fields stay
  // null until the second Publish.
  shared->Publish(record);
  shared->SetAccount(false, productionAccount);

  bnd::account::Config sandbox;
  sandbox.StorageKey = key;
  sandbox.StoragePath = SandboxStoragePath(config.StoragePath);
  sandbox.Environment = endpoints.Sandbox;
  sandbox.LogLevel = LOG_WARN;
  sandbox.Callbacks.OnKeyPackage = [weak](Account&, bnd::event::KeyPackage offered) {
    const std::string sender = offered.FromAddress().String();
    auto held = std::make_shared<bnd::event::KeyPackage>(std::move(offered));
    defer(weak, true, sender, [held](Account& account, const Shared&) {
      const auto to = held->ToAddress();
      Stderr().Info("received sandbox key package", {{"from", held->FromAddress().String()}, {"to", text(to)}});
      // The recipient of a key package is optional, and without one there is no address to
      // establish the connection from.
      if (!to) {
        Stderr().Error("failed to establish connection", {{"error", "key package names no recipient"}});
        return;
      }
      const auto group = account.ConnectionEstablish(*to, held->CryptoKeyPackage());
      if (!group) Stderr().Error("failed to establish connection", {{"error", group.error().Message()}});
    });
  };
  sandbox.Callbacks.OnMessage = dispatchTo(true);
  made = Account::New(std::move(sandbox));
  if (!made) return std::unexpected(FromStore(SandboxStoragePath(config.StoragePath), made.error()));
  std::shared_ptr<Account> sandboxAccount = std::move(*made);

  auto sandboxInbox = recoverOrOpenInbox(*sandboxAccount);
  if (!sandboxInbox) Stderr().Fatal("failed to open account inbox", {{"error", sandboxInbox.error().text()}});
  // Production tasks may already be reading the published record, so the sandbox fields go into a
  // copy that replaces it.
  record = std::make_shared<Config>(*record);
  record->SandboxInboxAddress = ShareAddress(*sandboxInbox);
  record->SandboxAccount = sandboxAccount;
  shared->Publish(record);
  shared->SetAccount(true, sandboxAccount);
  Stderr().Info("initialized account success");
  // Set only once both accounts are stored; no error return follows, so the tasks need not be
  // abandoned.
  guard.done = true;

  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<Client> client(new Client());
  client->account_ = productionAccount;
  client->sandboxAccount_ = sandboxAccount;
  client->inbox_ = record->InboxAddress;
  client->sandboxInbox_ = record->SandboxInboxAddress;
  client->handler_ = config.Handler;
  client->storagePath_ = config.StoragePath;
  client->clock_ = config.Clock;
  client->InboxAddressRepo = config.InboxAddressRepo;
  client->SDKRepo = config.SDKRepo;
  client->AppRepo = config.AppRepo;
  client->SetupRepo = config.SetupRepo;
  client->shared_ = std::move(shared);

  // The collaborators receive the client last, when its accounts, inboxes, repositories and shared
  // state are all in place.
  if (config.Handler) config.Handler->SetVumoClient(client);
  if (config.WorkflowManager) config.WorkflowManager->SetVumoClient(client);
  if (config.SDKWorkflowManager) config.SDKWorkflowManager->SetVumoClient(client);
  return client;
}

Account& Client::GetAccount(const std::string& environment) const {
  // Every name except exactly "sandbox" selects production. The reference is valid only as long as
  // something still owns the account.
  return IsSandbox(environment) ? *sandboxAccount_ : *account_;
}

const Address& Client::GetInbox(const std::string& environment) const {
  return IsSandbox(environment) ? *sandboxInbox_ : *inbox_;
}

Result<void> Client::Close() {
  // The sandbox closes first; if that fails, the production account is not closed here and the
  // record keeps its collaborators.
  if (auto closed = sandboxAccount_->Close(); !closed) {
    Stderr().Error("failed to close sandbox account", {{"error", closed.error().Message()}});
    return std::unexpected(FromBinding(closed.error()));
  }
  if (auto closed = account_->Close(); !closed) return std::unexpected(FromBinding(closed.error()));
  // Nothing is dispatched once the accounts are closed: the record lets go of the collaborators,
  // which hold this client, so that the client and its accounts can be freed.
  if (shared_) {
    // Changes a copy, since a task still running may hold the old snapshot; that task keeps the
    // collaborators alive until it finishes.
    auto record = std::make_shared<Config>(*shared_->Snapshot());
    record->Handler = nullptr;
    record->WorkflowManager = nullptr;
    record->SDKWorkflowManager = nullptr;
    shared_->Publish(std::move(record));
  }
  return {};
}

}  // namespace zub::vumo
