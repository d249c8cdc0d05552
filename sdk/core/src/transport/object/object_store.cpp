#include "transport/object/object_store.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "encoding/base64.hpp"
#include "encoding/hex.hpp"
#include "halt/halt.hpp"
#include "log/log.hpp"
#include "token/token.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/endpoint/lookup.hpp"
#include "transport/endpoint/root_certificate.hpp"

namespace vumo::core::transport::object {
namespace {

constexpr std::string_view kLogTarget = "vumo_sdk::transport::object";

void warn(std::string_view message) { log::write(log::Level::Warn, kLogTarget, message); }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Adds every certificate of the PEM text to the handshake's trust store, beside the defaults.
CURLcode add_trust_anchors(CURL*, void* ssl_context, void* pem_text) {
  const auto* pem = static_cast<const std::string*>(pem_text);
  const halt::Pass pass;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  int added = 0;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, certificate) == 1) ++added;
    X509_free(certificate);
  }
  BIO_free(bio);
  ERR_clear_error();  // the read loop ends on an end-of-data error
  return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

struct Answer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

// Stops the transfer (a short count is a write error to libcurl) once the body would pass
// its limit, also for answers that do not announce their length.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* answer = static_cast<Answer*>(out);
  const std::size_t length = size * count;
  if (length > answer->limit - answer->body.size()) {
    answer->too_large = true;
    return 0;
  }
  answer->body.append(data, length);
  return length;
}

std::size_t drop_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

SdkError request_error(CURLcode code, const char* detail) {
  std::string line = "object request failed: ";
  line += curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') line += std::string(" (") + detail + ")";
  warn(line);
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      return SdkErrorKind::HTTPRequestRedirected;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return SdkErrorKind::HTTPRequestConnectionFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return SdkErrorKind::HTTPRequestConnectionTimeout;
    default:
      return SdkErrorKind::HTTPRequestUnknown;
  }
}

struct Exchange {
  std::string url;
  bool post = false;
  ByteView body;
  Headers headers;
  bool keep_answer = false;
  std::size_t answer_limit = 0;
};

// Where an exchange goes: the URL's host and port, looked up before libcurl starts.
struct Target {
  const std::string& host;
  std::uint16_t port;
};

// One request without redirects; the answer's status decides the outcome.
struct Limits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds request;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libcurl's connect timeout when it is given none (0).
constexpr milliseconds kLibcurlDefaultConnectTimeout{300'000};

// Sets libcurl's options in turn and keeps the first one it refuses: a libcurl that does not
// take an option would otherwise run the exchange differently from what was asked, silently.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}

  template <typename Value>
  void operator()(CURLoption option, Value value) {
    if (refused_) return;
    if (const CURLcode code = curl_easy_setopt(handle_, option, value); code != CURLE_OK) {
      refused_ = option;
      code_ = code;
    }
  }

  // HTTPRequestUnknown, naming the option, once one was refused.
  Result<void> result() const {
    if (!refused_) return {};
    const curl_easyoption* known = curl_easy_option_by_id(*refused_);
    warn(std::string("object request failed: libcurl refused option CURLOPT_") +
         (known != nullptr ? known->name : std::to_string(static_cast<int>(*refused_)).c_str()) + " (" +
         curl_easy_strerror(code_) + ")");
    return fail(SdkErrorKind::HTTPRequestUnknown);
  }

 private:
  CURL* handle_;
  std::optional<CURLoption> refused_;
  CURLcode code_ = CURLE_OK;
};

