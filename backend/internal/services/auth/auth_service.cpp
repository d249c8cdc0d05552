/*
 * Runs QR code logins from the first code to the session token. GenerateAuthData stores a pending
 * login under its request id, WatchAuth or ProcessAuth attaches an event sink, and the two Handle
 * methods record the app's answers and wake the poller. The poller's tick copies due logins into
 * loginStep values and hands them to the step workers, where runStep requests credentials,
 * restarts a declined login or completes one. The map of logins is guarded by mu, which is
 * released before sinks, network or database are called.
 */
#include "internal/services/auth/auth_service.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>

#include "internal/domain/auth/jwt.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/logging/logging.hpp"
#include "message/enums.hpp"

namespace zub::services {

namespace {

using logging::Attr;
namespace credential = bnd::credential;

// The development issuer is granted both types, but getCredential reads the email address from the
// first one only.
constexpr std::string_view kEmailCredentialType = "EmailCredential";
constexpr std::string_view kLivenessCredentialType = "LivenessCredential";

void logLine(std::string_view text, std::string_view value) {
  logging::Default()->Info(" ->  " + std::string(text) + " " + std::string(value));
}

// The key of the intents map: the request id as hexadecimal text, so a 20-byte id becomes 40
// characters.
std::string keyOf(std::span<const std::uint8_t> id) { return encoding::HexEncode(id); }

// The status is "error" or "timeout"; ProcessAuth ends its stream on either.
dto::AuthResponse failure(std::string status, std::string error) {
  dto::AuthResponse event;
  event.Status = std::move(status);
  event.Error = std::move(error);
  return event;
}

// Holds the client weakly: the client holds the service as its response handler.
class ClientNetwork final : public LoginNetwork {
 public:
  ClientNetwork(std::weak_ptr<vumo::Client> client, std::string environment, std::string developmentIssuer)
      : client_(std::move(client)),
        environment_(std::move(environment)),
        developmentIssuer_(std::move(developmentIssuer)) {}

  vumo::Result<vumo::DiscoveryQR> GetDiscoveryRequestQR() override {
    // The locked pointer keeps the client alive for the length of the call; once the client is
    // destroyed, lock gives null and the call fails with an error.
    const auto client = client_.lock();
    if (!client) return std::unexpected(errors::Error("network client closed"));
    return client->GetDiscoveryRequestQR();
  }
  vumo::Result<void> SendCredentialPresentationRequest(const vumo::Address& recipient) override {
    const auto client = client_.lock();
    if (!client) return std::unexpected(errors::Error("network client closed"));
    return client->SendCredentialPresentationRequest(recipient);
  }
  vumo::Result<std::vector<credential::VerifiableCredential>> TrustedCredentials(
      const credential::Address& subject, std::span<const credential::VerifiablePresentation> presentations) override {
    const auto client = client_.lock();
    if (!client) return std::unexpected(errors::Error("network client closed"));
    // The login conversation is the production account's: its network's issuers decide.
    const auto registry = LoginIssuerRegistry(environment_, developmentIssuer_);
    auto valid = client->GetAccount("production").CredentialGraphValidFor(subject, registry, presentations);
    if (!valid) return std::unexpected(vumo::FromBinding(valid.error()));
    return std::move(*valid);
  }
  vumo::Result<bool> IdentityHoldsKey(const vumo::Address& document, const vumo::Address& key,
                                      std::chrono::system_clock::time_point at) override {
    const auto client = client_.lock();
    if (!client) return std::unexpected(errors::Error("network client closed"));
    return vumo::IdentityHoldsKey(client->GetAccount("production"), document, key, at);
  }

