#include <charconv>

#include "internal/api/middleware/middleware.hpp"

namespace zub::middleware {

namespace {

std::string content_type_for(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (extension == ".html" || extension == ".htm") return "text/html; charset=utf-8";
  if (extension == ".js" || extension == ".mjs") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  if (extension == ".json" || extension == ".map") return "application/json";
  if (extension == ".webmanifest") return "application/manifest+json";
  if (extension == ".txt") return "text/plain; charset=utf-8";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".gif") return "image/gif";
  if (extension == ".ico") return "image/vnd.microsoft.icon";
  if (extension == ".woff2") return "font/woff2";
  if (extension == ".woff") return "font/woff";
  if (extension == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

// A Host value made only of the characters a host name, an IPv4 or bracketed IPv6 address and
// a port use; anything else stays out of the policy, which 'self' then covers alone.
bool plain_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (const char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == ':' || c == '[' || c == ']';
    if (!allowed) return false;
  }
  return true;
}

// Everything the page loads comes from the console itself; images may also be data: addresses
// (the login QR code, logos and the administrator's picture). The websocket is named as well
// for browsers whose 'self' does not cover ws:/wss:.
std::string content_security_policy(const server::Request& request) {
  std::string connect = "'self'";
  if (const std::string host = request.headers.Get("Host"); plain_host(host)) {
    connect += " ws://" + host + " wss://" + host;
  }
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
         "connect-src " + connect + "; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
}

// The console's page holds the session token; what it may load, who may frame it and what it
// tells other sites are fixed for every answer it serves.
void set_page_headers(const server::Request& request, server::Headers& headers) {
  headers.Set("Content-Security-Policy", content_security_policy(request));
  headers.Set("X-Content-Type-Options", "nosniff");
  headers.Set("Referrer-Policy", "no-referrer");
}

void redirect(const server::Request& request, server::ResponseWriter& writer, std::string location) {
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  writer.Header().Set("Location", location);
  writer.WriteHeader(301);
}

bool parse_number(std::string_view text, std::size_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// One "bytes=" range; multiple ranges are answered with the whole file.
void serve_content(const server::Request& request, server::ResponseWriter& writer, std::string_view name,
                   std::string_view data) {
  auto& headers = writer.Header();
  headers.Set("Content-Type", content_type_for(name));
  headers.Set("Accept-Ranges", "bytes");
  std::size_t first = 0;
  std::size_t last = data.empty() ? 0 : data.size() - 1;
  int status = 200;
  const std::string range = request.headers.Get("Range");
  if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
    const std::string_view range_text = std::string_view(range).substr(6);
    const std::size_t dash = range_text.find('-');
    std::size_t start = 0;
    std::size_t end = 0;
    bool valid = dash != std::string_view::npos;
    if (valid && dash == 0) {  // the last N bytes
      valid = parse_number(range_text.substr(1), end) && end > 0;
      if (valid) start = end >= data.size() ? 0 : data.size() - end, end = data.size() - 1;
    } else if (valid) {
      valid = parse_number(range_text.substr(0, dash), start);
      if (valid) valid = dash + 1 == range_text.size() ? (end = data.size() - 1, true) : parse_number(range_text.substr(dash + 1), end);
      if (valid && end >= data.size()) end = data.size() - 1;
      valid = valid && start <= end;
    }
    if (!valid || start >= data.size()) {
      headers.Set("Content-Range", "bytes */" + std::to_string(data.size()));
      writer.WriteHeader(416);
      return;
    }
    first = start, last = end, status = 206;
    headers.Set("Content-Range",
                "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(data.size()));
  }
  const std::string_view body = data.empty() ? data : data.substr(first, last - first + 1);
  headers.Set("Content-Length", std::to_string(body.size()));
  writer.WriteHeader(status);
  if (request.method != "HEAD") writer.Write(body);
}

// A file server over the web root: "/" gives index.html, files their content, a directory
// without its trailing slash a redirect, ".../index.html" a redirect to its directory.
void serve_file(const static_files::FileTree& root, const server::Request& request, server::ResponseWriter& writer,
                const std::string& path) {
  static constexpr std::string_view kIndex = "/index.html";
  if (path.ends_with(kIndex)) {
    redirect(request, writer, path.substr(0, path.size() - kIndex.size() + 1));
    return;
  }
  std::string name = path == "/" ? std::string(".") : path.substr(1);
  if (name.ends_with('/')) name.pop_back();
  const auto kind = root.Stat(name);
  if (kind == static_files::FileTree::Kind::Directory) {
    if (!path.ends_with('/')) {
      redirect(request, writer, path + "/");
      return;
    }
    name = name == "." ? std::string("index.html") : name + "/index.html";
  }
  const auto data = root.Read(name);
  if (!data) {
    writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.WriteHeader(404);
    if (request.method != "HEAD") writer.Write("404 page not found\n");
    return;
  }
  serve_content(request, writer, name, *data);
}

}  // namespace

server::Middleware SpaMiddleware(const static_files::FileTree& build_files) {
  const static_files::FileTree root = build_files.Sub("frontend/build");
  return [root](server::Handler next) -> server::Handler {
    return [root, next = std::move(next)](server::Request& request, server::ResponseWriter& writer) -> server::Result {
      if (request.path.size() > 3 && request.path.starts_with("/v1/")) return next(request, writer);
      std::string path = request.path;
      const std::string_view name = std::string_view(path).substr(1);
      if (name.empty() || root.Stat(name) == static_files::FileTree::Kind::Missing) path = "/";
      set_page_headers(request, writer.Header());
      serve_file(root, request, writer, path);
      return std::nullopt;
    };
  };
}

}  // namespace zub::middleware