// Looks the host up on a thread of its own (endpoint::Lookup) rather than letting libcurl do
// it: libcurl 7.88's threaded resolver either joins a lookup that hangs when its transfer is
// removed, or, told not to (CURLOPT_QUICK_EXIT), races the resolver thread over the thread's
// record. The answer is waited for until it comes, `abort` is called or `deadline` passes, and
// the lookup is given up on in every case, so nothing here waits on a getaddrinfo that hangs.
Result<std::vector<boost::asio::ip::tcp::endpoint>> look_up(const Target& target, Clock::time_point deadline,
                                                           ObjectStore::Transfers& transfers) {
  struct Pending {
    bool answered = false;
    endpoint::Lookup::Answer answer;
  } pending;  // guarded by transfers.mutex until the lookup is given up on
  auto deliver = [&pending, &transfers](endpoint::Lookup::Answer answer) {
    {
      std::lock_guard lock(transfers.mutex);
      pending.answer = std::move(answer);
      pending.answered = true;
    }
    transfers.changed.notify_all();
  };
  auto lookup = endpoint::Lookup::start(target.host, target.port, std::move(deliver));
  struct GiveUp {
    endpoint::Lookup& lookup;
    ~GiveUp() { lookup.abandon(); }
  } give_up{*lookup};

  bool stopped = false;
  bool answered = false;
  {
    std::unique_lock lock(transfers.mutex);
    transfers.changed.wait_until(lock, deadline, [&] { return pending.answered || transfers.stopped; });
    stopped = transfers.stopped;
    answered = pending.answered;
  }
  // Not under the transfers' lock: a delivery holds the lookup's lock while it takes that one.
  lookup->abandon();
  if (stopped) {
    warn("object request abandoned: the client is being let go");
    return fail(SdkErrorKind::HTTPRequestUnknown);
  }
  if (!answered) {
    warn("object request failed: name lookup timed out");
    return fail(SdkErrorKind::HTTPRequestConnectionTimeout);
  }
  if (!pending.answer.failure.empty()) {
    warn("object request failed: " + pending.answer.failure);
    return fail(SdkErrorKind::HTTPRequestConnectionFailed);
  }
  return std::move(pending.answer.endpoints);
}

// The CURLOPT_RESOLVE entry that hands libcurl the addresses found for the URL's host and
// port: libcurl then takes them from its cache and starts no lookup of its own, while the
// Host header, SNI and the certificate check stay on the name. An IPv6 address with a zone
// (a link-local one, as getaddrinfo answers it with its scope id) is left out: libcurl reads
// each address of the entry with inet_pton, which takes no zone, and refuses the whole entry
// (CURLE_SETOPT_OPTION_SYNTAX, once the transfer starts) for one it cannot read, so it would
// fail the exchange although the other addresses connect. Nothing when every address has one.
std::optional<std::string> resolve_entry(const Target& target,
                                         const std::vector<boost::asio::ip::tcp::endpoint>& endpoints) {
  std::string addresses;
  std::string scoped;
  for (const auto& endpoint : endpoints) {
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().scope_id() != 0) {
      scoped += (scoped.empty() ? "" : ", ") + address.to_string();
      continue;
    }
    if (!addresses.empty()) addresses += ",";
    addresses += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  }
  if (addresses.empty()) {
    warn("object request failed: every address of " + target.host + " (" + scoped +
         ") is a zone-scoped link-local one, which libcurl cannot be handed");
    return std::nullopt;
  }
  if (!scoped.empty()) {
    log::write(log::Level::Debug, kLogTarget, "left out zone-scoped addresses of " + target.host + ": " + scoped);
  }
  return target.host + ":" + std::to_string(target.port) + ":" + addresses;
}

// Runs the transfer on a multi handle of its own, so that `abort` can wake it at once
// rather than at the next progress call.
struct Transfer {
  CURLcode code = CURLE_OK;
  bool abandoned = false;
};

Result<Transfer> run_transfer(CURL* handle, ObjectStore::Transfers& transfers) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) {
    warn("object request failed: no multi handle");
    return fail(SdkErrorKind::HTTPRequestUnknown);
  }
  if (const CURLMcode added = curl_multi_add_handle(multi.get(), handle); added != CURLM_OK) {
    warn(std::string("object request failed: curl_multi_add_handle (") + curl_multi_strerror(added) + ")");
    return fail(SdkErrorKind::HTTPRequestUnknown);
  }
  Transfer transfer;
  if (!transfers.enter(multi.get())) {
    transfer.abandoned = true;
  } else {
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        transfer.code = CURLE_RECV_ERROR;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
          if (message->msg == CURLMSG_DONE) transfer.code = message->data.result;
        }
        break;
      }
      if (transfers.aborted()) {
        transfer.abandoned = true;
        break;
      }
      // libcurl shortens the wait to its own next timeout.
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        transfer.code = CURLE_RECV_ERROR;
        break;
      }
    }
    transfers.leave(multi.get());
  }
  curl_multi_remove_handle(multi.get(), handle);
  return transfer;
}

// What is left of `limit` once `spent` has gone by, as libcurl takes it; a limit that is not
// positive goes as it is, for libcurl to read (0: its default) or refuse.
long left_of(milliseconds limit, milliseconds spent) {
  if (limit <= milliseconds::zero()) return static_cast<long>(limit.count());
  return static_cast<long>(std::max<milliseconds::rep>(1, (limit - spent).count()));
}

