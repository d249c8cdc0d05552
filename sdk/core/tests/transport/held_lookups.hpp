#pragma once

// Name lookups that hang, as a resolver's do on a machine that lost its network: the test
// executable that includes this header (from exactly one of its sources) gets a getaddrinfo
// of its own, which code linked into it and, when the executable exports the symbol
// (-Wl,--export-dynamic-symbol=getaddrinfo), the shared libraries it loads reach first.
// Lookups of kHeldHost are answered as "localhost" from the hosts file, never through a
// server, and while `hold(true)` is in force each waits until released (30 s at most). The
// test can wait until no lookup runs and until the threads that ran a held one have ended,
// and can tell the lookups that ran on the SDK's own lookup threads (named "vumo-lookup")
// from those a library ran on a thread of its own. kOtherHost is answered as "localhost"
// too, at once (a name for the loopback host that no test certificate carries), and
// kMissingHost as a name that does not exist. A test can have kHeldHost answered with
// addresses of its choosing instead (`answer_with`), such as a link-local one with its zone,
// which no hosts file or server here would give.

#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/test/scaled.hpp"

namespace vumo::test {

// "localhost" with its root dot: getaddrinfo looks it up (libcurl answers a plain
// "localhost" itself), and the clients take it for a loopback host.
inline constexpr std::string_view kHeldHost = "localhost.";
inline constexpr std::string_view kOtherHost = "elsewhere.vumo.test.";
inline constexpr std::string_view kMissingHost = "missing.vumo.test.";
inline constexpr auto kLongestHold = std::chrono::seconds(30);
// The name of the threads that endpoint::Lookup starts (transport/endpoint/lookup.hpp).
inline constexpr std::string_view kLookupThreadName = "vumo-lookup";

class HeldLookups {
 public:
  // By service, the port asked for, of kHeldHost: lookups running now, started ever, started
  // ever on a thread of the SDK's lookup, held ever, and the threads that ran a held one and
  // have not ended.
  enum class Count { Running, Started, OnLookupThread, Held, Alive };

  static HeldLookups& instance() {
    // Never freed: a lookup thread may still end while the process exits.
    static auto* made = new HeldLookups;
    return *made;
  }

  void hold(bool on) {
    {
      std::lock_guard lock(mutex_);
      holding_ = on;
    }
    changed_.notify_all();
  }

  // Numeric addresses ("fe80::1%lo", "127.0.0.1") that lookups of kHeldHost answer with, in
  // this order, in place of localhost's; none: localhost's again.
  void answer_with(std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(addresses);
  }

  int count(Count which, const std::string& service) {
    std::lock_guard lock(mutex_);
    return counts(which)[service];
  }
  // Waits (20 s, scaled) until the count of `service` is at least `at_least`.
  bool wait_for(Count which, const std::string& service, int at_least) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, scaled(std::chrono::seconds(20)),
                             [&] { return counts(which)[service] >= at_least; });
  }
  // Waits until no lookup of kHeldHost runs and every thread that ran a held one for one of
  // `services` has ended (threads of a pool that outlives the lookup, gRPC's, stay).
  bool wait_all_ended(const std::vector<std::string>& services) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, scaled(kLongestHold + std::chrono::seconds(20)), [&] {
      for (const auto& [service, count] : running_) {
        if (count != 0) return false;
      }
      for (const auto& service : services) {
        if (alive_[service] != 0) return false;
      }
      return true;
    });
  }

  int look_up(const char* node, const char* service, const addrinfo* hints, addrinfo** found);

 private:
  using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

  // One list of the addresses in turn, each read by the real getaddrinfo as a number (a zone
  // too), those of a family the hints leave out dropped. The lists are chained into one:
  // freeaddrinfo frees a list entry by entry, so the caller's single call frees them all.
  static int answer_from(GetAddrInfo real, const std::vector<std::string>& addresses, const char* service,
                         const addrinfo* hints, addrinfo** found) {
    addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* head = nullptr;
    addrinfo* tail = nullptr;
    for (const auto& address : addresses) {
      addrinfo* part = nullptr;
      if (real(address.c_str(), service, &numeric, &part) != 0) continue;
      if (tail != nullptr) {
        tail->ai_next = part;
      } else {
        head = part;
      }
      for (tail = part; tail->ai_next != nullptr;) tail = tail->ai_next;
    }
    if (head == nullptr) return EAI_NONAME;
    *found = head;
    return 0;
  }

  // Counts its thread out of `alive_` when the thread ends.
  struct ThreadEnd {
    std::vector<std::string> services;
    ~ThreadEnd() {
      if (services.empty()) return;
      auto& lookups = instance();
      {
        std::lock_guard lock(lookups.mutex_);
        for (const auto& service : services) --lookups.alive_[service];
      }
      lookups.changed_.notify_all();
    }
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::vector<std::string> answers_;
  std::map<std::string, int> running_;
  std::map<std::string, int> started_;
  std::map<std::string, int> on_lookup_thread_;
  std::map<std::string, int> held_;
  std::map<std::string, int> alive_;

  std::map<std::string, int>& counts(Count which) {
    switch (which) {
      case Count::Running:
        return running_;
      case Count::Started:
        return started_;
      case Count::OnLookupThread:
        return on_lookup_thread_;
      case Count::Held:
        return held_;
      case Count::Alive:
        break;
    }
    return alive_;
  }
};

inline int HeldLookups::look_up(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
  static const auto real = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string_view(node) == kOtherHost) return real("localhost", service, hints, found);
  if (node != nullptr && std::string_view(node) == kMissingHost) return EAI_NONAME;
  if (node == nullptr || std::string_view(node) != kHeldHost) return real(node, service, hints, found);
  static thread_local ThreadEnd thread_end;
  const std::string port = service != nullptr ? service : "";
  std::vector<std::string> answers;
  char thread_name[16] = {};
  ::pthread_getname_np(::pthread_self(), thread_name, sizeof thread_name);
  {
    std::unique_lock lock(mutex_);
    ++running_[port];
    ++started_[port];
    if (std::string_view(thread_name) == kLookupThreadName) ++on_lookup_thread_[port];
    changed_.notify_all();
    if (holding_) {
      ++held_[port];
      ++alive_[port];
      thread_end.services.push_back(port);
      changed_.wait_for(lock, kLongestHold, [&] { return !holding_; });
    }
    answers = answers_;
  }
  const int answer =
      answers.empty() ? real("localhost", service, hints, found) : answer_from(real, answers, service, hints, found);
  {
    std::lock_guard lock(mutex_);
    --running_[port];
  }
  changed_.notify_all();
  return answer;
}

}  // namespace vumo::test

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
  return vumo::test::HeldLookups::instance().look_up(node, service, hints, found);
}
