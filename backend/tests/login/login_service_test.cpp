// The login service and its event stream with a stand-in for the network: the event queue's
// hand-over, the event wire form, and the pending logins' lifecycle (session checks, timeout,
// removal when the stream ends and by age) driven by an injected clock and ticker, and the
// endpoint over a real connection to the console's server.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "event_stream_client.hpp"
#include "internal/api/handlers/auth_handler.hpp"
#include "internal/api/router.hpp"
#include "internal/database/database.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/services/auth/auth_service.hpp"
#include "internal/services/encryption/encryption_service.hpp"
#include "message/discovery.hpp"
#include "message/presentation_request.hpp"
#include "vumo/test/scaled.hpp"

namespace login_test {
namespace {

using namespace std::chrono_literals;
using zub::dto::AuthResponse;
using zub::services::AuthEventQueue;
using zub::services::AuthService;

// QR codes numbered from 1; fails while `failing` is set.
struct FakeNetwork final : zub::services::LoginNetwork {
  zub::vumo::Result<zub::vumo::DiscoveryQR> GetDiscoveryRequestQR() override {
    if (failing) return std::unexpected(zub::errors::Error("relay unreachable"));
    {
      std::unique_lock lock(mutex);
      qrHeld = holdQR;
      changed.notify_all();
      changed.wait(lock, [&] { return !holdQR; });
    }
    const int n = ++made;
    zub::vumo::DiscoveryQR qr;
    qr.RequestID = std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(n));
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\">" + std::to_string(n) + "</svg>";
    qr.QRCode.assign(svg.begin(), svg.end());
    return qr;
  }
  zub::vumo::Result<void> SendCredentialPresentationRequest(const zub::vumo::Address& recipient) override {
    std::lock_guard lock(mutex);
    requested.push_back(recipient.String());
    changed.notify_all();
    return {};
  }
  std::vector<std::string> WaitRequests(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, vumo::test::scaled(10s), [&] { return requested.size() >= count; });
    return requested;
  }
  zub::vumo::Result<std::vector<::vumo::binding::credential::VerifiableCredential>> TrustedCredentials(
      const ::vumo::binding::credential::Address&,
      std::span<const ::vumo::binding::credential::VerifiablePresentation>) override {
    return std::vector<::vumo::binding::credential::VerifiableCredential>{};
  }
  zub::vumo::Result<bool> IdentityHoldsKey(const zub::vumo::Address& document, const zub::vumo::Address& key,
                                           std::chrono::system_clock::time_point) override {
    std::lock_guard lock(mutex);
    if (unresolved) return std::unexpected(zub::errors::Error("identity not found"));
    return controlled.contains(document.String() + key.String());
  }
  // While set, QR codes wait to be made until it is cleared.
  void HoldQR(bool hold) {
    std::lock_guard lock(mutex);
    holdQR = hold;
    changed.notify_all();
  }
  bool WaitQRHeld() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(10s), [&] { return qrHeld; });
  }
  std::atomic<bool> failing{false};
  std::atomic<int> made{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> requested;  // guarded by mutex
  std::set<std::string> controlled;     // document and key texts; guarded by mutex
  bool unresolved = false;              // guarded by mutex
  bool holdQR = false;                  // guarded by mutex
  bool qrHeld = false;                  // a QR code waited; guarded by mutex
};

// A key's address from 32 bytes of `fill`.
zub::vumo::Address address(char fill) {
  return ::vumo::binding::signing::FromAddress("00" + std::string(64, fill)).value();
}

::vumo::binding::message::DiscoveryResponse discoveryResponse(const std::vector<std::uint8_t>& answered) {
  const auto content = ::vumo::binding::message::NewDiscoveryResponse()
                           .ResponseTo(answered)
                           .Status(::vumo::binding::message::ResponseStatus::ResponseStatusOk)
                           .Finish();
  return ::vumo::binding::message::DecodeDiscoveryResponse(content.value()).value();
}

// A credential presentation response with this status and no presentation.
::vumo::binding::message::CredentialPresentationResponse presentationResponse(
    ::vumo::binding::message::ResponseStatus status) {
  auto* builder = vumo_message_content_credential_presentation_response_builder_init();
  const std::vector<std::uint8_t> answered(20, 0x42);
  vumo_message_content_credential_presentation_response_builder_response_to(builder, answered.data());
  vumo_message_content_credential_presentation_response_builder_status(
      builder, static_cast<vumo_message_response_status>(status));
  vumo_message_content* made = nullptr;
  const vumo_status built = vumo_message_content_credential_presentation_response_builder_finish(builder, &made);
  vumo_message_content_credential_presentation_response_builder_destroy(builder);
  if (built != STATUS_OK) throw std::runtime_error("presentation response");
  return ::vumo::binding::message::DecodeCredentialPresentationResponse(::vumo::binding::message::newContent(made))
      .value();
}

