// libcurl stays in this file so no other translation unit needs its headers.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "internal/update/feed_client.hpp"

namespace zub::update {

namespace {

// Collects the body of one transfer; overflowed lets FetchFeed tell its own size abort from other
// curl failures.
struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool overflowed = false;
};

// curl may call this many times per response and takes any return value other than the byte count
// offered as a failure.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  // With a limit of 10 and 8 bytes held, a chunk of 2 still fits, while a chunk of 3 aborts and
  // none of it is stored.
  if (sink->body.size() + bytes > sink->limit) {
    sink->overflowed = true;
    return 0;  // makes curl abort the transfer
  }
  sink->body.append(data, bytes);
  return bytes;
}

// The global setup must come before the first handle, and call_once makes threads that arrive
// together wait until it has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

FeedResponse FetchFeed(const std::string& url, const FeedRequestLimits& limits) {
  global_init_once();
  FeedResponse response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    response.error = "curl_easy_init failed";
    return response;
  }
  // curl keeps raw pointers to the sink and the message buffer, so both must live until the
  // transfer ends.
  Sink sink;
  sink.limit = limits.maxBodyBytes;
  char message[CURL_ERROR_SIZE] = {};
  const bool https = url.rfind("https://", 0) == 0;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  // Timeouts without signals: the check runs on request threads of a multi-threaded server.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // A request that starts on plain http may still be redirected to either scheme.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    // Checked first because curl itself reports a size abort only as a general write error.
    if (sink.overflowed) {
      response.error = "response body larger than " + std::to_string(limits.maxBodyBytes) + " bytes";
    } else {
      response.error = message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(code));
    }
    return response;
  }
  // A status such as 404 also counts as CURLE_OK here, so the caller has to judge the status
  // itself.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace zub::update
