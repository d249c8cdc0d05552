/*
 * Builds the version answer by joining JSON text by hand, with the strings passed through
 * JSONString for quoting. GetVersion asks the update checker, if there is one, on each request and
 * hands the result to EncodeVersionResponse.
 */
#include "internal/api/handlers/version_handler.hpp"

namespace zub::handlers {

using server::JSONString;

std::string EncodeVersionResponse(const std::string& version, const std::string& revision,
                                  const std::optional<update::NewVersionInfo>& info) {
  std::string body = "{\"version\":" + JSONString(version) + ",\"revision\":" + JSONString(revision) +
                     ",\"new_version_info\":";
  if (!info) {
    body += "null";
  } else {
    body += "{\"version\":" + JSONString(info->Version) + ",\"details\":" + JSONString(info->Details) +
            ",\"download_urls\":{";
    bool first = true;
    for (const auto& [platform, url] : info->DownloadURLs) {  // std::map: keys in ascending order
      if (!first) body += ",";
      first = false;
      body += JSONString(platform) + ":" + JSONString(url);
    }
    // Closes download_urls and then new_version_info; the outer object is closed below in both
    // cases.
    body += "}}";
  }
  body += "}\n";
  return body;
}

server::Result VersionHandler::GetVersion(server::Request&, server::ResponseWriter& writer) {
  // Without a checker the answer is the same as with no newer release: null.
  const auto info = checker_ ? checker_->Check() : std::nullopt;
  server::WriteJSON(writer, 200, EncodeVersionResponse(version_, revision_, info));
  return std::nullopt;
}

}  // namespace zub::handlers