// The queue's next event, or nothing when none comes within `limit`.
std::optional<AuthResponse> within(AuthEventQueue& queue, std::chrono::milliseconds limit) {
  auto received = std::async(std::launch::async, [&queue] { return queue.Receive({}); });
  // Giving up closes the queue: the test has failed by then.
  if (received.wait_for(limit) != std::future_status::ready) queue.Close();
  return received.get();
}

// The test's clock, and ticks it gives every poller's ticker; a ticker counts ticks given
// before it was made, so a tick is never lost to a poller that starts late.
struct TestTime {
  std::chrono::system_clock::time_point Now() const {
    std::lock_guard lock(mutex);
    return now;
  }
  void Advance(std::chrono::seconds by) {
    std::lock_guard lock(mutex);
    now += by;
  }
  void Tick() {
    std::lock_guard lock(mutex);
    ++ticks;
    changed.notify_all();
  }
  // Waits until `count` pollers have made their tickers (each after finding its login).
  bool WaitPollers(std::uint64_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(10s), [&] { return pollers >= count; });
  }
  struct Ticker final : zub::services::AuthTicker {
    explicit Ticker(TestTime& time) : time(time) {
      std::lock_guard lock(time.mutex);
      ++time.pollers;
      time.changed.notify_all();
    }
    bool Wait(std::stop_token stop) override {
      std::unique_lock lock(time.mutex);
      if (!time.changed.wait(lock, stop, [&] { return time.ticks > seen; })) return false;
      seen = time.ticks;
      return true;
    }
    TestTime& time;
    std::uint64_t seen = 0;
  };

  mutable std::mutex mutex;
  std::condition_variable_any changed;
  std::chrono::system_clock::time_point now{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
  std::uint64_t ticks = 0;
  std::uint64_t pollers = 0;
};

// The endpoint's view of the service, telling the test when each stream has ended (every
// stream's end abandons its login, whatever ended it).
struct WatchedFlow final : zub::services::AuthFlow {
  explicit WatchedFlow(std::shared_ptr<AuthService> service) : service(std::move(service)) {}
  zub::services::Result<AuthData> GenerateAuthData() override { return service->GenerateAuthData(); }
  void WatchAuth(const std::vector<std::uint8_t>& id, zub::services::AuthEventSink sink) override {
    service->WatchAuth(id, std::move(sink));
  }
  std::chrono::milliseconds LoginLimit() const override { return service->LoginLimit(); }
  void AbandonAuth(const std::vector<std::uint8_t>& id) override {
    service->AbandonAuth(id);
    std::lock_guard lock(mutex);
    ++ended;
    changed.notify_all();
  }
  bool WaitEnded(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(10s), [&] { return ended >= count; });
  }
  std::shared_ptr<AuthService> service;
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
};

AuthResponse Event(std::string status, std::string qr = "", std::string link = "", std::string token = "",
                   std::string error = "", std::string email = "", std::string image = "") {
  AuthResponse event;
  event.Status = std::move(status);
  event.QRCode = std::move(qr);
  event.DynamicLink = std::move(link);
  event.Token = std::move(token);
  event.Error = std::move(error);
  event.Email = std::move(email);
  event.Image = std::move(image);
  return event;
}

class LoginServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = zub::database::open_and_migrate(":memory:").value();
    auto encryption = zub::encryption::EncryptionService::FromBase64Key(
        zub::encoding::Base64Encode(std::string(32, 'k'), zub::encoding::Base64::Standard));
    ASSERT_TRUE(encryption.has_value());
    encryptionService = *encryption;
    users = std::make_shared<zub::repositories::UserRepository>(db, encryptionService);
    inboxes = std::make_shared<zub::repositories::InboxAddressRepository>(db);
    UseService({});
  }

  // The service under test, with `options` in the test environment and on the test's time.
  void UseService(zub::services::AuthServiceOptions options) {
    options.environment = "test";
    options.now = [this] { return time.Now(); };
    options.newTicker = [this] { return std::make_unique<TestTime::Ticker>(time); };
    service = std::make_shared<AuthService>(users, inboxes, "secret", options);
    service->SetLoginNetwork(network);
  }

  // Runs a poller for `id` until the test stops it or it ends; when the test leaves, its
  // stream ends as the endpoint's does.
  struct Poller {
    ~Poller() {
      context.request_stop();
      events->Close();
    }
    std::stop_source context;
    std::shared_ptr<AuthEventQueue> events = std::make_shared<AuthEventQueue>();
    std::jthread thread;
  };
  std::unique_ptr<Poller> poll(const std::vector<std::uint8_t>& id) {
    auto poller = std::make_unique<Poller>();
    poller->thread = std::jthread([this, id, token = poller->context.get_token(), events = poller->events] {
      service->ProcessAuth(token, id, events);
    });
    return poller;
  }

  // A login's events as the service hands them to its stream.
  struct Watched {
    std::optional<AuthResponse> Next(std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex);
      if (!added.wait_for(lock, limit, [&] { return !events.empty(); })) return std::nullopt;
      AuthResponse event = std::move(events.front());
      events.pop_front();
      return event;
    }
    std::mutex mutex;
    std::condition_variable added;
    std::deque<AuthResponse> events;  // guarded by mutex
  };
  // Watches `id` from the test's thread: the poller knows the login's stream once this returns.
  std::shared_ptr<Watched> watch(const std::vector<std::uint8_t>& id) {
    auto watched = std::make_shared<Watched>();
    service->WatchAuth(id, [watched](const AuthResponse& event) {
      std::lock_guard lock(watched->mutex);
      watched->events.push_back(event);
      watched->added.notify_all();
      return true;
    });
    return watched;
  }

  TestTime time;
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<zub::database::Database> db;
  std::shared_ptr<zub::encryption::EncryptionService> encryptionService;
  std::shared_ptr<zub::repositories::UserRepository> users;
  std::shared_ptr<zub::repositories::InboxAddressRepository> inboxes;
  std::shared_ptr<AuthService> service;
};

TEST(AuthEventQueueTest, SendWaitsForTheReceiverAndGivesUpWhenItIsGone) {
  AuthEventQueue queue;
  std::promise<bool> delivered;
  std::jthread sender([&] { delivered.set_value(queue.Send(Event("processing"), {})); });
  auto outcome = delivered.get_future();
  const auto received = queue.Receive({});
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->Status, "processing");
  EXPECT_TRUE(outcome.get());

  // A sender whose own context ends gives up, and its event is never received.
  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_FALSE(queue.Send(Event("late"), cancelled.get_token()));
  std::stop_source receiverGone;
  std::jthread waiting([&] { EXPECT_FALSE(queue.Receive(receiverGone.get_token()).has_value()); });
  receiverGone.request_stop();
  waiting.join();

  // After the receiver closed the queue, a waiting sender and later ones fail at once.
  std::promise<bool> blocked;
  std::jthread stuck([&] { blocked.set_value(queue.Send(Event("error"), {})); });
  auto stuckOutcome = blocked.get_future();
  queue.Close();
  EXPECT_FALSE(stuckOutcome.get());
  EXPECT_FALSE(queue.Send(Event("completed"), {}));
}

TEST(AuthEventEncodingTest, KeysInOrderAndEmptyOnesLeftOut) {
  struct Case {
    AuthResponse event;
    std::string json;
  };
  const Case cases[] = {
      {Event("processing", "PHN2Zz4=", "https://vumo.link/auth?session=123"),
       R"({"status":"processing","qr_code":"PHN2Zz4=","dynamic_link":"https://vumo.link/auth?session=123"})"},
      {Event("completed", "", "", "a.b.c", "", "admin@example.org", "data:x"),
       R"({"status":"completed","token":"a.b.c","email":"admin@example.org","image":"data:x"})"},
      {Event("timeout", "", "", "", "authentication timed out"),
       R"({"status":"timeout","error":"authentication timed out"})"},
      {Event("completed", "", "", "t", "", "a&b<c>@example.org"),
       R"({"status":"completed","token":"t","email":"a\u0026b\u003cc\u003e@example.org"})"},
      {Event(""), R"({"status":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(zub::handlers::EncodeAuthResponse(c.event), c.json);
}

TEST_F(LoginServiceTest, FirstEventCarriesTheQRCodeAsBase64) {
  const auto data = service->GenerateAuthData();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->requestId, std::vector<std::uint8_t>(20, 1));
  EXPECT_EQ(data->event.Status, "processing");
  EXPECT_EQ(zub::encoding::Base64Decode(data->event.QRCode, zub::encoding::Base64::Standard).value(),
            "<svg xmlns=\"http://www.w3.org/2000/svg\">1</svg>");
  EXPECT_EQ(data->event.DynamicLink, "https://vumo.link/auth?session=123");
  EXPECT_EQ(service->PendingLogins(), 1u);

  network->failing = true;
  const auto failed = service->GenerateAuthData();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "relay unreachable");
  EXPECT_EQ(service->PendingLogins(), 1u);
}

TEST_F(LoginServiceTest, UnknownSessionIsAnErrorEvent) {
  auto poller = poll(std::vector<std::uint8_t>(20, 0xee));
  const auto event = poller->events->Receive({});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Status, "error");
  EXPECT_EQ(event->Error, "invalid authentication session");
}

