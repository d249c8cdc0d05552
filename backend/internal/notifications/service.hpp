#pragma once

#include <string>

namespace zub::notifications {

// Live-update announcements of status changes. Implementations never block the caller on a
// browser and never fail: callers include network callback threads.
class Service {
 public:
  virtual ~Service() = default;
  virtual void SendApplicationUpdate(const std::string& orgID, const std::string& appID, const std::string& status,
                                     const std::string& name) = 0;
  virtual void SendOrganizationUpdate(const std::string& orgID, const std::string& status, const std::string& name) = 0;
  virtual void SendSDKUpdate(const std::string& appID, const std::string& sdkID, const std::string& status,
                             const std::string& name) = 0;
  virtual void SendSetupUpdate(const std::string& setupID, const std::string& status) = 0;
};

}  // namespace zub::notifications