Result<std::string> perform(const Exchange& exchange, const Target& target, bool secure,
                            const std::string* trust_anchors, Limits limits, ObjectStore::Transfers& transfers) {
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global_init != CURLE_OK) {
    warn(std::string("object request failed: curl_global_init (") + curl_easy_strerror(global_init) + ")");
    return fail(SdkErrorKind::HTTPRequestUnknown);
  }
  if (transfers.aborted()) {
    warn("object request abandoned: the client is being let go");
    return fail(SdkErrorKind::HTTPRequestUnknown);
  }

  // The lookup counts against the connect timeout (and the request's), as libcurl's own did;
  // libcurl's clocks start only once it has the addresses, so it gets what is left.
  const auto started = Clock::now();
  milliseconds bound = limits.connect > milliseconds::zero() ? limits.connect : kLibcurlDefaultConnectTimeout;
  if (limits.request > milliseconds::zero()) bound = std::min(bound, limits.request);
  std::unique_ptr<curl_slist, ListDeleter> resolve;
  boost::system::error_code not_an_address;
  boost::asio::ip::make_address(target.host, not_an_address);
  if (not_an_address) {
    auto endpoints = look_up(target, started + bound, transfers);
    if (!endpoints) return std::unexpected(endpoints.error());
    const auto entry = resolve_entry(target, *endpoints);
    if (!entry) return fail(SdkErrorKind::HTTPRequestConnectionFailed);
    resolve.reset(curl_slist_append(nullptr, entry->c_str()));
    if (!resolve) return fail(SdkErrorKind::HTTPRequestUnknown);
  }
  const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - started);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(SdkErrorKind::HTTPRequestUnknown);
  CURL* handle = easy.get();
  char detail[CURL_ERROR_SIZE] = {};
  Answer answer{{}, exchange.answer_limit, false};

  // "Expect:" keeps libcurl from waiting for a 100 answer before larger bodies; "Name;" is how
  // libcurl sends a header with an empty value.
  std::vector<std::string> lines{"Expect:"};
  for (const auto& [name, value] : exchange.headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return fail(SdkErrorKind::HTTPRequestUnknown);
    headers.release();
    headers.reset(grown);
  }

  OptionSetter set(handle);
  set(CURLOPT_URL, exchange.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  if (resolve) set(CURLOPT_RESOLVE, resolve.get());
  set(CURLOPT_ERRORBUFFER, static_cast<char*>(detail));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_CONNECTTIMEOUT_MS, left_of(limits.connect, spent));
  set(CURLOPT_TIMEOUT_MS, left_of(limits.request, spent));
  if (exchange.post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, static_cast<const void*>(exchange.body.data()));
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
  }
  if (exchange.keep_answer) {
    set(CURLOPT_WRITEFUNCTION, &keep_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    // A bound beyond what libcurl's size type holds bounds nothing libcurl could receive:
    // it goes as the largest one, rather than as a negative size libcurl refuses.
    constexpr auto kLargest = static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max());
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min(exchange.answer_limit, kLargest)));
  } else {
    set(CURLOPT_WRITEFUNCTION, &drop_body);
  }
  if (secure) {
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_CTX_FUNCTION, &add_trust_anchors);
    set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(trust_anchors));
  }
  if (auto ok = set.result(); !ok) return std::unexpected(ok.error());

  auto transfer = run_transfer(handle, transfers);
  if (!transfer) return std::unexpected(transfer.error());
  if (transfer->abandoned) {
    warn("object request abandoned: the client is being let go");
    return fail(SdkErrorKind::HTTPRequestUnknown);
  }
  if (const CURLcode code = transfer->code; code != CURLE_OK) {
    if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && answer.too_large)) {
      warn("object request failed: body larger than " + std::to_string(exchange.answer_limit) + " bytes");
      return fail(SdkErrorKind::HTTPResponsePayloadTooLarge);
    }
    return std::unexpected(request_error(code, detail));
  }
  // Unread, the status would stay 0 and the exchange pass for an unexpected answer.
  long status = 0;
  if (const CURLcode code = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status); code != CURLE_OK) {
    warn(std::string("object request failed: libcurl gave no CURLINFO_RESPONSE_CODE (") + curl_easy_strerror(code) +
         ")");
    return fail(SdkErrorKind::HTTPRequestUnknown);
  }
  if (auto ok = status_result(status); !ok) return std::unexpected(ok.error());
  return std::move(answer.body);
}

}  // namespace

