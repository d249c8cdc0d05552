#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/notifications/service.hpp"
#include "internal/server/http.hpp"

namespace zub::handlers {

// One live-update message: {"type":...,"metadata":{...}} and a line feed, metadata keys in
// ascending byte order and left out when empty.
std::string EncodeWebSocketMessage(const std::string& type, const std::map<std::string, std::string>& metadata);

// Checks a websocket's session token (HS256, at least ten characters, not expired). A valid
// token gives a fresh connection id; an invalid one the empty text.
std::string validateToken(const server::Request& request, const std::string& secret, const std::string& token);

// The live-update hub: accepts websockets at GET /v1/ws?token=... and pushes every status
// change to all of them. Each connection is registered under its own id, so two tabs with
// one token both receive updates and closing one leaves the other registered. Sending only
// queues the frame on the connection; a connection whose queue is full is dropped, so a
// stalled browser never holds up the caller (request, background or network thread).
class WebsocketHandler final : public notifications::Service {
 public:
  explicit WebsocketHandler(std::string jwtSecret) : jwtSecret_(std::move(jwtSecret)) {}

  void SendApplicationUpdate(const std::string& orgID, const std::string& appID, const std::string& status,
                             const std::string& name) override;
  void SendOrganizationUpdate(const std::string& orgID, const std::string& status, const std::string& name) override;
  void SendSDKUpdate(const std::string& appID, const std::string& sdkID, const std::string& status,
                     const std::string& name) override;
  void SendSetupUpdate(const std::string& setupID, const std::string& status) override;
  void SendConfigUpdate(const std::string& appID, const std::string& configType);
  void BroadcastMessage(const std::string& message);
  // Empty on success, else "user not connected: <id>" or the queueing failure.
  std::string SendMessageToUser(const std::string& id, const std::string& message);

  // GET /v1/ws: upgrades and registers the connection, which the hub keeps until it ends.
  server::Result WebSocketHandler(server::Request& request, server::ResponseWriter& writer);

  std::size_t ConnectionCount() const;
  std::vector<std::string> ConnectionIds() const;

 private:
  void broadcastToAll(const std::string& type, const std::map<std::string, std::string>& metadata);

  mutable std::shared_mutex mu_;  // guards connections_
  std::map<std::string, std::shared_ptr<server::WebSocket>> connections_;
  std::string jwtSecret_;
};

}  // namespace zub::handlers
