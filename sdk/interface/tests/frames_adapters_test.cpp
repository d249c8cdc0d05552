// The call frames and the adapters, driven directly with completions and core events the
// test makes itself, so that deadlines, early outcomes and conversions show exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/adapters.hpp"
#include "account/frames.hpp"
#include "account/handle.hpp"
#include "records/records.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::interface {
namespace {

using namespace std::chrono_literals;
using core::Result;
using core::SdkErrorKind;
using core::account::Completion;

TEST(BlockingFrame, AnswersTheResultTheOperationSent) {
  auto result = blocking_frame<int>([](Completion<int> done) { done(7); }, 0s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
}

TEST(BlockingFrame, GivesUpAtTheDeadlineAndDropsTheLateResult) {
  Completion<int> kept;
  auto result = blocking_frame<int>([&](Completion<int> done) { kept = std::move(done); }, 0s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), SdkErrorKind::HTTPRequestConnectionTimeout);
  kept(7);  // nobody waits any more: dropped
}

TEST(BlockingFrame, WithoutDeadlineAnOperationEndingWithoutResultIsATimeout) {
  auto result = blocking_frame<int>([](Completion<int> done) {
    std::thread([done = std::move(done)]() mutable { Completion<int> dropped = std::move(done); }).join();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), SdkErrorKind::HTTPRequestConnectionTimeout);
}

TEST(LocalStoreFrame, UnconfiguredAccountAnswersNotConfigured) {
  vumo_account account;
  bool ran = false;
  auto result = local_store_frame(account, [&](core::storage::Connection&) -> Result<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), SdkErrorKind::AccountNotConfigured);
  EXPECT_FALSE(ran);
}

// Where and how often a completion ran.
struct Finished {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> threads;
  std::vector<bool> on_pool;
  std::vector<vumo_status> statuses;

  void record(vumo_status status, bool pool_thread) {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
    on_pool.push_back(pool_thread);
    statuses.push_back(status);
    changed.notify_all();
  }
};

TEST(AsyncFrame, AnOutcomeSettledInsideTheEntryCompletesOnTheCallingThreadBeforeReturning) {
  vumo_account account;
  Finished finished;
  async_frame<int>(
      account, [](Completion<int> done) { done(core::fail(SdkErrorKind::AccountNotConfigured)); },
      [&](Result<int> result) { finished.record(status_of(result), account.callbacks->running_in_this_thread()); });
  ASSERT_EQ(finished.statuses.size(), 1u);
  EXPECT_EQ(finished.statuses[0], STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_EQ(finished.threads[0], std::this_thread::get_id());
}

TEST(AsyncFrame, AnOutcomeFromElsewhereCompletesOnceOnACallbackThread) {
  vumo_account account;
  Finished finished;
  std::thread runtime;
  async_frame<int>(
      account, [&](Completion<int> done) { runtime = std::thread([done = std::move(done)] { done(3); }); },
      [&](Result<int> result) { finished.record(status_of(result), account.callbacks->running_in_this_thread()); });
  runtime.join();
  std::unique_lock lock(finished.mutex);
  ASSERT_TRUE(finished.changed.wait_for(lock, vumo::test::scaled(20s), [&] { return !finished.statuses.empty(); }));
  EXPECT_EQ(finished.statuses, std::vector<vumo_status>{STATUS_OK});
  EXPECT_TRUE(finished.on_pool[0]);
}

// Destroy seals the account's open calls before it closes the callbacks: a call still open
// is answered then, once, on a callback thread, and its operation's later result is dropped;
// a result that came first is kept.
TEST(AsyncFrame, ACallStillOpenWhenTheAccountIsSealedIsAnsweredThenAndOnlyThen) {
  struct Case {
    const char* name;
    bool result_first;
    vumo_status expected;
  };
  for (const Case& c : {Case{"open at the seal", false, STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT},
                        Case{"answered before the seal", true, STATUS_OK}}) {
    SCOPED_TRACE(c.name);
    vumo_account account;
    Finished finished;
    Completion<int> held;
    async_frame<int>(
        account, [&](Completion<int> done) { held = std::move(done); },
        [&](Result<int> result) { finished.record(status_of(result), account.callbacks->running_in_this_thread()); });
    if (c.result_first) {
      std::thread([&] { held(3); }).join();
      std::unique_lock lock(finished.mutex);
      ASSERT_TRUE(finished.changed.wait_for(lock, 20s, [&] { return !finished.statuses.empty(); }));
    }
    account.open_calls->seal();
    // Close runs what was posted before it returns, as destroy's close does; a completion a
    // thread of the pool is still running then (the seal's, or the result's on its way out)
    // it leaves to end on its own, and says so: then the test waits for it to have ended.
    std::latch ended(1);
    if (!account.callbacks->close([&] { ended.count_down(); })) ended.wait();
    std::thread([&] { held(4); }).join();
    std::lock_guard lock(finished.mutex);
    EXPECT_EQ(finished.statuses, std::vector<vumo_status>{c.expected});
    ASSERT_EQ(finished.on_pool.size(), 1u);
    EXPECT_TRUE(finished.on_pool[0]);
  }
}

// What the application's event functions received.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::vector<std::uint8_t>, vumo_status>> references;
  std::vector<vumo_status> disconnects;
  std::vector<std::uint8_t> request_hash;
  vumo_platform_attestation* attestation = nullptr;

  template <class Predicate>
  bool wait(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(20s), predicate);
  }
};