 private:
  std::weak_ptr<vumo::Client> client_;
  std::string environment_;
  std::string developmentIssuer_;
};

}  // namespace

// ---- issuers

bool ValidIssuerAddress(const std::string& text) {
  // The length is tested as well as the parse, so a text of another length is refused even where
  // FromAddress would accept it.
  return text.size() == 66 && bnd::signing::FromAddress(text).has_value();
}

bool IsDevelopmentEnvironment(const std::string& environment) {
  return environment == "test" || environment == "develop" || environment == "development";
}

// Picks the issuers whose credentials count in a login. Outside the development environments these
// are the library's default sandbox or production registry, and developmentIssuer is ignored. In
// "test", "develop" or "development" it is a new registry with that one issuer added.
credential::TrustedIssuerRegistry LoginIssuerRegistry(const std::string& environment,
                                                      const std::string& developmentIssuer) {
  if (!IsDevelopmentEnvironment(environment)) {
    return vumo::IsSandbox(environment) ? credential::DefaultSandboxRegistry() : credential::DefaultProductionRegistry();
  }
  auto registry = credential::NewTrustedIssuerRegistry();
  const auto key = bnd::signing::FromAddress(developmentIssuer);
  // A development issuer that does not parse is not an error here: the registry is returned
  // without it.
  if (!key) return registry;
  const auto issuer = credential::AddressKey(*key);
  registry.AddIssuer(issuer);
  for (const std::string_view type : {kEmailCredentialType, kLivenessCredentialType}) {
    (void)registry.GrantAuthority(issuer, type, bnd::TimePoint{});
  }
  return registry;
}

std::shared_ptr<LoginNetwork> ClientLoginNetwork(std::shared_ptr<vumo::Client> client, std::string environment,
                                                 std::string developmentIssuer) {
  return std::make_shared<ClientNetwork>(std::move(client), std::move(environment), std::move(developmentIssuer));
}

// ---- service

AuthService::AuthService(std::shared_ptr<interfaces::UserRepository> userRepo,
                         std::shared_ptr<interfaces::InboxAddressRepository> inboxAddressRepo, std::string jwtSecret,
                         AuthServiceOptions options)
    : userRepo(std::move(userRepo)),
      inboxAddressRepo(std::move(inboxAddressRepo)),
      jwtSecret(std::move(jwtSecret)),
      options_(std::move(options)),
      steps(options_.stepWorkers) {}

// The poller exists only once a login has been watched, hence the joinable test. It is joined
// before the members go, because tick uses the intents, the signal and the step workers.
AuthService::~AuthService() {
  if (poller.joinable()) {
    poller.request_stop();
    poller.join();
  }
}

// Counting the change, and not just signalling it, keeps a notification that arrives while the
// poller is busy from being lost.
void AuthService::loginSignal::Notify() {
  {
    std::lock_guard lock(mutex_);
    ++changes_;
  }
  changed_.notify_all();
}

// Returns false only when a stop is requested; a change and the passing of the bound both return
// true, and the poller ticks either way. Several changes fold into one wake-up: with seen at 4 and
// three notifications since, the count is 7, so Wait returns at once and sets seen to 7.
bool AuthService::loginSignal::Wait(std::stop_token stop, std::uint64_t& seen,
                                    std::chrono::steady_clock::duration bound) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, stop, bound, [&] { return changes_ != seen; });
  seen = changes_;
  return !stop.stop_requested();
}

// Only a development environment is passed on as configured. An environment of "sandbox" therefore
// becomes "production" here, while "develop" stays and brings the development issuer in.
void AuthService::SetVumoClient(std::shared_ptr<vumo::Client> client) {
  // The production network's login never trusts the development issuer, whatever is set.
  const std::string environment = IsDevelopmentEnvironment(options_.environment) ? options_.environment : "production";
  SetLoginNetwork(ClientLoginNetwork(std::move(client), environment, options_.developmentIssuer));
}

void AuthService::SetLoginNetwork(std::shared_ptr<LoginNetwork> network) {
  std::lock_guard lock(networkMu);
  loginNetwork = std::move(network);
}

// Hands out a shared pointer copied under the lock, so a caller can go on using its network while
// SetLoginNetwork replaces it.
std::shared_ptr<LoginNetwork> AuthService::network() const {
  std::lock_guard lock(networkMu);
  return loginNetwork;
}

// The clock can be replaced through the options. Issue times, login limits, validity checks and
// tokens all read it here, so they agree on the time.
std::chrono::system_clock::time_point AuthService::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// Counts stored logins only, not the places reserved for codes that are still being fetched.
std::size_t AuthService::PendingLogins() const {
  std::shared_lock lock(mu);
  return intents.size();
}

// Leaves watched logins alone even when they are past the limit: tick ends those, so that their
// stream gets a timeout event.
void AuthService::removeExpired() {
  const auto limit = now() - options_.loginLimit;
  std::unique_lock lock(mu);
  std::erase_if(intents, [&](const auto& entry) { return !entry.second.sink && entry.second.issuedAt < limit; });
}

