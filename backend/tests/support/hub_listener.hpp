#pragma once

// The live-update hub as a browser sees it: the console's router with its hub on an ephemeral
// 127.0.0.1 port and one websocket client connected to it. What a test's code announces
// through `Service()` is read back from the socket.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_client.hpp"
#include "test_server.hpp"
#include "vumo/test/scaled.hpp"

namespace hub_listener {

// One announcement as the listener reports it.
inline std::string Setup(const std::string& setupId, const std::string& status) {
  return "setup|" + setupId + "|" + status;
}
inline std::string App(const std::string& orgId, const std::string& appId, const std::string& status,
                       const std::string& name) {
  return "app|" + orgId + "|" + appId + "|" + status + "|" + name;
}
inline std::string Org(const std::string& orgId, const std::string& status, const std::string& name) {
  return "org|" + orgId + "|" + status + "|" + name;
}
inline std::string Sdk(const std::string& appId, const std::string& sdkId, const std::string& status,
                       const std::string& name) {
  return "sdk|" + appId + "|" + sdkId + "|" + status + "|" + name;
}

class HubListener {
 public:
  HubListener() {
    if (client_.Connect(console_.port, "/v1/ws?token=" + test_server::valid_token()) != 101) {
      throw std::runtime_error("hub listener: websocket handshake refused");
    }
    if (!test_server::eventually([&] { return console_.hub->ConnectionCount() == 1; })) {
      throw std::runtime_error("hub listener: connection never registered");
    }
  }

  // The hub, to hand to the code under test.
  std::shared_ptr<zub::notifications::Service> Service() const { return console_.hub; }

  // Everything announced before this call, in order. The hub keeps each connection's frames in
  // the order they were sent, so a marker sent now arrives after all of them.
  std::vector<std::string> Taken() {
    const std::string marker = "listener-marker-" + std::to_string(++markers_);
    console_.hub->BroadcastMessage(marker);
    std::vector<std::string> seen;
    for (;;) {
      const Frame frame = next(kWait);
      if (frame.type == "message" && frame.content == marker) return seen;
      seen.push_back(frame.note);
    }
  }

  // Reads announcements until `note` arrives; gives all of them, `note` last.
  std::vector<std::string> Until(const std::string& note, std::chrono::milliseconds timeout = kWait) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const Frame frame = next(left, seen);
      seen.push_back(frame.note);
      if (frame.note == note) return seen;
    }
  }

 private:
  static constexpr std::chrono::milliseconds kWait = vumo::test::scaled(std::chrono::milliseconds(20000));

  struct Frame {
    std::string type;
    std::string content;
    std::string note;
  };

  // The next text frame (control frames are skipped), as a note.
  Frame next(std::chrono::milliseconds timeout, const std::vector<std::string>& seen = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto raw = left.count() > 0 ? client_.ReadFrame(left) : std::nullopt;
      if (!raw) {
        std::string got;
        for (const auto& note : seen) got += "\n  " + note;
        throw std::runtime_error("hub listener: no announcement in time; seen so far:" + got);
      }
      if ((static_cast<unsigned char>((*raw)[0]) & 0x0f) != 0x1) continue;
      const auto parsed = nlohmann::json::parse(test_client::WebSocketClient::Payload(*raw));
      const auto& meta = parsed.at("metadata");
      const auto field = [&](const char* key) { return meta.value(key, std::string()); };
      Frame frame;
      frame.type = parsed.at("type").get<std::string>();
      if (frame.type == "setup_status_change") {
        frame.note = Setup(field("setupId"), field("status"));
      } else if (frame.type == "app_status_change") {
        frame.note = App(field("orgId"), field("appId"), field("status"), field("name"));
      } else if (frame.type == "org_status_change") {
        frame.note = Org(field("orgId"), field("status"), field("name"));
      } else if (frame.type == "sdk_status_change") {
        frame.note = Sdk(field("appId"), field("sdkId"), field("status"), field("name"));
      } else {
        frame.content = field("content");
        frame.note = frame.type + "|" + meta.dump();
      }
      return frame;
    }
  }

  test_server::Console console_;
  test_client::WebSocketClient client_;
  int markers_ = 0;
};

}  // namespace hub_listener