void record_error(void* user_data, vumo_reference* reference, vumo_status status) {
  auto* received = static_cast<Received*>(user_data);
  std::lock_guard lock(received->mutex);
  // A reference id is read as 20 bytes, as every caller of vumo_reference_id reads it.
  const std::uint8_t* id = vumo_reference_id(reference);
  received->references.emplace_back(id != nullptr ? std::vector<std::uint8_t>(id, id + 20) : std::vector<std::uint8_t>{},
                                    status);
  vumo_reference_destroy(reference);
  received->changed.notify_all();
}

void record_disconnect(void* user_data, vumo_status status) {
  auto* received = static_cast<Received*>(user_data);
  std::lock_guard lock(received->mutex);
  received->disconnects.push_back(status);
  received->changed.notify_all();
}

vumo_platform_attestation* attest(void* user_data, vumo_integrity_request* request) {
  auto* received = static_cast<Received*>(user_data);
  const uint8_t* hash = vumo_integrity_request_hash_buf(request);
  received->request_hash.assign(hash, hash + vumo_integrity_request_hash_len(request));
  vumo_integrity_request_destroy(request);
  return received->attestation;
}

TEST(EventAdapters, EventsArriveInOrderWithTheirStatusesAndMissingMembersGetNoAdapter) {
  auto pool = std::make_shared<CallbackPool>();
  Received received;
  vumo_account_callbacks callbacks{};
  callbacks.on_error = record_error;
  callbacks.on_disconnect = record_disconnect;
  auto adapters = make_event_adapters(callbacks, &received, pool);
  EXPECT_FALSE(adapters->on_connect);
  EXPECT_FALSE(adapters->on_message);
  EXPECT_FALSE(adapters->on_integrity);

  for (std::uint8_t i = 0; i < 50; ++i) {
    adapters->on_error(std::vector<std::uint8_t>(20, i), SdkErrorKind::WebsocketProtocolInboxClosed);
  }
  // A relay that names a message by an id of another length hands out no id to read.
  adapters->on_error({1}, SdkErrorKind::WebsocketProtocolInboxClosed);
  adapters->on_disconnect({});
  adapters->on_disconnect(core::fail(SdkErrorKind::WebsocketTimeout));
  ASSERT_TRUE(received.wait([&] { return received.disconnects.size() == 2; }));
  ASSERT_EQ(received.references.size(), 51u);
  for (std::uint8_t i = 0; i < 50; ++i) {
    EXPECT_EQ(received.references[i].first, std::vector<std::uint8_t>(20, i));
    EXPECT_EQ(received.references[i].second, STATUS_WEBSOCKET_PROTOCOL_INBOX_CLOSED);
  }
  EXPECT_TRUE(received.references[50].first.empty());
  EXPECT_EQ(received.disconnects, (std::vector<vumo_status>{STATUS_OK, STATUS_WEBSOCKET_TIMEOUT}));
}