// Opens a login in three stages: it reserves a place under the lock, fetches the code without the
// lock, then gives the place back and stores the login under the lock again. Nobody watches the
// login until WatchAuth is called with the returned request id.
Result<AuthFlow::AuthData> AuthService::GenerateAuthData() {
  const auto net = network();
  if (!net) return std::unexpected(errors::Error("network client not set"));
  // Pending logins that no stream watches (those of a restart) end here once past the limit.
  removeExpired();
  // Anyone may open a login: past the cap nothing is made, not even the QR code.
  {
    std::unique_lock lock(mu);
    // Reserved places count as well, so concurrent calls cannot pass the cap together. With a cap
    // of 100, 97 stored logins and 3 codes being fetched, the next call is refused.
    if (intents.size() + reserved >= options_.maxPendingLogins) return std::unexpected(ErrTooManyLogins());
    ++reserved;
  }
  auto qr = net->GetDiscoveryRequestQR();
  const bool usable = qr && qr->RequestID.size() == 20 && !qr->QRCode.empty();
  {
    std::unique_lock lock(mu);
    // The place is given back in the same locked section that stores the login, so no other call
    // can see the login counted twice or not at all. It is given back for a failed or unusable
    // code too, which is why the errors are returned only afterwards.
    --reserved;
    if (usable) {
      authIntent intent;
      // The limit runs from the arrival of the code, so the time spent fetching it does not count.
      intent.issuedAt = now();
      intents.insert_or_assign(keyOf(qr->RequestID), std::move(intent));
    }
  }
  if (!qr) return std::unexpected(qr.error());
  if (!usable) return std::unexpected(errors::Error("discovery request QR code is empty"));
  AuthData data;
  data.requestId = std::move(qr->RequestID);
  data.event.Status = "processing";
  data.event.QRCode = encoding::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(qr->QRCode.data()), qr->QRCode.size()), encoding::Base64::Standard);
  data.event.DynamicLink = "https://" + options_.dynamicLinkHost + "/auth?session=123";
  return data;
}

// An id that is no longer pending is ignored. A step already taken from the login holds its own
// copy of the sink, so an event may still arrive after this returns.
void AuthService::AbandonAuth(const bnd::Bytes& requestId) {
  std::unique_lock lock(mu);
  intents.erase(keyOf(requestId));
}

// Attaches the stream to a login made by GenerateAuthData and makes sure the poller runs. For an
// unknown or ended login the sink gets one error event on the calling thread and nothing is
// started.
void AuthService::WatchAuth(const bnd::Bytes& requestId, AuthEventSink sink) {
  const std::string key = keyOf(requestId);
  logLine("Creating auth intent for", key);
  {
    std::unique_lock lock(mu);
    const auto found = intents.find(key);
    if (found == intents.end()) {
      // The lock is released first because the sink is the caller's code and could call back into
      // the service.
      lock.unlock();
      sink(failure("error", "invalid authentication session"));
      return;
    }
    // From here on the poller considers the login. A later watcher of the same login replaces this
    // sink.
    found->second.sink = std::move(sink);
  }
  logLine("Set events channel for auth session", "");
  // The thread starts with the first watched login, and call_once keeps concurrent streams from
  // starting a second one.
  std::call_once(pollerStarted, [this] { poller = std::jthread([this](std::stop_token stop) { poll(stop); }); });
  // Its limit may come before the one the poller sleeps towards, or its answer already be in.
  wake.Notify();
}

// Blocks the calling thread and passes the login's events to the queue until the login ends, the
// context stops or the queue no longer takes events. In the last two cases the login is still
// pending and is abandoned.
void AuthService::ProcessAuth(std::stop_token context, const bnd::Bytes& requestId,
                              std::shared_ptr<AuthEventQueue> queue) {
  // The service's thread never waits: its events wait here for the queue's hand-over.
  struct Buffer {
    std::mutex mutex;
    std::condition_variable_any added;
    std::deque<dto::AuthResponse> events;
  };
  const auto buffer = std::make_shared<Buffer>();
  // The sink shares ownership of the buffer, because a step worker may still call it after this
  // function has returned.
  WatchAuth(requestId, [buffer](const dto::AuthResponse& event) {
    std::lock_guard lock(buffer->mutex);
    buffer->events.push_back(event);
    buffer->added.notify_all();
    return true;
  });
  while (true) {
    dto::AuthResponse event;
    {
      std::unique_lock lock(buffer->mutex);
      // The wait gives false only when a stop was requested and no event is left in the buffer.
      if (!buffer->added.wait(lock, context, [&] { return !buffer->events.empty(); })) break;
      event = std::move(buffer->events.front());
      buffer->events.pop_front();
    }
    // The buffer's lock is already released here, so a slow queue does not hold up the thread that
    // delivers events.
    if (!queue->Send(event, context)) break;
    // These statuses are sent only after the login has been taken out of the map, or when it was
    // never there, so nothing is left to abandon. A restart's event also has the status "error"
    // and ends this stream.
    if (event.Status == "completed" || event.Status == "error" || event.Status == "timeout") return;
  }
  AbandonAuth(requestId);
}