TEST_F(LoginServiceTest, NoScanWithinTheLimitTimesOutAndRemovesTheLogin) {
  const auto data = service->GenerateAuthData().value();
  auto poller = poll(data.requestId);
  // Exactly the limit is not yet past it.
  time.Advance(120s);
  time.Tick();
  time.Advance(1s);
  time.Tick();
  const auto event = poller->events->Receive({});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Status, "timeout");
  EXPECT_EQ(event->Error, "authentication timed out");
  poller->thread.join();
  EXPECT_EQ(service->PendingLogins(), 0u);
}

TEST_F(LoginServiceTest, EndedStreamRemovesItsLoginWithoutAnEvent) {
  const auto data = service->GenerateAuthData().value();
  auto poller = poll(data.requestId);
  poller->context.request_stop();
  poller->thread.join();
  EXPECT_EQ(service->PendingLogins(), 0u);
  poller->events->Close();
  EXPECT_FALSE(poller->events->Receive({}).has_value());
}

TEST_F(LoginServiceTest, UnwatchedLoginsAreRemovedByAgeWatchedOnesAreNot) {
  const auto unwatched = service->GenerateAuthData().value();
  const auto watched = service->GenerateAuthData().value();
  auto poller = poll(watched.requestId);
  ASSERT_TRUE(time.WaitPollers(1));
  time.Advance(AuthService::kLoginLimit + 1s);
  // The next registration sweeps: the unwatched login goes, the polled one ends by its timeout.
  ASSERT_TRUE(service->GenerateAuthData().has_value());
  EXPECT_EQ(service->PendingLogins(), 2u);
  auto again = poll(unwatched.requestId);
  const auto event = again->events->Receive({});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Error, "invalid authentication session");
  poller->context.request_stop();
}

TEST_F(LoginServiceTest, DiscoveryResponseLeadsToOneRequestIntoTheLoginsConversation) {
  const auto data = service->GenerateAuthData().value();
  auto poller = poll(data.requestId);
  ASSERT_TRUE(time.WaitPollers(1));
  const zub::vumo::Address app = address('a');
  const zub::vumo::Address group = address('b');
  // An answer to a request no login made changes nothing.
  service->HandleDiscoveryResponse(std::vector<std::uint8_t>(20, 0x77), app, address('c'),
                                   discoveryResponse(std::vector<std::uint8_t>(20, 0x77)));
  service->HandleDiscoveryResponse(data.requestId, app, group, discoveryResponse(data.requestId));
  time.Tick();
  EXPECT_EQ(network->WaitRequests(1), std::vector<std::string>{group.String()});
  // A second answer for the same login sends no second request.
  service->HandleDiscoveryResponse(data.requestId, app, group, discoveryResponse(data.requestId));
  time.Tick();
  time.Advance(121s);
  time.Tick();
  const auto event = poller->events->Receive({});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Status, "timeout");  // discovered but never presented
  EXPECT_EQ(network->WaitRequests(1).size(), 1u);
}

TEST_F(LoginServiceTest, NotAcceptableRestartsOnlyTheLoginOfItsConversation) {
  using ::vumo::binding::message::ResponseStatus;
  const auto refusing = service->GenerateAuthData().value();
  const auto waiting = service->GenerateAuthData().value();
  const auto refusingStream = watch(refusing.requestId);
  const auto waitingStream = watch(waiting.requestId);  // the newest stream
  service->HandleDiscoveryResponse(refusing.requestId, address('a'), address('b'),
                                   discoveryResponse(refusing.requestId));
  service->HandleDiscoveryResponse(waiting.requestId, address('c'), address('d'), discoveryResponse(waiting.requestId));
  // A refusal in a conversation of no login changes nothing.
  service->HandleCredentialVerificationResponse({}, address('e'), presentationResponse(ResponseStatus::ResponseStatusNotAcceptable));
  service->HandleCredentialVerificationResponse({}, address('b'), presentationResponse(ResponseStatus::ResponseStatusNotAcceptable));
  time.Tick();

  const auto restart = refusingStream->Next(vumo::test::scaled(10s));
  ASSERT_TRUE(restart.has_value());
  EXPECT_EQ(restart->Status, "error");
  EXPECT_EQ(restart->Error, "credential presentation failed, please try again");
  EXPECT_EQ(zub::encoding::Base64Decode(restart->QRCode, zub::encoding::Base64::Standard).value(),
            "<svg xmlns=\"http://www.w3.org/2000/svg\">3</svg>");
  EXPECT_TRUE(restart->DynamicLink.empty());
  EXPECT_EQ(network->made, 3);
  EXPECT_EQ(service->PendingLogins(), 2u);  // the waiting login and the restart's

  // The other login goes on as if nothing happened: its next event is its own timeout.
  time.Advance(121s);
  time.Tick();
  const auto timedOut = waitingStream->Next(vumo::test::scaled(10s));
  ASSERT_TRUE(timedOut.has_value());
  EXPECT_EQ(timedOut->Status, "timeout");
  EXPECT_FALSE(refusingStream->Next(0ms).has_value());  // its restart was its last event
}