TEST(EventAdapters, NothingIsDeliveredOnceThePoolIsGone) {
  auto pool = std::make_shared<CallbackPool>();
  Received received;
  vumo_account_callbacks callbacks{};
  callbacks.on_disconnect = record_disconnect;
  auto adapters = make_event_adapters(callbacks, &received, pool);
  pool.reset();
  adapters->on_disconnect({});
  EXPECT_TRUE(received.disconnects.empty());
}

// The inbox retires a message once its handler returns, so a message handed to the
// application must have been taken by then: the adapter returns only after the callback did.
struct HeldMessage {
  std::latch entered{1};
  std::latch release{1};
  std::atomic<bool> done{false};
};

void hold_commit(void* user_data, vumo_commit* commit) {
  auto* held = static_cast<HeldMessage*>(user_data);
  vumo_commit_destroy(commit);
  held->entered.count_down();
  held->release.wait();
  held->done.store(true);
}

TEST(EventAdapters, AnInboxEventReturnsOnlyAfterTheApplicationTookIt) {
  auto pool = std::make_shared<CallbackPool>();
  HeldMessage held;
  vumo_account_callbacks callbacks{};
  callbacks.on_commit = hold_commit;
  auto adapters = make_event_adapters(callbacks, &held, pool);
  std::atomic<bool> returned{false};
  std::atomic<bool> done_at_return{false};
  std::thread core_thread([&] {
    adapters->on_commit(core::account::Commit{});
    done_at_return.store(held.done.load());
    returned.store(true);
  });
  held.entered.wait();
  EXPECT_FALSE(returned.load());
  held.release.count_down();
  core_thread.join();
  EXPECT_TRUE(done_at_return.load());
}

// A call that does not return holds its own thread and what is queued behind it on its
// serial queue, nothing else; close does not wait for it, runs what else was queued, drops
// what waited behind it, lets nothing start afterwards and tells when it has returned.
TEST(CallbackPool, AHeldCallHoldsUpOnlyItsSerialQueueAndCloseDoesNotWaitForIt) {
  auto pool = std::make_shared<CallbackPool>();
  auto held_queue = pool->make_serial();
  auto other_queue = pool->make_serial();
  std::latch entered{1};
  std::latch release{1};
  std::mutex mutex;
  std::vector<std::string> ran;
  const auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(what));
  };
  pool->post(held_queue, [&] {
    entered.count_down();
    release.wait();
    record("held");
  });
  entered.wait();
  pool->post(held_queue, [&] { record("behind held"); });
  std::latch others{12};
  for (int i = 0; i < 10; ++i) {
    pool->post(other_queue, [&, i] {
      record("serial " + std::to_string(i));
      others.count_down();
    });
  }
  // Side by side calls that wait for each other: each needs a thread of its own.
  std::latch both{2};
  for (int i = 0; i < 2; ++i) {
    pool->post([&] {
      both.arrive_and_wait();
      others.count_down();
    });
  }
  others.wait();
  {
    std::lock_guard lock(mutex);
    std::vector<std::string> in_order;
    for (int i = 0; i < 10; ++i) in_order.push_back("serial " + std::to_string(i));
    EXPECT_EQ(ran, in_order);
  }

  std::latch released_after_last{1};
  std::atomic<bool> queued_ran = false;
  pool->post(pool->make_serial(), [&] { queued_ran = true; });
  EXPECT_FALSE(pool->close([&] { released_after_last.count_down(); }));
  // The queued call runs before close returns, or, when a thread had already taken it as close
  // began, it counts as running then and is among the calls reported at the last one's end.
  bool started_after_close = false;
  pool->post([&] { started_after_close = true; });
  pool->post(other_queue, [&] { started_after_close = true; });
  EXPECT_FALSE(pool->admit([&] { started_after_close = true; }));
  release.count_down();
  released_after_last.wait();
  EXPECT_TRUE(queued_ran) << "what no held call holds up runs";
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran.back(), "held");
  EXPECT_EQ(std::ranges::count(ran, "behind held"), 0);
  EXPECT_FALSE(started_after_close);
}

