// The listening side: binding, accepting onto the lanes in turn, the I/O threads and the
// server's start and stop.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <thread>

#include "internal/logging/logging.hpp"
#include "internal/server/server_impl.hpp"

namespace zub::server {

using logging::Attr;

Server::Impl::Impl() {
  lanes.push_back(std::make_unique<Lane>());
  acceptor.emplace(lanes.front()->context);
  accept_retry.emplace(lanes.front()->context);
  trim_timer.emplace(lanes.front()->context);
}

Server::Impl::~Impl() {
  trim_timer.reset();
  accept_retry.reset();
  acceptor.reset();
  work.clear();
  // The first lane goes first: a pending accept there holds the socket it was to fill, which
  // belongs to another lane and must be destroyed while that lane still exists. Connections
  // still queued in a context end with it, while the rest of the server exists.
  for (auto& lane : lanes) lane.reset();
  lanes.clear();
}

void Server::Impl::accept() {
  try {
    // Connections go round the lanes, each of which has a thread; lanes is fixed while serving.
    Lane& lane = *lanes[next_context++ % lanes.size()];
    acceptor->async_accept(lane.context.get_executor(), [this, &lane](boost::system::error_code ec, tcp::socket socket) {
      on_accept(ec, std::move(socket), lane);
    });
  } catch (const std::exception& error) {
    logging::Server().Error("could not accept connections", {Attr("error", error.what())});
    accept_retry->expires_after(std::chrono::milliseconds(50));
    accept_retry->async_wait([this](boost::system::error_code ec) {
      if (!ec && !stopping) accept();
    });
  }
}

void Server::Impl::on_accept(boost::system::error_code ec, tcp::socket socket, Lane& lane) {
  if (stopping) return;
  bool accept_now = true;
  try {
    if (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
      accept_log.Warn("accept: out of descriptors; connection refused", ec.message());
      accept_now = shed_one_connection();
    } else if (ec) {
      if (ec != net::error::connection_aborted) accept_log.Warn("accept failed", ec.message());
      accept_now = ec == net::error::connection_aborted || ec == net::error::connection_reset;
    } else {
      admit(std::move(socket), lane);
    }
  } catch (const std::exception& error) {
    logging::Server().Error("could not start a connection", {Attr("error", error.what())});
  }
  if (accept_now) return accept();
  // Whatever failed may pass; try again shortly instead of spinning on it.
  accept_retry->expires_after(std::chrono::milliseconds(20));
  accept_retry->async_wait([this](boost::system::error_code wait_error) {
    if (wait_error || stopping) return;
    if (spare_descriptor < 0) spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    accept();
  });
}

void Server::Impl::admit(tcp::socket socket, Lane& lane) {
  ConnectionSlot slot = ConnectionSlot::Take(*this);
  boost::system::error_code ignored;
  if (!slot.Held()) {
    accept_log.Warn("connection refused", "too many connections");
    socket.close(ignored);
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  StartHttpSession(*this, lane, std::move(socket), std::move(slot));
}

bool Server::Impl::bind_and_listen(const tcp::endpoint& endpoint, boost::system::error_code& ec) {
  acceptor->open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor->set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    return false;
  }
  return true;
}

Server::Server(RequestHandler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
}

Server::~Server() { Stop(); }

std::optional<std::string> Server::Listen(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  unsigned port_number = 0;
  const auto [end, parse_error] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || parse_error != std::errc{} || end != port.data() + port.size() || port_number > 65535) {
    return "listen tcp " + host + ":" + port + ": unknown port";
  }
  // No host means every interface: IPv6 and IPv4 on one socket, or IPv4 alone where the
  // machine has no IPv6.
  if (host.empty()) {
    if (!impl_->bind_and_listen(tcp::endpoint(net::ip::address_v6::any(), static_cast<std::uint16_t>(port_number)), ec)) {
      if (ec != net::error::address_family_not_supported && ec != boost::system::errc::address_not_available) {
        return "listen tcp :" + port + ": " + ec.message();
      }
      if (!impl_->bind_and_listen(tcp::endpoint(net::ip::address_v4::any(), static_cast<std::uint16_t>(port_number)), ec)) {
        return "listen tcp :" + port + ": " + ec.message();
      }
    }
    return std::nullopt;
  }
  const auto address = net::ip::make_address(host, ec);
  if (ec) return "listen tcp " + host + ":" + port + ": " + ec.message();
  if (!impl_->bind_and_listen(tcp::endpoint(address, static_cast<std::uint16_t>(port_number)), ec)) {
    return "listen tcp " + host + ":" + port + ": " + ec.message();
  }
  return std::nullopt;
}

