#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/server/http.hpp"
#include "internal/update/update_checker.hpp"

namespace zub::handlers {

// {"version":...,"revision":...,"new_version_info":...|null} and a line feed.
std::string EncodeVersionResponse(const std::string& version, const std::string& revision,
                                  const std::optional<update::NewVersionInfo>& info);

// GET /v1/config/version: the running version and revision, and a newer release when the
// download site offers one.
class VersionHandler {
 public:
  VersionHandler(std::shared_ptr<update::UpdateChecker> checker, std::string version, std::string revision)
      : checker_(std::move(checker)), version_(std::move(version)), revision_(std::move(revision)) {}

  // Always 200: feed failures are logged by the checker and leave "new_version_info" null.
  server::Result GetVersion(server::Request& request, server::ResponseWriter& writer);

 private:
  std::shared_ptr<update::UpdateChecker> checker_;
  std::string version_;
  std::string revision_;
};

}  // namespace zub::handlers
