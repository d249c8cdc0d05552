// An executor's shared target dropped last on one thread after another thread dropped its copy:
// the delete is ordered after that copy's decrement, and the sanitizer must see it so, or it
// reports a race that is not there (as it did, now and then, on a websocket's wind-down).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <thread>

namespace {

TEST(AsioReferenceCount, TheLastCopyIsDroppedAfterAnotherThreadsCopyWithoutAReport) {
  boost::asio::io_context context;
  // A strand over a polymorphic executor is too large for the polymorphic executor's own small
  // buffer, so copies of one share a counted target.
  const auto strand = boost::asio::make_strand(boost::asio::any_io_executor(context.get_executor()));
  static_assert(sizeof(strand) > sizeof(boost::asio::detail::shared_ptr<void>) + sizeof(void*));
  for (int round = 0; round < 50; ++round) {
    auto last = std::make_unique<boost::asio::any_io_executor>(strand);
    boost::asio::any_io_executor copy(*last);
    // A relaxed flag orders nothing for the sanitizer: only the count itself may order the
    // other thread's decrement before the delete.
    std::atomic<bool> dropped{false};
    std::thread other([copy = std::move(copy), &dropped]() mutable {
      { const auto gone = std::move(copy); }
      dropped.store(true, std::memory_order_relaxed);
    });
    while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
    last.reset();
    other.join();
  }
}

}  // namespace