// A ticker from the options sets the pace by itself when there is one; otherwise the signal wakes
// the loop on a change or at the next deadline.
void AuthService::poll(std::stop_token stop) {
  const auto ticker = options_.newTicker ? options_.newTicker() : nullptr;
  std::uint64_t seen = 0;
  while (ticker ? ticker->Wait(stop) : wake.Wait(stop, seen, untilNextDeadline())) {
    try {
      tick();
    } catch (const std::exception& error) {
      // One failed tick is logged and the loop goes on, since this thread serves every watched
      // login.
      logging::Default()->Error("login poller failed", {Attr("error", error.what())});
    }
  }
}

// Gives the time until the earliest watched login runs out. With a limit of 5 minutes, a login
// issued at 10:00:00 and a clock at 10:04:30, that is 30 seconds and 1 millisecond; a deadline
// already behind gives 1 millisecond.
std::chrono::steady_clock::duration AuthService::untilNextDeadline() const {
  using std::chrono::steady_clock;
  // With no login watched, only a new stream or a response gives the poller work.
  auto deadline = std::chrono::system_clock::time_point::max();
  {
    std::shared_lock lock(mu);
    for (const auto& [key, intent] : intents) {
      if (intent.sink) deadline = std::min(deadline, intent.issuedAt + options_.loginLimit);
    }
  }
  if (deadline == std::chrono::system_clock::time_point::max()) return options_.loginLimit;
  // The limit is strictly passed a moment after it is reached.
  const auto left = std::chrono::duration_cast<steady_clock::duration>(deadline - now());
  return std::max(left, steady_clock::duration::zero()) + std::chrono::milliseconds(1);
}

// A copy of what one login needs for its next step, taken under mu, so that the work can run on
// another thread without the lock and even after the login has left the map.
struct AuthService::loginStep {
  std::string key;
  AuthEventSink sink;
  // This and the conversation below are null until the app's discovery response has been recorded.
  std::shared_ptr<const vumo::Address> discoveredFrom;
  std::shared_ptr<const vumo::Address> conversation;
  std::optional<bnd::Bytes> answered;
  // Set when the credential request is still to be sent; tick sets it once per login.
  bool request = false;
  bool declined = false;
  // Non-null means that an answer came, even one with no presentations in it. The step then
  // completes the login.
  std::shared_ptr<const std::vector<credential::VerifiablePresentation>> presentations;
  std::optional<models::InboxAddress> inbox;
  bool timedOut = false;
};

