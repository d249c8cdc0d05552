// The bounds that keep one client, or many, from taking the server down: held connections,
// memory of request bodies, descriptors, and the deadlines every connection's operations run
// against.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>

#include "internal/logging/logging.hpp"
#include "internal/server/server_impl.hpp"

namespace zub::server {

thread_local bool on_io_thread = false;

std::string BodyTooLargeMessage(std::size_t limit) {
  std::string bytes = std::to_string(limit);
  for (std::size_t at = bytes.size(); at > 3; at -= 3) bytes.insert(at - 3, ",");
  std::string size = bytes + " bytes";
  if (limit != 0 && limit % (1024 * 1024) == 0) {
    size = std::to_string(limit / (1024 * 1024)) + " MiB (" + size + ")";
  } else if (limit != 0 && limit % 1024 == 0) {
    size = std::to_string(limit / 1024) + " KiB (" + size + ")";
  }
  return "the request is too large: the console accepts at most " + size + " in one request";
}

// The console's own log: the HTTP server's logger records its errors only, where an operator
// whose console turns connections away would see nothing.
void RateLimitedLog::Warn(std::string_view message, const std::string& error) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_.load();
  if (now - last < std::chrono::steady_clock::duration(std::chrono::seconds(1)).count()) return;
  if (!last_.compare_exchange_strong(last, now)) return;
  logging::Default()->Warn(message, {logging::Attr("error", error)});
}

ConnectionSlot ConnectionSlot::Take(Server::Impl& server) {
  std::lock_guard lock(server.mutex);
  if (server.connections >= server.max_connections) return {};
  server.peak_connections = std::max(server.peak_connections, ++server.connections);
  return ConnectionSlot(&server);
}

void ConnectionSlot::Release() {
  if (server_ == nullptr) return;
  std::lock_guard lock(server_->mutex);
  if (--server_->connections == 0) server_->idle.notify_all();
  server_ = nullptr;
}

bool Server::Impl::reserve_body(std::size_t bytes) {
  std::size_t current = body_memory.load();
  do {
    if (bytes > options.max_body_memory_bytes - std::min(current, options.max_body_memory_bytes)) return false;
  } while (!body_memory.compare_exchange_weak(current, current + bytes));
  return true;
}

std::uint64_t Server::Impl::enroll(const std::shared_ptr<Closable>& session) {
  std::lock_guard lock(mutex);
  sessions.emplace(++next_session, session);
  return next_session;
}

void Server::Impl::withdraw(std::uint64_t id) {
  std::lock_guard lock(mutex);
  sessions.erase(id);
}

// A burst of thousands of connections leaves their sessions' memory free but held by the
// allocator, spread over the I/O threads' arenas between blocks still in use, where it is
// neither given back nor always reused. Once that many connections have gone, the free pages
// are handed back; a steady load never falls that far and pays nothing.
void Server::Impl::return_memory(std::chrono::milliseconds interval) {
  constexpr std::size_t kConnectionsGone = 1024;
  trim_timer->expires_after(interval);
  trim_timer->async_wait([this, interval](boost::system::error_code ec) {
    if (ec || stopping) return;
    bool trim = false;
    {
      std::lock_guard lock(mutex);
      if (peak_connections - connections >= kConnectionsGone) {
        peak_connections = connections;
        trim = true;
      }
    }
#if defined(__GLIBC__)
    if (trim) ::malloc_trim(0);
#endif
    return_memory(interval);
  });
}

// Out of descriptors, the oldest waiting connection would sit in the backlog until its peer
// gives up: the spare descriptor makes room to accept it and close it at once. False when
// there is no spare to give.
bool Server::Impl::shed_one_connection() {
  if (spare_descriptor < 0) return false;
  ::close(spare_descriptor);
  const int refused = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (refused >= 0) ::close(refused);
  spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

// One descriptor each, and 64 kept for the database, logs and outgoing calls.
std::size_t connections_allowed_by_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  return descriptors > 128 ? descriptors - 64 : std::max<std::size_t>(1, descriptors / 2);
}

// A quarter of the shortest timeout: a slow peer is cut at most a quarter late.
std::chrono::milliseconds sweep_interval(const ServerOptions& options) {
  return std::clamp(std::min({options.header_timeout, options.body_timeout, options.idle_timeout,
                              options.write_timeout, options.linger_timeout}) /
                        4,
                    std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

void sweep(Lane& lane, std::chrono::milliseconds interval) {
  lane.sweep.expires_after(interval);
  lane.sweep.async_wait([&lane, interval](boost::system::error_code ec) {
    if (ec) return;
    const std::int64_t now = now_ticks();
    for (const auto& [address, connection] : lane.connections) {
      if (const auto held = connection.lock()) held->CheckDeadline(now);
    }
    sweep(lane, interval);
  });
}

}  // namespace zub::server