// A restart's new QR code is slow to come: meanwhile the poller goes on and ends both logins at
// their time, and the late code is then shown nowhere and kept for nobody.
TEST_F(LoginServiceTest, ALoginsSlowRestartHoldsUpNoOtherLogin) {
  using ::vumo::binding::message::ResponseStatus;
  const auto refusing = service->GenerateAuthData().value();
  const auto other = service->GenerateAuthData().value();
  const auto refusingStream = watch(refusing.requestId);
  const auto otherStream = watch(other.requestId);
  service->HandleDiscoveryResponse(refusing.requestId, address('a'), address('b'),
                                   discoveryResponse(refusing.requestId));
  time.Tick();
  ASSERT_EQ(network->WaitRequests(1).size(), 1u);
  network->HoldQR(true);
  service->HandleCredentialVerificationResponse({}, address('b'),
                                                presentationResponse(ResponseStatus::ResponseStatusNotAcceptable));
  time.Tick();
  ASSERT_TRUE(network->WaitQRHeld());

  time.Advance(121s);
  time.Tick();
  for (const auto& stream : {otherStream, refusingStream}) {
    const auto event = stream->Next(vumo::test::scaled(10s));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->Status, "timeout");
  }
  network->HoldQR(false);
  service->WaitStepsIdle();
  EXPECT_EQ(network->made, 3);
  // The restart's own pending login went when it found the login it restarts gone.
  EXPECT_EQ(service->PendingLogins(), 0u);
  EXPECT_FALSE(refusingStream->Next(0ms).has_value());
}

// The poller took a login's credential request as due, and the login's stream left before a
// step worker came to it: the abandoned code is asked for nothing.
TEST_F(LoginServiceTest, ALoginAbandonedBeforeItsRequestGoesOutIsAskedNothing) {
  using ::vumo::binding::message::ResponseStatus;
  zub::services::AuthServiceOptions options;
  options.stepWorkers = 1;
  UseService(options);
  // The oldest login's timeout tells the test that the tick before it has run.
  const auto oldest = service->GenerateAuthData().value();
  const auto oldestStream = watch(oldest.requestId);
  time.Advance(100s);
  const auto refusing = service->GenerateAuthData().value();
  const auto left = service->GenerateAuthData().value();
  const auto refusingStream = watch(refusing.requestId);
  const auto leftStream = watch(left.requestId);
  service->HandleDiscoveryResponse(refusing.requestId, address('a'), address('b'), discoveryResponse(refusing.requestId));
  time.Tick();
  ASSERT_EQ(network->WaitRequests(1).size(), 1u);
  // The one step worker is held by a restart whose QR code is slow to come.
  network->HoldQR(true);
  service->HandleCredentialVerificationResponse({}, address('b'),
                                                presentationResponse(ResponseStatus::ResponseStatusNotAcceptable));
  time.Tick();
  ASSERT_TRUE(network->WaitQRHeld());

  service->HandleDiscoveryResponse(left.requestId, address('c'), address('d'), discoveryResponse(left.requestId));
  time.Tick();  // takes the request as due; it waits for the worker
  time.Advance(21s);
  time.Tick();
  const auto timedOut = oldestStream->Next(vumo::test::scaled(10s));
  ASSERT_TRUE(timedOut.has_value());
  EXPECT_EQ(timedOut->Status, "timeout");

  service->AbandonAuth(left.requestId);
  network->HoldQR(false);
  service->WaitStepsIdle();
  EXPECT_EQ(network->WaitRequests(1), std::vector<std::string>{address('b').String()});
  EXPECT_FALSE(leftStream->Next(0ms).has_value());
  const auto restarted = refusingStream->Next(vumo::test::scaled(10s));
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ(restarted->Error, "credential presentation failed, please try again");
}