TEST(CallbackPool, ACloseWithNothingRunningIsDoneAtOnceAndPoolThreadsAreKnown) {
  auto pool = std::make_shared<CallbackPool>();
  std::latch finished{1};
  bool on_pool = false;
  pool->post([&] {
    on_pool = pool->running_in_this_thread();
    finished.count_down();
  });
  finished.wait();
  EXPECT_TRUE(on_pool);
  EXPECT_FALSE(pool->running_in_this_thread());
  // The call has counted down but may not have returned yet: close then counts it as running
  // and reports its end once, instead of answering at once.
  std::latch after_last{1};
  std::atomic<int> after_last_runs = 0;
  const bool idle = pool->close([&] {
    ++after_last_runs;
    after_last.count_down();
  });
  if (!idle) after_last.wait();
  EXPECT_EQ(after_last_runs.load(), idle ? 0 : 1);
}

// Deliveries share a limited number of threads: beyond it they wait, in order, for one to come
// free, while serial queues and completions still find a thread at once.
TEST(CallbackPool, DeliveriesBeyondTheLimitWaitTheirTurnWhileEventsAndCompletionsGoOn) {
  auto pool = std::make_shared<CallbackPool>(2);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> started;
  std::latch release[3] = {std::latch{1}, std::latch{1}, std::latch{1}};
  std::latch ended{3};
  for (int i = 0; i < 3; ++i) {
    pool->post_delivery([&, i] {
      {
        std::lock_guard lock(mutex);
        started.push_back(i);
        changed.notify_all();
      }
      release[i].wait();
      ended.count_down();
    });
  }
  const auto started_count = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(20s), [&] { return started.size() >= count; });
  };
  ASSERT_TRUE(started_count(2));
  std::latch others{3};
  pool->post(pool->make_serial(), [&] { others.count_down(); });
  pool->post([&] { others.count_down(); });
  pool->post_completion([&] { others.count_down(); });
  others.wait();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(started.size(), 2u) << "the third delivery waits while two are held";
    EXPECT_EQ(std::ranges::count(started, 2), 0);
  }
  release[1].count_down();
  ASSERT_TRUE(started_count(3));
  EXPECT_EQ(started.back(), 2);
  release[0].count_down();
  release[2].count_down();
  ended.wait();
}

// Close waits for a delivery that is not inside the application, which then cannot enter it
// (nor rest on); one inside is not waited for.
TEST(CallbackPool, ADeliveryOutsideTheApplicationIsWaitedForAndEntersItNoMoreOnceClosing) {
  struct Case {
    const char* name;
    std::function<bool(CallbackPool&)> after_close_began;
  };
  const std::vector<Case> cases{
      {"enter", [](CallbackPool& pool) { return pool.enter(); }},
      {"rest", [](CallbackPool& pool) { return pool.rest(std::chrono::hours(1)); }},
      {"admit", [](CallbackPool& pool) { return pool.admit([] {}); }},
  };
  for (const auto& c : cases) {
    auto pool = std::make_shared<CallbackPool>();
    std::latch admitted{1};
    std::latch go{1};
    std::atomic<bool> allowed{true};
    std::atomic<bool> ended{false};
    pool->post_delivery([&] {
      pool->admit([&] {
        admitted.count_down();
        go.wait();
        allowed = c.after_close_began(*pool);
        if (allowed) pool->leave();
      });
      ended = true;
    });
    admitted.wait();
    bool idle = false;
    std::thread closer([&] { idle = pool->close(); });
    while (!pool->closing()) std::this_thread::yield();
    go.count_down();
    closer.join();
    EXPECT_FALSE(allowed.load()) << c.name;
    EXPECT_TRUE(ended.load()) << c.name << ": close returned before the delivery ended";
    EXPECT_TRUE(idle) << c.name;
  }

  auto pool = std::make_shared<CallbackPool>();
  std::latch inside{1};
  std::latch release{1};
  std::latch after_last{1};
  pool->post_delivery([&] {
    if (!pool->enter()) return;
    inside.count_down();
    release.wait();
    pool->leave();
  });
  inside.wait();
  EXPECT_FALSE(pool->close([&] { after_last.count_down(); }));
  release.count_down();
  after_last.wait();
}

