#pragma once

// How long a test waits for something to happen, under the build it runs in. A sanitizer runs
// the same work several times slower (ThreadSanitizer up to ten times), so a limit chosen for
// the normal build would fail there with nothing wrong; every such limit of a test goes through
// scaled(), and the build sets the one factor (VUMO_TEST_TIME_FACTOR, see VumoHelpers.cmake).
//
// Only the tests' own limits scale: a deadline a test waits against, a test client's timeout,
// "arrives within" checks. A product timeout that a test sets or checks stays exact, and an
// injected clock stays injected.

#include <chrono>

#ifndef VUMO_TEST_TIME_FACTOR
#define VUMO_TEST_TIME_FACTOR 1
#endif

namespace vumo::test {

inline constexpr int kTimeFactor = VUMO_TEST_TIME_FACTOR;
static_assert(kTimeFactor >= 1, "a test's time limits only grow under a slower build");

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * kTimeFactor;
}

}  // namespace vumo::test