TEST_F(LoginServiceTest, TheFirstDiscoveryResponseKeepsTheLoginsConversation) {
  const auto data = service->GenerateAuthData().value();
  auto poller = poll(data.requestId);
  ASSERT_TRUE(time.WaitPollers(1));
  service->HandleDiscoveryResponse(data.requestId, address('a'), address('b'), discoveryResponse(data.requestId));
  time.Tick();
  EXPECT_EQ(network->WaitRequests(1), std::vector<std::string>{address('b').String()});
  // Another app that saw the QR code answers it too, from a conversation of its own.
  service->HandleDiscoveryResponse(data.requestId, address('c'), address('d'), discoveryResponse(data.requestId));
  // The answer in the first app's conversation is still this login's; no inbox address is
  // stored for it, so the login ends there.
  service->HandleCredentialVerificationResponse(
      {}, address('b'), presentationResponse(::vumo::binding::message::ResponseStatus::ResponseStatusOk));
  time.Tick();
  const auto event = within(*poller->events, 10s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Error, "inbox address not found");
}

// The console introduces itself only to the app that answered a login still pending, in
// that login's conversation.
TEST_F(LoginServiceTest, OnlyTheAppOfAPendingLoginAwaitsAnIntroduction) {
  const auto data = service->GenerateAuthData().value();
  const auto stream = watch(data.requestId);
  EXPECT_FALSE(service->AwaitsIntroduction(address('a'), address('b')));  // nobody has answered yet
  service->HandleDiscoveryResponse(data.requestId, address('a'), address('b'), discoveryResponse(data.requestId));
  struct Case {
    const char* name;
    char sender;
    char group;
    bool awaits;
  };
  const Case cases[] = {
      {"the app in its login's conversation", 'a', 'b', true},
      {"another sender in that conversation", 'c', 'b', false},
      {"the app in another conversation", 'a', 'c', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service->AwaitsIntroduction(address(c.sender), address(c.group)), c.awaits) << c.name;
  }
  // The dialog replaced the code: the login is gone, and so is what it awaited.
  service->AbandonAuth(data.requestId);
  EXPECT_FALSE(service->AwaitsIntroduction(address('a'), address('b')));
}

TEST_F(LoginServiceTest, TheAudienceIsAnIdentityWhoseDocumentHoldsTheRespondersKey) {
  const zub::vumo::Address responder = address('a');
  const zub::vumo::Address group = address('b');
  const zub::vumo::Address claimed = address('f');
  zub::models::InboxAddress inbox;
  inbox.GroupAddress = group.String();
  inbox.DocumentAddress = claimed.String();
  ASSERT_TRUE(inboxes->Create(inbox).has_value());
  struct Case {
    const char* name;
    bool controlled;
    bool resolves;
    const char* error;
  };
  const Case cases[] = {
      {"another's identity", false, true, "identity not controlled by the app"},
      {"no identity document", false, false, "failed to resolve identity"},
      // Past the audience, the stand-in network trusts no credential.
      {"the app's identity", true, true, "no email found in credential"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(network->mutex);
      network->unresolved = !c.resolves;
      if (c.controlled) network->controlled.insert(claimed.String() + responder.String());
    }
    const auto data = service->GenerateAuthData().value();
    const auto stream = watch(data.requestId);
    service->HandleDiscoveryResponse(data.requestId, responder, group, discoveryResponse(data.requestId));
    service->HandleCredentialVerificationResponse(
        {}, group, presentationResponse(::vumo::binding::message::ResponseStatus::ResponseStatusOk));
    time.Tick();
    const auto event = stream->Next(vumo::test::scaled(10s));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->Status, "error");
    EXPECT_EQ(event->Error, c.error);
    EXPECT_TRUE(event->Token.empty());
  }
}

TEST_F(LoginServiceTest, WithoutATickerThePollerWakesOnResponsesAndAtItsDeadline) {
  zub::services::AuthServiceOptions options;
  options.environment = "test";
  options.now = [this] { return time.Now(); };
  service = std::make_shared<AuthService>(users, inboxes, "secret", options);
  service->SetLoginNetwork(network);

  const auto data = service->GenerateAuthData().value();
  auto poller = poll(data.requestId);
  service->HandleDiscoveryResponse(data.requestId, address('a'), address('b'), discoveryResponse(data.requestId));
  EXPECT_EQ(network->WaitRequests(1), std::vector<std::string>{address('b').String()});
  service->HandleCredentialVerificationResponse(
      {}, address('b'), presentationResponse(::vumo::binding::message::ResponseStatus::ResponseStatusOk));
  const auto answered = within(*poller->events, 10s);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->Error, "inbox address not found");

  const auto late = service->GenerateAuthData().value();
  time.Advance(AuthService::kLoginLimit + 1s);
  auto timing = poll(late.requestId);
  const auto timedOut = within(*timing->events, 10s);
  ASSERT_TRUE(timedOut.has_value());
  EXPECT_EQ(timedOut->Status, "timeout");
}

