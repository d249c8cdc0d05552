#include "internal/api/handlers/auth_handler.hpp"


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

std::string AuthHandler::sseEvent(const dto::AuthResponse& event) { return "data: " + EncodeAuthResponse(event) + "\n\n"; }

// The handler only starts the login: the stream then lives on the connection's I/O thread,
// which writes the login service's events as they come, and no worker waits for the scan.
server::Result AuthHandler::Authenticate(server::Request&, server::ResponseWriter& writer) {
  auto data = authService->GenerateAuthData();
  if (!data && data.error().Is(services::ErrTooManyLogins())) return server::Fail(503, data.error().text());
  writer.Header().Set("Content-Type", "text/event-stream");
  // The stream ends with the session token: nothing may keep it.
  writer.Header().Set("Cache-Control", "no-store");
  writer.Header().Set("Connection", "keep-alive");
  writer.WriteHeader(200);
  const std::shared_ptr<server::EventStream> stream = writer.Stream();
  if (!stream) {
    if (data) authService->AbandonAuth(data->requestId);
    return server::Fail(500, "event stream unavailable");
  }
  if (!data) {
    // The browser learns of the failure from an event, not from silence.
    logging::Default()->Error("failed to generate QR code", {logging::Attr("error", data.error().text())});
    dto::AuthResponse failed;
    failed.Status = "error";
    failed.Error = "failed to generate QR code";
    stream->Send(sseEvent(failed));
    stream->End();
    return std::nullopt;
  }
  stream->Send(sseEvent(data->event));

  // A stream that ends for any reason frees its login at once.
  stream->OnEnd([service = std::weak_ptr<services::AuthFlow>(authService), id = data->requestId] {
    if (const auto held = service.lock()) held->AbandonAuth(id);
  });
  // The login service ends the login at its limit; the stream's own deadline, a moment later,
  // ends the stream the same way should the service be held up.
  dto::AuthResponse timedOut;
  timedOut.Status = "timeout";
  timedOut.Error = "authentication timed out";
  stream->SetDeadline(authService->LoginLimit() + kStreamGrace, sseEvent(timedOut));
  authService->WatchAuth(data->requestId, [weak = std::weak_ptr<server::EventStream>(stream)](const dto::AuthResponse& event) {
    const auto held = weak.lock();
    if (!held || !held->Send(sseEvent(event))) return false;
    if (ends_login(event.Status)) held->End();
    return true;
  });
  return std::nullopt;
}

}  // namespace zub::handlers