// A completion posted by a call still running after close runs once, on another thread of the
// pool (the call waits for it), before the pool's last call is reported.
TEST(CallbackPool, ACompletionPostedAfterCloseRunsOnAPoolThreadBeforeTheLastCallIsReported) {
  auto pool = std::make_shared<CallbackPool>();
  std::latch inside{1};
  std::latch release{1};
  std::latch after_last{1};
  std::mutex mutex;
  std::condition_variable completed;
  std::vector<std::string> order;
  std::thread::id poster;
  std::thread::id completed_on;
  pool->post([&] {
    inside.count_down();
    release.wait();
    poster = std::this_thread::get_id();
    pool->post_completion([&] {
      std::lock_guard lock(mutex);
      completed_on = std::this_thread::get_id();
      order.push_back("completion");
      completed.notify_all();
    });
    std::unique_lock lock(mutex);
    completed.wait_for(lock, vumo::test::scaled(20s), [&] { return !order.empty(); });
  });
  inside.wait();
  EXPECT_FALSE(pool->close([&] {
    {
      std::lock_guard lock(mutex);
      order.push_back("after last");
    }
    after_last.count_down();
  }));
  release.count_down();
  after_last.wait();
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"completion", "after last"}));
  EXPECT_NE(completed_on, poster);
}

TEST(IntegrityAdapter, CopiesTheAttestationAndRefusesANullOne) {
  Received received;
  vumo_on_integrity_cb on_integrity = attest;
  vumo_account_callbacks callbacks{};
  callbacks.on_integrity = &on_integrity;
  auto adapters = make_event_adapters(callbacks, &received, std::make_shared<CallbackPool>());
  ASSERT_TRUE(adapters->on_integrity);
  std::array<std::uint8_t, 32> hash{};
  hash[0] = 9;

  auto refused = (*adapters->on_integrity)(hash);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(vumo::interface::error_to_status(refused.error()), STATUS_RPC_UNKNOWN);
  EXPECT_EQ(received.request_hash, std::vector<std::uint8_t>(hash.begin(), hash.end()));

  std::vector<std::uint8_t> address(33, 1);
  vumo_signing_public_key* application = nullptr;
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&application, address.data(), address.size()), STATUS_OK);
  const std::uint8_t token[] = {4, 5, 6};
  received.attestation = vumo_platform_attestation_play_integrity(application, token, sizeof token);
  auto given = (*adapters->on_integrity)(hash);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->kind, core::transport::rpc::AttestationKind::PlayIntegrity);
  EXPECT_EQ(given->application, address);
  EXPECT_EQ(given->token, std::vector<std::uint8_t>(std::begin(token), std::end(token)));
  // Still the application's.
  vumo_platform_attestation_destroy(received.attestation);
  vumo_signing_public_key_destroy(application);

  vumo_on_integrity_cb none = nullptr;
  callbacks.on_integrity = &none;
  EXPECT_FALSE(make_event_adapters(callbacks, &received, std::make_shared<CallbackPool>())->on_integrity);
}

std::vector<std::pair<vumo_log_level, std::string>> logged;

void record_log(vumo_log_entry* entry) {
  logged.emplace_back(vumo_log_entry_level(entry), vumo_log_entry_args(entry));
  vumo_log_entry_destroy(entry);
}

TEST(LogSink, PassesEachLineWithItsLevelAndDropsLinesHoldingNul) {
  auto sink = make_log_sink(record_log);
  sink(core::log::Level::Warn, "relay slow");
  sink(core::log::Level::Debug, std::string_view("cut\0off", 7));
  EXPECT_EQ(logged, (std::vector<std::pair<vumo_log_level, std::string>>{{LOG_WARN, "relay slow"}}));
  EXPECT_FALSE(make_log_sink(nullptr));
  vumo_log_entry_destroy(nullptr);
}

}  // namespace
}  // namespace vumo::interface
