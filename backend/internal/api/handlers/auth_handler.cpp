#include "internal/api/handlers/auth_handler.hpp"

#include <thread>

#include "internal/logging/logging.hpp"

namespace zub::handlers {

namespace {

bool ends_login(const std::string& status) { return status == "completed" || status == "error" || status == "timeout"; }

}  // namespace

std::string EncodeAuthResponse(const dto::AuthResponse& event) {
  std::string json = "{\"status\":" + server::JSONString(event.Status);
  const auto add = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    json += ",\"";
    json += key;
    json += "\":" + server::JSONString(value);
  };
  add("qr_code", event.QRCode);
  add("dynamic_link", event.DynamicLink);
  add("token", event.Token);
  add("error", event.Error);
  add("email", event.Email);
  add("image", event.Image);
  json += "}";
  return json;
}

bool AuthHandler::sendSSEEvent(server::ResponseWriter& writer, const dto::AuthResponse& event) {
  writer.Write("data: " + EncodeAuthResponse(event) + "\n\n");
  return writer.Flush();
}

server::Result AuthHandler::Authenticate(server::Request&, server::ResponseWriter& writer) {
  writer.Header().Set("Content-Type", "text/event-stream");
  writer.Header().Set("Cache-Control", "no-cache");
  writer.Header().Set("Connection", "keep-alive");
  writer.WriteHeader(200);
  const std::stop_token clientGone = writer.ClientGone();
  if (!writer.Flush()) return std::nullopt;

  auto data = authService->GenerateAuthData();
  if (!data) {
    // The status line is out: the browser learns of the failure from an event, not silence.
    logging::Default()->Error("failed to generate QR code", {logging::Attr("error", data.error().text())});
    dto::AuthResponse failed;
    failed.Status = "error";
    failed.Error = "failed to generate QR code";
    sendSSEEvent(writer, failed);
    return std::nullopt;
  }
  if (!sendSSEEvent(writer, data->event)) {
    authService->AbandonAuth(data->requestId);
    return std::nullopt;
  }

  // The request's context: it ends when the browser goes away or this handler returns, and
  // with it the poller.
  std::stop_source context;
  std::stop_callback endWithClient(clientGone, [&context] { context.request_stop(); });
  auto events = std::make_shared<services::AuthEventQueue>();
  std::jthread poller([service = authService, token = context.get_token(), id = data->requestId, events] {
    service->ProcessAuth(token, id, events);
  });
  struct EndStream {
    std::stop_source& context;
    services::AuthEventQueue& events;
    ~EndStream() {
      context.request_stop();
      events.Close();  // a send that waits for this stream gives up at once
    }
  } endStream{context, *events};

  while (auto event = events->Receive(context.get_token())) {
    if (!sendSSEEvent(writer, *event)) return std::nullopt;
    if (ends_login(event->Status)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zub::handlers