TEST(LoginIssuerRegistryTest, OnlyTheDevelopmentEnvironmentsTrustTheDevelopmentIssuer) {
  const std::string issuer = address('d').String();
  const auto key = ::vumo::binding::credential::AddressKey(address('d'));
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* environment;
    std::string setting;
    bool trusted;
  };
  for (const Case& c : {Case{"test", issuer, true}, Case{"develop", issuer, true}, Case{"development", issuer, true},
                        Case{"production", issuer, false}, Case{"sandbox", issuer, false},
                        Case{"staging", issuer, false}, Case{"development", "", false},
                        Case{"development", "00" + std::string(10, 'd'), false}}) {
    SCOPED_TRACE(std::string(c.environment) + " " + c.setting);
    const auto registry = zub::services::LoginIssuerRegistry(c.environment, c.setting);
    EXPECT_EQ(registry.AuthorityAt(key, "EmailCredential", now), c.trusted);
    EXPECT_EQ(registry.AuthorityAt(key, "LivenessCredential", now), c.trusted);
    EXPECT_FALSE(registry.AuthorityAt(key, "ApplicationCredential", now));
  }
  EXPECT_TRUE(zub::services::ValidIssuerAddress(issuer));
  EXPECT_FALSE(zub::services::ValidIssuerAddress(issuer.substr(2)));
  EXPECT_FALSE(zub::services::ValidIssuerAddress("zz" + issuer.substr(2)));
}

TEST_F(LoginServiceTest, AbandonedLoginIsRemoved) {
  const auto data = service->GenerateAuthData().value();
  service->AbandonAuth(data.requestId);
  EXPECT_EQ(service->PendingLogins(), 0u);
}

TEST_F(LoginServiceTest, TokenNeedsAnAudienceAndVerifiesWithTheSecret) {
  EXPECT_FALSE(service->GenerateJWT("", "00ab").has_value());
  const auto token = service->GenerateJWT("00aa", "00bb");
  ASSERT_TRUE(token.has_value());
  const auto claims = zub::auth::ParseToken(*token, "secret", time.Now());
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ((*claims)["aud"], "00aa");
  EXPECT_EQ((*claims)["res"], "00bb");
  EXPECT_EQ((*claims)["exp"].get<std::int64_t>() - (*claims)["iat"].get<std::int64_t>(), 604800);
  EXPECT_FALSE(zub::auth::ParseToken(*token, "other", time.Now()).has_value());
}

// The endpoint over a real connection to the console's server.
class LoginEndpointTest : public LoginServiceTest {
 protected:
  void SetUp() override {
    LoginServiceTest::SetUp();
    Serve();
  }
  void TearDown() override { StopServing(); }

  // The endpoint served for `service`, on two workers: a stream that held one would stop the
  // third login.
  void Serve() {
    flow = std::make_shared<WatchedFlow>(service);
    zub::api::RouterHandlers handlers;
    handlers.authHandler = std::make_shared<zub::handlers::AuthHandler>(flow);
    zub::server::ServerOptions options;
    options.worker_threads = 2;
    router = zub::api::NewRouter(std::move(handlers), "secret", options);
    router->SetupRoutes();
    ASSERT_FALSE(router->Listen("127.0.0.1", "0").has_value());
    serving = std::thread([this] { router->Serve(); });
  }
  // The stream's next event is the timeout, its last, and its login is gone.
  void ExpectTimedOut(EventStream& stream) {
    const auto last = stream.Next(vumo::test::scaled(10s));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, (nlohmann::json{{"status", "timeout"}, {"error", "authentication timed out"}}));
    EXPECT_FALSE(stream.Next().has_value());
    EXPECT_TRUE(stream.LastChunkSeen());
    EXPECT_TRUE(flow->WaitEnded(1));
    EXPECT_EQ(service->PendingLogins(), 0u);
  }
  void StopServing() {
    if (!serving.joinable()) return;
    router->Stop();
    serving.join();
  }

  std::shared_ptr<WatchedFlow> flow;
  std::unique_ptr<zub::api::Router> router;
  std::thread serving;
};