// Most ticks find nothing to do: the walk looks under the read lock, and only logins with a
// step due are taken under the write lock. Network and database work run on the step workers.
void AuthService::tick() {
  // Read once, so both passes judge the limit by the same moment.
  const auto current = now();
  std::vector<std::string> due;
  {
    std::shared_lock lock(mu);
    for (const auto& [key, intent] : intents) {
      if (!intent.sink) continue;
      // Work is due when the app answered the code but was not yet asked for credentials, when
      // credentials or a refusal came in, or when the limit has passed.
      if ((intent.response && !intent.connected) || intent.credResponse || intent.declined ||
          current - intent.issuedAt > options_.loginLimit) {
        due.push_back(key);
      }
    }
  }
  if (due.empty()) return;
  std::vector<loginStep> due_steps;
  {
    std::unique_lock lock(mu);
    for (const std::string& key : due) {
      const auto found = intents.find(key);
      // Between the two locks the login may have been abandoned or restarted away.
      if (found == intents.end()) continue;
      authIntent& intent = found->second;
      loginStep step;
      step.key = key;
      step.sink = intent.sink;
      step.discoveredFrom = intent.responderAddress;
      step.conversation = intent.groupAddress;
      step.answered = intent.response;
      step.request = intent.response.has_value() && !intent.connected && step.discoveredFrom && step.conversation;
      // Marked under the lock before the request is sent, so a later tick does not send it again.
      // A failed send is not repeated either: runStep only logs it.
      if (step.request) intent.connected = true;
      // A restart that cannot be made leaves the login waiting for its answer as before.
      step.declined = std::exchange(intent.declined, false);
      step.presentations = intent.credResponse;
      step.inbox = intent.inboxAddress;
      // The limit is tested after the credential response: one recorded in time completes.
      step.timedOut = !step.presentations && current - intent.issuedAt > options_.loginLimit;
      // Taking the login out here means that no later tick can complete it or time it out a second
      // time; the step carries all that is still needed.
      if (step.presentations || step.timedOut) intents.erase(found);
      due_steps.push_back(std::move(step));
    }
  }
  for (loginStep& step : due_steps) {
    if (step.timedOut) {
      // Only an event: sinks never block.
      logLine("TIMED OUT!!!!", "");
      step.sink(failure("timeout", "authentication timed out"));
      continue;
    }
    if (!step.request && !step.declined && !step.presentations) continue;
    // The key is copied out because the step is moved into the lambda within the same call, and
    // the order in which arguments are evaluated is not fixed.
    const std::string key = step.key;
    steps.Submit(key, [this, step = std::move(step)] {
      try {
        runStep(step);
      } catch (const std::exception& error) {
        logging::Default()->Error("login step failed", {Attr("error", error.what())});
      }
    });
  }
}

// Runs on a step worker, without mu except for short looks at the map. A refusal is dealt with
// first, but credentials that arrived as well take precedence over it. If no new code can be made,
// the step goes on to its other work.
void AuthService::runStep(const loginStep& step) {
  if (step.declined && !step.presentations) {
    if (auto restarted = restart()) {
      bool pending = false;
      {
        std::unique_lock lock(mu);
        // The result of the erase tells in one locked step whether the login was still pending and
        // ends it, so only one side can win against a stream that leaves meanwhile.
        pending = intents.erase(step.key) > 0;
      }
      // The login ended while its new code was made (its stream left, or its time ran out):
      // the new code is shown nowhere.
      if (!pending) return AbandonAuth(restarted->first);
      step.sink(restarted->second);
      logLine("Sent error event with new QR code", "");
      return;
    }
  }
  if (step.request && !step.presentations) {
    // Its stream may have left since the tick took the step: an abandoned code is asked for
    // nothing. (A step that completes its login took the login out itself.)
    std::shared_lock lock(mu);
    // The shared lock lasts to the end of this block only, so the request below is sent without
    // it.
    if (!intents.contains(step.key)) return;
  }
  if (step.request) {
    logLine("Discovery response found for", step.discoveredFrom->String());
    logLine("Auth intent found for", step.answered ? keyOf(*step.answered) : std::string());
    logLine("Preparing a verification fact", "");
    // Into this login's own conversation: addressed to the app's inbox, the request would go
    // by the app's first conversation with the console, whose answer completes no login once
    // the app has logged in before.
    if (const auto net = network()) {
      if (auto sent = net->SendCredentialPresentationRequest(*step.conversation); !sent) {
        logLine("Failed to send credential presentation request:", sent.error().text());
      }
    }
  }
  if (step.presentations) complete(step.discoveredFrom, step.presentations, step.inbox, step.sink);
}

