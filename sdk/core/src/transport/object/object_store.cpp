#include "transport/object/object_store.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "encoding/base64.hpp"
#include "encoding/hex.hpp"
#include "log/log.hpp"
#include "token/token.hpp"
#include "transport/endpoint/endpoint.hpp"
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

// One request without redirects; the answer's status decides the outcome.
struct Limits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds request;
};

// Runs the transfer on a multi handle of its own, so that `abort` can wake it at once
// rather than at the next progress call. The transfer's result code; `abandoned` set when it
// was aborted.
CURLcode run_transfer(CURL* handle, ObjectStore::Transfers& transfers, bool& abandoned) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode code = CURLE_OK;
  if (!transfers.enter(multi.get())) {
    abandoned = true;
  } else {
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        code = CURLE_RECV_ERROR;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
          if (message->msg == CURLMSG_DONE) code = message->data.result;
        }
        break;
      }
      if (transfers.aborted()) {
        abandoned = true;
        break;
      }
      // libcurl shortens the wait to its own next timeout.
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        code = CURLE_RECV_ERROR;
        break;
      }
    }
    transfers.leave(multi.get());
  }
  curl_multi_remove_handle(multi.get(), handle);
  return code;
}

Result<std::string> perform(const Exchange& exchange, bool secure, const std::string* trust_anchors, Limits limits,
                            ObjectStore::Transfers& transfers) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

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

  curl_easy_setopt(handle, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A transfer ended while its name lookup still runs (aborted, or out of time) leaves the
  // lookup's thread to end on its own instead of joining it: getaddrinfo cannot be
  // interrupted, and on a machine that lost its network it may hang for many seconds, which
  // would hold the abort (and the account's destroy) that long. The thread keeps only its
  // own record and descriptor, and frees both when the lookup returns.
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.request.count()));
  if (exchange.post) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, exchange.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
  }
  if (exchange.keep_answer) {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(exchange.answer_limit));
  } else {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, drop_body);
  }
  if (secure) {
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, add_trust_anchors);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, trust_anchors);
  }

  bool abandoned = false;
  const CURLcode code = run_transfer(handle, transfers, abandoned);
  if (abandoned) {
    warn("object request abandoned: the client is being let go");
    return fail(SdkErrorKind::HTTPRequestUnknown);
  }
  if (code != CURLE_OK) {
    if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && answer.too_large)) {
      warn("object request failed: body larger than " + std::to_string(exchange.answer_limit) + " bytes");
      return fail(SdkErrorKind::HTTPResponsePayloadTooLarge);
    }
    return std::unexpected(request_error(code, detail));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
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
  std::lock_guard lock(transfers_->mutex);
  transfers_->stopped = true;
  for (void* multi : transfers_->running) curl_multi_wakeup(static_cast<CURLM*>(multi));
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
  auto answer = perform(exchange, secure_, root_certificates_.get(), {connect_timeout_, request_timeout_},
                        *transfers_);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<Bytes> ObjectStore::download(ByteView object_id, std::optional<std::size_t> max_size) const {
  Exchange exchange{base_url_ + "/objects/" + encoding::hex_encode(object_id), false, {}, {}, true,
                    max_size ? std::min(*max_size, max_download_size_) : max_download_size_};
  if (auto ok = authorization_headers(*authenticator_, exchange.headers, object_id); !ok) {
    return std::unexpected(ok.error());
  }
  auto answer = perform(exchange, secure_, root_certificates_.get(), {connect_timeout_, request_timeout_},
                        *transfers_);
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