TEST_F(LoginEndpointTest, StreamHeadersAndTheFirstEventComeBeforeAnyScan) {
  EventStream stream(router->Port());
  const auto first = stream.Next();
  ASSERT_TRUE(first.has_value());
  const std::string head = test_client::lower(stream.Head());
  EXPECT_TRUE(head.starts_with("http/1.1 200 ok\r\n")) << head;
  EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("cache-control: no-store\r\n"), std::string::npos);
  EXPECT_NE(head.find("x-content-type-options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(head.find("connection: keep-alive\r\n"), std::string::npos);
  EXPECT_EQ(stream.Body(),
            "data: {\"status\":\"processing\",\"qr_code\":\"" +
                zub::encoding::Base64Encode("<svg xmlns=\"http://www.w3.org/2000/svg\">1</svg>",
                                            zub::encoding::Base64::Standard) +
                "\",\"dynamic_link\":\"https://vumo.link/auth?session=123\"}\n\n");

  // The poller ends the login with its timeout event, which ends the stream.
  time.Advance(121s);
  time.Tick();
  ExpectTimedOut(stream);
}

TEST_F(LoginEndpointTest, BrowserThatLeavesEndsThePollerAndItsLogin) {
  {
    EventStream stream(router->Port());
    ASSERT_TRUE(stream.Next().has_value());
    EXPECT_EQ(service->PendingLogins(), 1u);
  }
  // No tick is given: the poller ends because the connection closed, not by a timeout.
  ASSERT_TRUE(flow->WaitEnded(1));
  EXPECT_EQ(service->PendingLogins(), 0u);
}

TEST_F(LoginEndpointTest, QRCodeThatCannotBeMadeIsAnErrorEvent) {
  network->failing = true;
  EventStream stream(router->Port());
  const auto event = stream.Next();
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(test_client::lower(stream.Head()).starts_with("http/1.1 200 ok\r\n"));
  EXPECT_EQ(*event, (nlohmann::json{{"status", "error"}, {"error", "failed to generate QR code"}}));
  EXPECT_FALSE(stream.Next().has_value());
  EXPECT_TRUE(stream.LastChunkSeen());
  EXPECT_EQ(service->PendingLogins(), 0u);
}

TEST_F(LoginEndpointTest, ParallelStreamsAreIndependent) {
  EventStream first(router->Port());
  EventStream second(router->Port());
  const auto a = first.Next();
  const auto b = second.Next();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE((*a)["qr_code"], (*b)["qr_code"]);
  EXPECT_EQ(service->PendingLogins(), 2u);
  first.Close();
  ASSERT_TRUE(flow->WaitEnded(1));
  EXPECT_EQ(service->PendingLogins(), 1u);
  time.Advance(121s);
  time.Tick();
  const auto timedOut = second.Next();
  ASSERT_TRUE(timedOut.has_value());
  EXPECT_EQ((*timedOut)["status"], "timeout");
}

// Open streams hold no worker: far more of them than workers all get their QR code, and a
// stream that leaves frees its login at once.
TEST_F(LoginEndpointTest, OpenStreamsHoldNoWorker) {
  constexpr int kStreams = 40;
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<EventStream>(router->Port()));
  for (auto& stream : streams) {
    const auto first = stream->Next(vumo::test::scaled(5s));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["status"], "processing");
  }
  EXPECT_EQ(service->PendingLogins(), static_cast<std::size_t>(kStreams));
  streams.resize(kStreams / 2);
  ASSERT_TRUE(flow->WaitEnded(kStreams / 2));
  EXPECT_EQ(service->PendingLogins(), static_cast<std::size_t>(kStreams / 2));
  time.Advance(121s);
  time.Tick();
  for (auto& stream : streams) {
    const auto last = stream->Next(vumo::test::scaled(5s));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ((*last)["status"], "timeout");
    EXPECT_FALSE(stream->Next(vumo::test::scaled(5s)).has_value());
  }
}

// The stream's own deadline ends it with the timeout event even when the service's poller
// never ticks.
TEST_F(LoginEndpointTest, StreamEndsAtItsOwnDeadline) {
  zub::services::AuthServiceOptions options;
  options.loginLimit = 100ms;
  StopServing();
  UseService(options);
  Serve();

  EventStream stream(router->Port());
  ASSERT_TRUE(stream.Next().has_value());
  ExpectTimedOut(stream);
}

// Over the cap a login is refused at once with a JSON error, and nothing is made for it.
TEST_F(LoginEndpointTest, PendingLoginsAreCapped) {
  zub::services::AuthServiceOptions options;
  options.maxPendingLogins = 2;
  StopServing();
  UseService(options);
  const auto first = service->GenerateAuthData();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(service->GenerateAuthData().has_value());
  const auto refused = service->GenerateAuthData();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(zub::services::ErrTooManyLogins()));
  EXPECT_EQ(network->made, 2);

  Serve();
  const auto answer = test_client::request(router->Port(), "POST", "/v1/auth", {}, "");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "{\"message\":\"too many logins in progress\"}\n");
  EXPECT_EQ(network->made, 2);
  // A login that ends makes room.
  service->AbandonAuth(first->requestId);
  {
    EventStream stream(router->Port());
    const auto opened = stream.Next();
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)["status"], "processing");
  }
}

}  // namespace
}  // namespace login_test
