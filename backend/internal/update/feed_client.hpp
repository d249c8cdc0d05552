#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace zub::update {

struct FeedResponse {
  std::optional<std::string> error;  // the request failed; nothing else is meaningful
  long status = 0;
  std::string body;
};

struct FeedRequestLimits {
  std::chrono::milliseconds timeout{5000};  // the whole request, connecting included
  std::size_t maxBodyBytes = 8 * 1024 * 1024;
};

// One GET of `url` over HTTP(S) with the system's root certificates, following redirects
// (never from https down to http). Safe to call from many threads at once; the calling thread
// waits at most `limits.timeout`.
FeedResponse FetchFeed(const std::string& url, const FeedRequestLimits& limits);

}  // namespace zub::update