// Turns a recorded answer into one final event. The checks go from the app's control of the
// identity, through the token and the email address, to the user table; the first that fails sends
// its error and ends the login. The token leaves only with the completed event at the end.
void AuthService::complete(std::shared_ptr<const vumo::Address> responder,
                           std::shared_ptr<const std::vector<credential::VerifiablePresentation>> presentations,
                           std::optional<models::InboxAddress> inbox, const AuthEventSink& sink) {
  const auto send = [&](const dto::AuthResponse& event) { sink(event); };
  logLine("Credential response found", "");
  // A response is only recorded for a login whose discovery response named the responder.
  if (!responder) return send(failure("error", "invalid authentication session"));
  if (!inbox) return send(failure("error", "inbox address not found"));
  // Checked before the token is made, because the token names this document address as the one
  // logged in.
  if (auto refused = audienceRefused(inbox->DocumentAddress, *responder)) return send(failure("error", *refused));
  auto token = GenerateJWT(inbox->DocumentAddress, responder->String());
  if (!token) return send(failure("error", "failed to generate token"));

  logLine("Credential presentation response found for", responder->String());
  bool notText = false;
  const auto email = getCredential(*responder, *presentations, "emailAddress", notText);
  if (!email) return send(failure("error", "no email found in credential"));

  // The list only decides whether there are users at all: with an empty table the first successful
  // login creates the user, afterwards the email address has to be known already.
  auto users = userRepo->List();
  if (!users) {
    logLine("Error getting users", users.error().message);
    return send(failure("error", "failed to get users"));
  }
  dto::AuthResponse completed;
  if (!users->empty()) {
    logLine("Checking if the email is in the database", "");
    auto user = userRepo->GetByEmail(*email);
    // A failed lookup and an unknown address get the same answer.
    if (!user || !*user) {
      logLine("Email not found in the database", "");
      return send(failure("error", "user not found"));
    }
    completed.Image = (*user)->Image;
  } else {
    logLine("No users found, creating the default user", "");
    auto stored = inboxAddressRepo->GetByGroupAddress(inbox->GroupAddress);
    if (!stored) {
      logLine("Error getting inbox address", stored.error().message);
      return send(failure("error", "failed to get inbox address"));
    }
    models::User user;
    user.Email = *email;
    // Without a stored inbox address the new user keeps an empty profile beyond the email address.
    if (*stored) {
      user.Name = (*stored)->Name;
      user.Image = (*stored)->Image;
    }
    // The user has to be stored before the completed event goes out; if that fails, the token made
    // above is dropped.
    if (auto created = userRepo->Create(user); !created) return send(failure("error", "failed to create user"));
  }
  completed.Status = "completed";
  completed.Token = std::move(*token);
  completed.Email = *email;
  send(completed);
}

// Returns the first text claim named credentialType, such as "emailAddress", in a trusted email
// credential held by the responder. Whatever fails a check is skipped and the search goes on, so
// one bad presentation does not spoil a good one. Nothing is returned without a network, since
// trust could not be decided.
std::optional<std::string> AuthService::getCredential(const vumo::Address& responder,
                                                      const std::vector<credential::VerifiablePresentation>& presentations,
                                                      const std::string& credentialType, bool& notText) {
  const auto net = network();
  if (!net) return std::nullopt;
  const auto logger = logging::Default();
  const auto current = now();
  for (const credential::VerifiablePresentation& presentation : presentations) {
    if (auto valid = presentation.Validate(); !valid) {
      logger->Info("failed to validate presentation", {Attr("error", valid.error().Message())});
      continue;
    }
    const auto holder = presentation.Holder();
    if (!holder) continue;
    const auto holderKey = holder->GetAddress();
    logger->Info("presentation holder address", {Attr("address", holderKey.String())});
    logger->Info("intent responder address", {Attr("address", responder.String())});
    // A valid presentation of another holder proves nothing about the app that answered this
    // login.
    if (!holderKey.Matches(responder)) {
      logger->Info("recevied a presentation response for a different holder address");
      continue;
    }
    // Only what the credential graph proves for the holder counts: an issuer the environment
    // trusts for the credential's type, inside its validity period.
    auto trusted = net->TrustedCredentials(*holder, std::span(&presentation, 1));
    if (!trusted) {
      logger->Info("failed to validate credential", {Attr("error", trusted.error().text())});
      continue;
    }
    const std::string holderText = holder->String();
    for (const credential::VerifiableCredential& held : *trusted) {
      const auto types = held.CredentialType();
      // The specific type is expected in second place, so a credential that lists fewer than two
      // types is passed over.
      if (types.size() < 2 || types[1] != kEmailCredentialType) continue;
      const auto subject = held.CredentialSubject();
      // The credential has to be about the holder itself, not merely be in the holder's hands.
      if (!subject || holderText.empty() || subject->String() != holderText) {
        logger->Info("credential subject is not the presentation holder");
        continue;
      }
      const auto issuer = held.Issuer();
      // A credential whose issuer is its own subject is only a claim about oneself; one without an
      // issuer is skipped too.
      if (!issuer || issuer->String() == subject->String()) {
        logger->Info("self-issued credential skipped");
        continue;
      }
      if (held.ValidFrom() > current) {
        logger->Info("credential is intended to be used in the future");
        continue;
      }
      auto claims = held.CredentialSubjectClaims();
      if (!claims) {
        logger->Info("failed to parse credential claims", {Attr("error", claims.error().Message())});
        continue;
      }
      const auto claim = claims->find(credentialType);
      if (claim == claims->end()) continue;
      // The address itself is personal data kept encrypted at rest: it is not logged.
      logger->Info("credential value", {Attr("credentialType", types[1]), Attr("field", credentialType)});
      if (!claim->second.is_string()) {
        // Tells the caller that the claim was there in another form; the search still goes on.
        notText = true;
        continue;
      }
      return claim->second.get<std::string>();
    }
  }
  return std::nullopt;
}

