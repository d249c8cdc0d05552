/*
 * Upgrades requests that carry a valid token to websockets, keeps them in connections_ and sends
 * them status changes as JSON text. WebSocketHandler checks token and origin, registers the
 * connection under a fresh id and then starts it. The sending methods, all but SendMessageToUser,
 * go through broadcastToAll, which encodes a message once for all receivers. Entries leave the map
 * when a connection ends or a broadcast cannot queue on it. connections_ is reached only under
 * mu_, and sending happens outside the lock.
 */
#include "internal/api/handlers/websocket_handler.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "internal/api/middleware/middleware.hpp"
#include "internal/domain/auth/jwt.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/logging/logging.hpp"

namespace zub::handlers {

namespace {

// Eight bytes become 16 hex digits after the prefix. In the fallback the counter is stored low
// byte first, so its first value, 1, gives conn_0100000000000000.
std::string new_connection_id() {
  std::uint8_t bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Uniqueness is all an id needs; a counter gives it when the generator cannot.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t value = ++counter;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
  return "conn_" + encoding::HexEncode(bytes);
}

}  // namespace

std::string EncodeWebSocketMessage(const std::string& type, const std::map<std::string, std::string>& metadata) {
  std::string out = "{\"type\":" + server::JSONString(type);
  if (!metadata.empty()) {
    out += ",\"metadata\":{";
    bool first = true;
    for (const auto& [key, value] : metadata) {
      if (!first) out.push_back(',');
      first = false;
      out += server::JSONString(key) + ":" + server::JSONString(value);
    }
    out.push_back('}');
  }
  out += "}\n";
  return out;
}

// The claims are checked but not used further: the id says nothing about who holds the token, and
// the same token gives a new id on each call. Callers must treat the empty text as a refusal.
std::string validateToken(const server::Request&, const std::string& secret, const std::string& token) {
  if (token.size() < 10) return {};
  const auto claims = auth::ParseToken(token, secret, std::chrono::system_clock::now());
  if (!claims) {
    if (claims.error().find("unexpected signing method") != std::string::npos) {
      logging::Server().Error("Invalid signing method:", {{"error", claims.error()}});
    } else {
      logging::Server().Error("Token validation error:", {{"error", claims.error()}});
    }
    return {};
  }
  return new_connection_id();
}

server::Result WebsocketHandler::WebSocketHandler(server::Request& request, server::ResponseWriter& writer) {
  const std::string token = request.QueryParam("token");
  if (token.empty()) {
    logging::Print("WebSocket connection attempt without token");
    return server::Fail(401, "token is required");
  }
  const std::string id = validateToken(request, jwtSecret_, token);
  if (id.empty()) {
    logging::Print("WebSocket invalid token claims - invalid token");
    return server::Fail(401, "invalid token");
  }
  logging::Print("WebSocket upgrading connection for user: " + id);

  const std::string origin = request.headers.Get("Origin");
  logging::Print("WebSocket connection origin: " + origin);
  // The origin is tested only in development mode, and after the token, so a bad token gives 401
  // whatever the origin. The mode is read from the environment on each request here, while the
  // CORS middleware keeps the value it was built with.
  if (middleware::DeploymentMode() == middleware::kDevelopmentMode && origin != middleware::kDevelopmentOrigin) {
    logging::Print("WebSocket upgrade failed: websocket: request origin not allowed");
    return server::Fail(403, "Forbidden");
  }
  std::string upgrade_error;
  std::shared_ptr<server::WebSocket> connection = writer.Upgrade(request, upgrade_error);
  if (!connection) {
    logging::Print("WebSocket upgrade failed: " + upgrade_error);
    // Once the response has begun no second status can be sent, so the failure is only logged.
    if (writer.Committed()) return std::nullopt;
    return server::Fail(400, "Bad Request");
  }
  logging::Print("WebSocket connection established for user: " + id);
  {
    // Registered before Start so that the end callback finds the entry. In the other order a
    // connection that ended at once would be registered after its removal and stay in the map.
    std::unique_lock lock(mu_);
    connections_[id] = connection;
  }
  // The connection outlives this handler; the hub lets go of it when it ends.
  std::weak_ptr<server::WebSocket> weak = connection;
  connection->Start(
      [](int frame_type, std::string_view data) {
        logging::Print("Received message type " + std::to_string(frame_type) + ": " + std::string(data));
      },
      [this, id, weak](const std::string& reason) {
        logging::Print("WebSocket read error: " + reason);
        logging::Print("WebSocket connection closing for user: " + id);
        // The callback holds a weak pointer, as a shared one could let the connection own itself
        // through its callback. ended is declared before lock, so if it is the last owner the
        // socket is destroyed after mu_ is released.
        const std::shared_ptr<server::WebSocket> ended = weak.lock();
        std::unique_lock lock(mu_);
        const auto it = connections_.find(id);
        if (it != connections_.end() && it->second == ended) connections_.erase(it);
      });
  return std::nullopt;
}

void WebsocketHandler::broadcastToAll(const std::string& type, const std::map<std::string, std::string>& metadata) {
  const std::string frame = EncodeWebSocketMessage(type, metadata);
  std::map<std::string, std::shared_ptr<server::WebSocket>> copy;
  {
    std::shared_lock lock(mu_);
    // Sending from a copy keeps mu_ free during the loop and keeps the sockets alive even if their
    // entries are erased meanwhile. A connection registered after this point misses the message.
    copy = connections_;
  }
  for (const auto& [id, connection] : copy) {
    if (connection->Send(frame)) continue;
    logging::Print("Error sending message to user " + id + ": connection closed or not keeping up");
    {
      std::unique_lock lock(mu_);
      const auto it = connections_.find(id);
      if (it != connections_.end() && it->second == connection) connections_.erase(it);
    }
    // Called with mu_ released, because the end callback locks mu_ too and one thread cannot lock
    // a shared_mutex twice.
    connection->Close();
  }
}

void WebsocketHandler::SendApplicationUpdate(const std::string& orgID, const std::string& appID,
                                             const std::string& status, const std::string& name) {
  broadcastToAll("app_status_change", {{"orgId", orgID}, {"appId", appID}, {"status", status}, {"name", name}});
}

void WebsocketHandler::SendOrganizationUpdate(const std::string& orgID, const std::string& status, const std::string& name) {
  broadcastToAll("org_status_change", {{"orgId", orgID}, {"status", status}, {"name", name}});
}

void WebsocketHandler::SendSDKUpdate(const std::string& appID, const std::string& sdkID, const std::string& status,
                                     const std::string& name) {
  broadcastToAll("sdk_status_change", {{"appId", appID}, {"sdkId", sdkID}, {"status", status}, {"name", name}});
}

void WebsocketHandler::SendSetupUpdate(const std::string& setupID, const std::string& status) {
  broadcastToAll("setup_status_change", {{"setupId", setupID}, {"status", status}});
}

void WebsocketHandler::SendConfigUpdate(const std::string& appID, const std::string& configType) {
  broadcastToAll("config_status_change", {{"appId", appID}, {"configType", configType}});
}

void WebsocketHandler::BroadcastMessage(const std::string& message) { broadcastToAll("message", {{"content", message}}); }

// id is a connection id as listed by ConnectionIds, not a user's name. A failed send is reported
// to the caller but leaves the entry in the map.
std::string WebsocketHandler::SendMessageToUser(const std::string& id, const std::string& message) {
  std::shared_ptr<server::WebSocket> connection;
  {
    std::shared_lock lock(mu_);
    const auto it = connections_.find(id);
    if (it == connections_.end()) return "user not connected: " + id;
    connection = it->second;
  }
  if (!connection->Send(EncodeWebSocketMessage("message", {{"content", message}}))) {
    return "websocket: connection closed or not keeping up";
  }
  return {};
}

std::size_t WebsocketHandler::ConnectionCount() const {
  std::shared_lock lock(mu_);
  return connections_.size();
}

// The ids come in the map's ascending order and are a snapshot: a connection may end before the
// caller uses its id.
std::vector<std::string> WebsocketHandler::ConnectionIds() const {
  std::vector<std::string> ids;
  std::shared_lock lock(mu_);
  for (const auto& [id, connection] : connections_) ids.push_back(id);
  return ids;
}

}  // namespace zub::handlers