std::uint16_t Server::Port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

namespace {


// Runs the context until it is stopped: a failure escaping a handler is logged, not fatal.
void run_context(net::io_context& context) {
  on_io_thread = true;
  while (true) {
    try {
      context.run();
      return;
    } catch (const std::exception& error) {
      logging::Server().Error("connection handler failed", {Attr("error", error.what())});
    }
  }
}

}  // namespace

// The CPUs this process may run on (a CPU set or affinity mask narrows them), not all the
// machine has: more busy threads than those only take turns on them.
std::size_t usable_cpus() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Work queued in the contexts names the server by plain pointer: the contexts belong to it, so
// a handle that kept it alive from there would keep it alive for ever.
std::optional<std::string> Server::Serve() {
  const std::shared_ptr<Impl> impl = impl_;
  Impl* const server = impl.get();
  const ServerOptions& options = impl->options;
  impl->max_connections = options.max_connections > 0 ? options.max_connections : connections_allowed_by_descriptors();
  impl->spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const std::size_t workers = options.worker_threads > 0 ? options.worker_threads : std::max<std::size_t>(8, 2 * usable_cpus());
  if (impl->workers.Start(workers, options.max_queued_requests) == 0) {
    logging::Default()->Warn("no worker thread could start; handlers run on the I/O threads");
  }

  const std::size_t io_threads = options.io_threads > 0 ? options.io_threads : usable_cpus();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->stopping) {
      impl->workers.Stop();
      return std::nullopt;
    }
    impl->work.emplace_back(impl->lanes.front()->context.get_executor());
    for (std::size_t i = 1; i < io_threads; ++i) {
      auto lane = std::make_unique<Lane>();
      impl->work.emplace_back(lane->context.get_executor());
      try {
        threads.emplace_back([context = &lane->context] { run_context(*context); });
      } catch (const std::system_error& error) {
        impl->work.pop_back();
        logging::Default()->Warn("could not start an I/O thread", {Attr("error", error.what()),
                                                                   Attr("started", static_cast<std::int64_t>(i))});
        break;
      }
      impl->lanes.push_back(std::move(lane));
    }
  }
  const auto interval = sweep_interval(options);
  for (const auto& lane : impl->lanes) net::post(lane->context, [lane = lane.get(), interval] { sweep(*lane, interval); });
  net::post(impl->lanes.front()->context, [server] {
    server->accept();
    server->return_memory(std::chrono::seconds(1));
  });
  run_context(impl->lanes.front()->context);
  for (std::thread& thread : threads) thread.join();
  impl->workers.Stop();
  if (impl->spare_descriptor >= 0) ::close(std::exchange(impl->spare_descriptor, -1));
  return std::nullopt;
}

void Server::Stop() {
  const std::shared_ptr<Impl> impl = impl_;
  if (impl->stopping.exchange(true)) return;
  // Serve may still be adding lanes, moving the vector that holds them; the first lane itself
  // never moves.
  Lane* first = nullptr;
  {
    std::lock_guard lock(impl->mutex);
    first = impl->lanes.front().get();
  }
  net::post(first->context, [server = impl.get()] {
    boost::system::error_code ignored;
    server->acceptor->close(ignored);
    server->accept_retry->cancel();
    server->trim_timer->cancel();
  });
  std::vector<std::shared_ptr<Closable>> open;
  {
    std::lock_guard lock(impl->mutex);
    for (const auto& [id, session] : impl->sessions) {
      if (auto held = session.lock()) open.push_back(std::move(held));
    }
  }
  for (const auto& session : open) session->Abort();
  open.clear();
  std::unique_lock lock(impl->mutex);
  impl->idle.wait(lock, [&] { return impl->connections == 0; });
  impl->work.clear();
  for (const auto& lane : impl->lanes) lane->context.stop();
}

}  // namespace zub::server