// Binds the answering app to its login. The login is found by the id the response refers to, not
// by requestId, which only appears in the log; a response that refers to nothing is treated like
// one for an unknown login.
void AuthService::HandleDiscoveryResponse(const bnd::Bytes& requestId, const vumo::Address& sender,
                                          const vumo::Address& recipient,
                                          const bnd::message::DiscoveryResponse& response) {
  logLine("Received discovery response from", sender.String());
  const auto answered = response.ResponseTo();
  const std::string key = answered ? keyOf(*answered) : std::string();
  std::unique_lock lock(mu);
  const auto found = answered ? intents.find(key) : intents.end();
  if (found == intents.end()) {
    lock.unlock();
    logging::Default()->Info("no completer found for response " + keyOf(requestId));
    return;
  }
  authIntent& intent = found->second;
  // The first answer binds the login to its app: anyone else who saw the QR code could
  // otherwise take the login over, or send it where it never completes.
  if (intent.responderAddress) {
    // Copied before the unlock, because the login may be erased as soon as the lock is gone.
    const std::string bound = intent.responderAddress->String();
    lock.unlock();
    logging::Default()->Warn("discovery response for a login already answered ignored",
                             {Attr("request", key), Attr("from", sender.String()), Attr("responder", bound)});
    return;
  }
  // The responder, the conversation and the answered id are set under one lock, because tick sends
  // the credential request only when it finds all three.
  intent.responderAddress = vumo::ShareAddress(sender);
  // Later credential responses are matched to the login by this address.
  intent.groupAddress = vumo::ShareAddress(recipient);
  intent.response = *answered;
  lock.unlock();
  logLine("Auth intent found for", key);
  // If no stream watches yet, the poller passes the login over; WatchAuth wakes it again once a
  // sink is attached.
  wake.Notify();
}

// Finds the login by the conversation the response came through. A refusal marks it for a restart,
// any other status records the presentations, and in both cases the poller is woken to do the
// rest.
void AuthService::HandleCredentialVerificationResponse(const bnd::Bytes&, const vumo::Address& recipient,
                                                       const bnd::message::CredentialPresentationResponse& response) {
  const std::string given = recipient.String();
  logLine("Received credential presentation response from", given);
  const std::string_view status = bnd::message::String(response.Status());
  if (status == "Not Acceptable") {
    logLine("Credential presentation response failed", "");
    // Only the login this conversation belongs to is restarted, on its own stream: an app's
    // refusal says nothing about anybody else's login.
    bool declined = false;
    bool unwatched = false;
    {
      std::unique_lock lock(mu);
      for (auto& [key, intent] : intents) {
        if (!intent.groupAddress || intent.groupAddress->String() != given) continue;
        // A login that no stream shows (one a restart made) has nobody to take a new code.
        unwatched = !intent.sink;
        // Only a mark for tick, which clears it when it takes the step, so one refusal leads to
        // one attempt at a restart.
        intent.declined = !unwatched;
        declined = true;
        break;
      }
    }
    if (unwatched) {
      logLine("WARNING: Events channel is nil, cannot send event:", "error");
      return;
    }
    if (!declined) {
      logging::Default()->Info("refused credential presentation for no pending login ignored",
                               {Attr("group", given)});
      return;
    }
    wake.Notify();
    return;
  }

  bool matched = false;
  {
    // This first pass only finds out whether a login matches, so a response without one costs no
    // database lookup. The lookup itself then runs without the lock.
    std::shared_lock lock(mu);
    const auto answered = response.ResponseTo();
    std::string lines = std::to_string(intents.size()) + "\n";
    for (const auto& [key, intent] : intents) {
      lines += (answered ? keyOf(*answered) : std::string()) + "\n" + given + "\n" +
               (intent.groupAddress ? intent.groupAddress->String() : std::string()) + "\n";
      if (intent.groupAddress && intent.groupAddress->String() == given) {
        matched = true;
        break;
      }
    }
    std::fputs(lines.c_str(), stderr);
  }
  if (!matched) return;

  auto stored = inboxAddressRepo->GetByGroupAddress(given);
  if (!stored) {
    logLine("Error getting inbox address", stored.error().message);
    return;
  }
  logLine("Auth intent found for", given);
  // Shared and constant, so the login and its step pass on a pointer instead of copying the
  // presentations. A response without any becomes an empty list, not null, and the login ends with
  // "no email found in credential".
  auto presentations = std::make_shared<const std::vector<credential::VerifiablePresentation>>(
      response.Presentations().value_or(std::vector<credential::VerifiablePresentation>{}));
  bool recorded = false;
  {
    std::unique_lock lock(mu);
    // Searched again, because the login may have ended during the database lookup; then nothing is
    // recorded and nobody is woken.
    for (auto& [key, intent] : intents) {
      if (!intent.groupAddress || intent.groupAddress->String() != given) continue;
      intent.credResponse = presentations;
      // No stored inbox address leaves the login without the token's audience: the poller ends it.
      intent.inboxAddress = *stored ? std::optional<models::InboxAddress>(**stored) : std::nullopt;
      recorded = true;
      break;
    }
  }
  if (recorded) wake.Notify();
}

