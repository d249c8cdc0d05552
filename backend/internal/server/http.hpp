#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/auth/context.hpp"

namespace zub::server {

// Header fields; names compare without regard to letter case.
class Headers {
 public:
  std::string Get(std::string_view name) const;  // first value, or empty
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every value of that name
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One field of a request record as the declarative validator sees it: its name, its text
// and its rules ("required", "email", or both as "required,email").
struct ValidatedField {
  std::string_view name;
  std::string_view value;
  std::string_view rules;
};

// The server's validation hook, called by handlers after reading a request body.
class Validator {
 public:
  virtual ~Validator() = default;
  // Nothing when every field passes; else one line per failed field.
  virtual std::optional<std::string> Validate(std::string_view record, const std::vector<ValidatedField>& fields) const = 0;
};

// An error answer. Without a status it is answered as 500 "Internal Server Error".
struct HTTPError {
  std::optional<int> status;
  std::string message;
};
using Result = std::optional<HTTPError>;
inline Result Fail(int status, std::string message) { return HTTPError{status, std::move(message)}; }

struct Request;
class ResponseWriter;
using Handler = std::function<Result(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler next)>;

// How the server runs a route's own handler once routing and the route's middleware have
// admitted the request: the body is read only then, and the handler runs where it may block
// (a worker), not on the connection's I/O thread.
class HandlerScheduler {
 public:
  virtual ~HandlerScheduler() = default;
  // Takes over the request: its answer is written when `handler` has run. Call at most once.
  virtual void Schedule(Handler handler) = 0;
};

struct Request {
  std::string method;
  std::string target;     // as received: path and query
  std::string path;       // percent-decoded path
  std::string raw_path;   // as received; routing splits this so "%2F" stays inside one parameter
  std::string raw_query;  // after '?', undecoded
  Headers headers;
  std::string body;  // read only for a route that was admitted (see HandlerScheduler)
  std::map<std::string, std::string> params;  // path parameters of the matched route
  auth::Context context;
  const Validator* validator = nullptr;  // the server's validation hook, set by the router
  // Set by the server while it routes; nothing when a caller serves the request on its own thread.
  HandlerScheduler* scheduler = nullptr;

  // Checks a request record with the server's validation hook (passes when none is installed).
  std::optional<std::string> Validate(std::string_view record, const std::vector<ValidatedField>& fields) const {
    return validator == nullptr ? std::nullopt : validator->Validate(record, fields);
  }

  // The first value of a query parameter, percent-decoded; empty when absent.
  std::string QueryParam(std::string_view name) const;
  std::string Param(const std::string& name) const;
};

// A websocket accepted on a request's connection. Sending never blocks the caller: frames
// go to a bounded queue that the connection drains; when the queue is full the peer is not
// keeping up and Send fails. The connection lives on the server's I/O threads, not on the
// thread of the handler that upgraded it.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Called once, before the upgrading handler returns: `on_frame` (1 text, 2 binary) for each
  // frame read, then `on_end` once with the reason the connection ended. Both run on the
  // connection's I/O thread and must not block.
  virtual void Start(std::function<void(int frame_type, std::string_view data)> on_frame,
                     std::function<void(const std::string& reason)> on_end) = 0;
  // Queues one text frame; false when the connection is closed or its queue is full.
  virtual bool Send(std::string text) = 0;
  // Ends the connection without a closing handshake; `on_end` follows. Any thread.
  virtual void Close() = 0;
};

// A response that goes on after its handler returned: what is sent is written as it comes, on
// the connection's I/O thread, and no thread waits for the client meanwhile. Each Send is one
// chunk of a chunked response; the connection closes when the stream ends.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Called at most once, before the handler returns: `on_end` runs once when the stream ends,
  // whatever ends it (End written, the client gone, a write failed or too slow, the deadline,
  // the server stopping), on the connection's I/O thread; it must not block.
  virtual void OnEnd(std::function<void()> on_end) = 0;
  // When `after` passes before the stream has ended, `last` is sent and the stream ends.
  virtual void SetDeadline(std::chrono::milliseconds after, std::string last) = 0;
  // Queues bytes to write; never blocks, any thread. False once the stream ends or is ending,
  // or when the client is so far behind that the stream ends for it.
  virtual bool Send(std::string bytes) = 0;
  // Ends the response after what was sent. Any thread.
  virtual void End() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; headers are sent with the first Flush or when the handler returns.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view bytes) = 0;
  // Sends the headers (chunked from then on) and everything written so far and waits until
  // they are written; false once the peer is gone. Used by event streams, which flush per
  // event.
  virtual bool Flush() = 0;
  // Takes over the response as an event stream, written from when the handler returns: the
  // status and headers set so far go first. Nothing (and no change) once the response was
  // flushed, upgraded or taken over, or when the server serves the request on the caller's
  // thread.
  virtual std::shared_ptr<EventStream> Stream() { return nullptr; }
  virtual bool Committed() const = 0;  // a status was chosen or bytes written
  virtual int Status() const = 0;
  // Takes over the connection as a websocket; the RFC 6455 handshake is answered when the
  // handler returns. On failure (not an upgrade request) nothing is sent and `error` says why.
  virtual std::shared_ptr<WebSocket> Upgrade(const Request& request, std::string& error) = 0;
};

// {"message": text} as the console's error answers write it.
std::string ErrorBody(std::string_view message);
// Writes a JSON body with its status.
void WriteJSON(ResponseWriter& writer, int status, std::string_view json);
// The standard error answer: the error's status and message, or 500 "Internal Server Error";
// HEAD gets the status only; nothing when the response has begun.
void WriteError(const Request& request, ResponseWriter& writer, const HTTPError& error);

// A JSON string literal as the console writes it: "<", ">" and "&" as \u003c, \u003e, \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 replaced with U+FFFD.
std::string JSONString(std::string_view text);

std::string PercentDecode(std::string_view text, bool plus_is_space, bool& ok);

}  // namespace zub::server
