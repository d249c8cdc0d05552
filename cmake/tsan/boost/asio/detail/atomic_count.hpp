// Asio's reference count, as the ThreadSanitizer build sees it (this directory is searched
// before the system's headers in that build only).
//
// Boost 1.81's count drops a reference with a release decrement followed, on the last one, by a
// standalone acquire fence before the owner deletes the shared object. That is correct, but
// g++ 12's ThreadSanitizer does not model standalone fences ("'atomic_thread_fence' is not
// supported with '-fsanitize=thread'"), so the delete on one thread looked unordered with the
// decrement another thread had made just before, and an `any_io_executor`'s shared target
// freed on a websocket's wind-down was now and then reported as a data race. Here the last
// decrement is an acquire-release operation, an ordering at least as strong as the fence's,
// which the sanitizer does see. Nothing else of Asio changes, and no report is suppressed.
#ifndef BOOST_ASIO_DETAIL_ATOMIC_COUNT_HPP
#define BOOST_ASIO_DETAIL_ATOMIC_COUNT_HPP

#include <boost/asio/detail/config.hpp>
#include <boost/version.hpp>

// Written for the header it stands in for: another Boost must be read again before it is used.
#if BOOST_VERSION != 108100
#error "the ThreadSanitizer build's Asio reference count was written for Boost 1.81"
#endif
#if !defined(BOOST_ASIO_HAS_THREADS) || !defined(BOOST_ASIO_HAS_STD_ATOMIC)
#error "the ThreadSanitizer build's Asio reference count expects threads and std::atomic"
#endif

#include <atomic>

namespace boost {
namespace asio {
namespace detail {

typedef std::atomic<long> atomic_count;

inline void increment(atomic_count& a, long b) { a += b; }
inline void decrement(atomic_count& a, long b) { a -= b; }

inline void ref_count_up(atomic_count& a) { a.fetch_add(1, std::memory_order_relaxed); }

inline bool ref_count_down(atomic_count& a) { return a.fetch_sub(1, std::memory_order_acq_rel) == 1; }

}  // namespace detail
}  // namespace asio
}  // namespace boost

#endif  // BOOST_ASIO_DETAIL_ATOMIC_COUNT_HPP