// Makes a fresh login and an error event that carries its code. The old login still counts towards
// the cap meanwhile, so at the cap there is no restart and the old login keeps waiting. The
// request id is returned so that runStep can abandon the new login if nobody is left to see it.
std::optional<std::pair<bnd::Bytes, dto::AuthResponse>> AuthService::restart() {
  auto data = GenerateAuthData();
  if (!data) {
    logLine("Failed to generate new auth data:", data.error().text());
    return std::nullopt;
  }
  dto::AuthResponse event = failure("error", "credential presentation failed, please try again");
  event.QRCode = std::move(data->event.QRCode);
  return std::pair{std::move(data->requestId), std::move(event)};
}

// True when one and the same pending login has both this sender as its responder and this group as
// its conversation; matches spread over two logins do not count.
bool AuthService::AwaitsIntroduction(const vumo::Address& sender, const vumo::Address& group) {
  std::shared_lock lock(mu);
  return std::ranges::any_of(intents, [&](const auto& entry) {
    const authIntent& intent = entry.second;
    return intent.responderAddress && intent.groupAddress && intent.responderAddress->Matches(sender) &&
           intent.groupAddress->Matches(group);
  });
}

// Returns the reason for refusing, or nothing when the responder's key belongs to the identity at
// this moment. Whatever cannot be checked is refused as well: an address that does not parse, a
// network that is not set, a lookup that fails.
std::optional<std::string> AuthService::audienceRefused(const std::string& documentAddress,
                                                        const vumo::Address& responder) {
  const auto document = bnd::signing::FromAddress(documentAddress);
  const auto net = network();
  if (!document || !net) return "identity not controlled by the app";
  auto holds = net->IdentityHoldsKey(*document, responder, now());
  if (!holds) {
    logLine("Error resolving identity", holds.error().text());
    return "failed to resolve identity";
  }
  if (!*holds) {
    logging::Default()->Warn("introduction claims an identity the app does not control",
                             {Attr("document", documentAddress), Attr("responder", responder.String())});
    return "identity not controlled by the app";
  }
  return std::nullopt;
}

vumo::Result<std::string> AuthService::GenerateJWT(const std::string& documentAddress,
                                                   const std::string& responderAddress) const {
  // A token without an audience or signing key would name nobody or be forgeable.
  if (documentAddress.empty()) return std::unexpected(errors::Error("no document address for the token"));
  if (jwtSecret.empty()) return std::unexpected(errors::Error("no token signing secret"));
  // The issue time comes from the service's clock, so a clock set in the options also governs the
  // tokens.
  return auth::GenerateSessionToken(documentAddress, responderAddress, jwtSecret, now());
}

}  // namespace zub::services
