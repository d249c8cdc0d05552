// Writes the seeds of the console's fuzz targets into the directory given: for the parsers
// target, one input per reader (its selector byte first) built with the console's own
// encoders; for the HTTP target, requests as a browser sends them to each kind of route.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/auth/jwt.hpp"
#include "internal/server/http.hpp"
#include "seed_files.hpp"

namespace {

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  fuzz_seeds::write(path, bytes);
}

// The reader is a number, not a digit: tagged(3, x) starts with the byte 0x03, which the parsers
// target reduces modulo 6 to its semver reader.
std::string tagged(char reader, const std::string& input) { return std::string(1, reader) + input; }

// One form part. The value is written as it stands, so it must not contain a boundary line, which
// would end the part early.
struct Part {
  std::string name;
  std::string value;
  std::string filename;  // a file part when not empty
};

const std::string kBoundary = "----console-fuzz-boundary";

std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    // The header line is left open here so that a file name can follow. The two line ends before
    // the value close it and add the blank line that ends the headers.
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"\r\nContent-Type: application/json";
    body += "\r\n\r\n" + part.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Builds one complete request, so that results can be joined into several on one connection.
// Headers are given without line ends. Placeholders belong in the target or headers only: the HTTP
// target replaces them after Content-Length is counted, so one in a body would make the length
// wrong.
std::string request(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                    const std::string& body = {}) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& header : headers) out += header + "\r\n";
  // A POST with no body still states a length of 0, so that a request joined after it is read as
  // the next one and not as its body.
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zub;
  const auto directory = fuzz_seeds::directory(argc, argv);
  if (!directory) return 2;
  const std::filesystem::path parsers = *directory / "console_parsers";
  const std::filesystem::path http = *directory / "console_http";
  const std::string secret = "fuzz-secret-0123456789abcdef";
  const auto issued = std::chrono::system_clock::time_point(std::chrono::seconds(1750000000));

  // The first line is the parameter name to look up, and the whole text is also the query. It
  // carries an escaped slash, a plus sign, a three-byte UTF-8 character, an invalid escape and a
  // name with no value.
  write(parsers / "percent", tagged(0, "token\n/v1/apps/a%2Fb?token=x%20y+z&name=%E2%82%AC&bad=%zz&x"));
  write(parsers / "token", tagged(1, auth::GenerateSessionToken("00" + std::string(64, 'a'), "02" + std::string(64, 'b'),
                                                                secret, issued)));
  // The parsers target's clock, 1750000000, lies between nbf and exp, so the time limits do not
  // rule this token out.
  nlohmann::ordered_json claims = {{"aud", "00aa"}, {"exp", 4102444800}, {"nbf", 1}};
  write(parsers / "token-claims", tagged(1, auth::SignToken(claims, secret)));
  // Three spellings of a version: with a leading v, with pre-release and build parts, and with
  // only two numbers. Their changes are full, null for one list, and empty.
  const nlohmann::json feed = {
      {"v0.34.0", {{"changes", {{"bugfixes", {"Fix the login"}}, {"features", {"A new page", "Another"}}}}}},
      {"0.33.0-rc.1+build.5", {{"changes", {{"bugfixes", nullptr}}}}},
      {"1.0", {{"changes", nlohmann::json::object()}}}};
  write(parsers / "changelog", tagged(2, feed.dump()));
  // The first two pre-release parts are equal, so the third decides: 10 is numeric and ranks below
  // alpha, which makes the left version the higher. The build part has no say in precedence.
  write(parsers / "semver", tagged(3, "v1.2.3-rc.1.alpha+build.7\n1.2.3-rc.1.10"));
  // The line feed after the boundary is the first in the input, so the target splits the content
  // type from the body there, and the body's own line ends stay whole.
  write(parsers / "multipart",
        tagged(4, "multipart/form-data; boundary=" + kBoundary + "\n" +
                      multipart({{"config", R"({"androidPackageName":"com.example"})", ""},
                                 {"androidCredentialFile", R"({"type":"service_account"})", "credential.json"}})));
  write(parsers / "json", tagged(5, R"({"name":"mobile","environment":"sandbox","id":"0b3ad9b2-6f6c-4d43-9bc1-2cfb19b4d0a5"})"));

  const std::string bearer = "Authorization: Bearer @TOKEN@";
  const std::string app = "/v1/apps/@APP@/config";
  // Asks for the first 16 bytes; the suffix form in the next seed asks for the last 7.
  write(http / "index-range", request("GET", "/", {"Range: bytes=0-15"}));
  write(http / "file-suffix-range", request("GET", "/index.html", {"Range: bytes=-7"}));
  write(http / "client-route", request("HEAD", "/apps/some%20app?tab=config", {}));
  write(http / "preflight", request("OPTIONS", "/v1/users", {"Origin: http://localhost:3000",
                                                             "Access-Control-Request-Method: POST"}));
  write(http / "config-get", request("GET", app, {bearer}));
  // A well-formed id in place of the placeholder, so that the id's syntax is not what stops the
  // request.
  write(http / "config-unknown-app", request("GET", "/v1/apps/0b3ad9b2-6f6c-4d43-9bc1-2cfb19b4d0a5/config", {bearer}));
  write(http / "config-no-token", request("GET", app, {}));
  write(http / "android-integrity",
        request("POST", app + "/android-integrity", {bearer, "Content-Type: application/json"},
                R"({"packageName":"com.example.app"})"));
  write(http / "ios-integrity", request("POST", app + "/ios-integrity", {bearer, "Content-Type: application/json"},
                                        R"({"packageName":"com.example.ios"})"));
  // Must name the boundary that multipart() writes, or the parts in the bodies below are not
  // found.
  const std::string form_type = "Content-Type: multipart/form-data; boundary=" + kBoundary;
  write(http / "android-push",
        request("POST", app + "/android-push", {bearer, form_type},
                multipart({{"projectId", "example-project", ""},
                           {"credentialFile", R"({"type":"service_account","project_id":"p"})", "credential.json"}})));
  write(http / "ios-push", request("POST", app + "/ios-push", {bearer, form_type},
                                   multipart({{"bundleId", "com.example.ios", ""},
                                              {"p12Password", "secret", ""},
                                              {"production", "true", ""},
                                              {"p12File", "\x30\x82\x01\x00", "cert.p12"}})));
  write(http / "combined",
        request("POST", app, {bearer, form_type},
                multipart({{"config", R"({"androidPackageName":"com.example","iosPackageName":"com.example.ios",)"
                                      R"("androidProjectId":"p","iosBundleId":"b","iosP12Password":"s","iosProduction":true})",
                            ""},
                           {"androidCredentialFile", R"({"type":"service_account"})", "credential.json"},
                           {"iosP12File", "p12", "cert.p12"}})));
  // Written by hand because request() would add a Content-Length to a POST, and this one announces
  // its body with Transfer-Encoding instead.
  write(http / "chunked", "POST " + app + "/android-integrity HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer +
                              "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "b\r\n{\"packageNa\r\n10\r\nme\":\"com.example\"\r\n1\r\n}\r\n0\r\n\r\n");
  // The token travels in the query because a browser's WebSocket interface cannot set an
  // Authorization header.
  write(http / "websocket",
        request("GET", "/v1/ws?token=@TOKEN@", {"Upgrade: websocket", "Connection: Upgrade",
                                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                                "Sec-WebSocket-Version: 13"}));
  // The login route and its event stream, and the record routes behind the token checks.
  write(http / "auth", request("POST", "/v1/auth", {"Accept: text/event-stream"}));
  write(http / "auth-then-version", request("POST", "/v1/auth", {}) + request("GET", "/v1/config/version", {}));
  const std::string json_type = "Content-Type: application/json";
  write(http / "setup", request("POST", "/v1/setup", {bearer, json_type},
                                R"({"orgName":"Example","appName":"mobile","authorEmail":"admin@example.com"})"));
  write(http / "setup-status", request("GET", "/v1/setup/0b3ad9b2-6f6c-4d43-9bc1-2cfb19b4d0a5/status", {bearer}));
  write(http / "org", request("GET", "/v1/org", {bearer}) + request("GET", "/v1/org/production-exists", {bearer}));
  write(http / "org-create", request("POST", "/v1/org", {bearer, json_type}, R"({"name":"Other","image":""})"));
  write(http / "apps", request("GET", "/v1/apps", {bearer}) + request("GET", "/v1/apps/@APP@", {bearer}));
  write(http / "app-create", request("POST", "/v1/apps", {bearer, json_type},
                                     R"({"name":"second","environment":"sandbox","logo":""})"));
  // Three requests on one connection, with the list asked for after the creation. The deletion
  // names a fixed id, since a seed cannot know the one a new user is given.
  write(http / "users", request("POST", "/v1/users", {bearer, json_type}, R"({"email":"dev@example.com"})") +
                            request("GET", "/v1/users", {bearer}) +
                            request("DELETE", "/v1/users/0b3ad9b2-6f6c-4d43-9bc1-2cfb19b4d0a5", {bearer}));
  const std::string sdks = "/v1/apps/@APP@/sdks";
  // In the raw string, \n stays a backslash and an n, which JSON decodes to a line feed inside the
  // code.
  write(http / "sdks", request("POST", sdks, {bearer, json_type}, R"({"name":"phone","code":"PAIRING CODE\nabc"})") +
                           request("GET", sdks, {bearer}));
  write(http / "sdk", request("GET", sdks + "/0b3ad9b2-6f6c-4d43-9bc1-2cfb19b4d0a5", {bearer}) +
                          request("PUT", sdks + "/0b3ad9b2-6f6c-4d43-9bc1-2cfb19b4d0a5", {bearer, json_type},
                                  R"({"name":"renamed"})") +
                          request("DELETE", sdks + "/0b3ad9b2-6f6c-4d43-9bc1-2cfb19b4d0a5", {bearer}));
  // The second request's range is open-ended: from the sixth byte to the end of the file.
  write(http / "keep-alive", request("GET", "/v1/org/exists", {}) + request("GET", "/static/js/main.js", {"Range: bytes=5-"}));
  return 0;
}