Result<ObjectStore> ObjectStore::create(std::string_view endpoint_text,
                                        std::shared_ptr<const token::Authenticator> authenticator, Options options) {
  auto endpoint = endpoint::parse(endpoint_text, endpoint::Kind::Http, SdkErrorKind::HTTPRequestURLInvalid);
  if (!endpoint) {
    warn("object client config error: invalid endpoint (https, or http for a loopback host only)");
    return std::unexpected(endpoint.error());
  }
  ObjectStore store;
  const bool ipv6 = endpoint->host.find(':') != std::string::npos;
  store.base_url_ = endpoint->scheme + "://" + (ipv6 ? "[" + endpoint->host + "]" : endpoint->host) + ":" +
                    std::to_string(endpoint->port);
  store.host_ = endpoint->host;
  store.port_ = endpoint->port;
  store.secure_ = endpoint->secure;
  store.max_download_size_ = options.max_download_size;
  store.connect_timeout_ = options.connect_timeout;
  store.request_timeout_ = options.request_timeout;
  store.authenticator_ = std::move(authenticator);
  std::string anchors(endpoint::builtin_root_certificate());
  if (options.root_certificates) anchors += "\n" + *options.root_certificates;
  store.root_certificates_ = std::make_shared<const std::string>(std::move(anchors));
  store.transfers_ = std::make_shared<Transfers>();
  return store;
}

void ObjectStore::abort() const {
  {
    std::lock_guard lock(transfers_->mutex);
    transfers_->stopped = true;
    for (void* multi : transfers_->running) curl_multi_wakeup(static_cast<CURLM*>(multi));
  }
  transfers_->changed.notify_all();
}

bool ObjectStore::Transfers::enter(void* multi) {
  std::lock_guard lock(mutex);
  if (stopped) return false;
  running.insert(multi);
  return true;
}

void ObjectStore::Transfers::leave(void* multi) {
  std::lock_guard lock(mutex);
  running.erase(multi);
}

bool ObjectStore::Transfers::aborted() {
  std::lock_guard lock(mutex);
  return stopped;
}

Result<void> ObjectStore::upload(ByteView bytes) const {
  Exchange exchange{base_url_ + "/objects/", true, bytes, {}, false};
  if (auto ok = authorization_headers(*authenticator_, exchange.headers, bytes); !ok) return ok;
  auto answer = perform(exchange, {host_, port_}, secure_, root_certificates_.get(),
                        {connect_timeout_, request_timeout_}, *transfers_);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<Bytes> ObjectStore::download(ByteView object_id, std::optional<std::size_t> max_size) const {
  Exchange exchange{base_url_ + "/objects/" + encoding::hex_encode(object_id), false, {}, {}, true,
                    max_size ? std::min(*max_size, max_download_size_) : max_download_size_};
  if (auto ok = authorization_headers(*authenticator_, exchange.headers, object_id); !ok) {
    return std::unexpected(ok.error());
  }
  auto answer = perform(exchange, {host_, port_}, secure_, root_certificates_.get(),
                        {connect_timeout_, request_timeout_}, *transfers_);
  if (!answer) return std::unexpected(answer.error());
  return Bytes(answer->begin(), answer->end());
}

Result<void> authorization_headers(const token::Authenticator& authenticator, Headers& headers, ByteView payload) {
  auto tokens = token::issue_authentication_token(authenticator, payload);
  if (!tokens) return std::unexpected(tokens.error());
  headers["Authorization"] = encoding::base64url_encode(tokens->authentication);
  if (tokens->identity_token && !tokens->identity_token->empty()) {
    headers["X-Vumo-Identity-Token"] = encoding::base64url_encode(*tokens->identity_token);
  }
  return {};
}

Result<void> status_result(long status) {
  if (status >= 200 && status <= 299) return {};
  switch (status) {
    case 400:
      return fail(SdkErrorKind::HTTPResponseBadRequest);
    case 401:
      return fail(SdkErrorKind::HTTPResponseUnauthorized);
    case 403:
      return fail(SdkErrorKind::HTTPResponseForbidden);
    case 404:
      return fail(SdkErrorKind::HTTPResponseNotFound);
    case 406:
      return fail(SdkErrorKind::HTTPResponseNotAcceptable);
    case 409:
      return fail(SdkErrorKind::HTTPResponseConflict);
    case 413:
      return fail(SdkErrorKind::HTTPResponsePayloadTooLarge);
    case 500:
      return fail(SdkErrorKind::HTTPResponseInternalServerError);
    case 503:
      return fail(SdkErrorKind::HTTPResponseServiceUnavailable);
    default:
      return fail(SdkErrorKind::HTTPResponseUnexpected);
  }
}

}  // namespace vumo::core::transport::object
