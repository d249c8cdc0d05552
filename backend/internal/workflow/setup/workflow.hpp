#pragma once

// Bringing an organisation and its applications into existence on the Vumo network with the
// approval of the administrator who asked for it: one run per setup record, advanced by the
// start request and by the administrator's signed answer.

#include <expected>
#include <memory>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/notifications/service.hpp"
#include "internal/services/workflows.hpp"
#include "internal/vumo/client.hpp"

namespace zub::setup {

template <class T>
using Result = std::expected<T, errors::Error>;

struct Dependencies {
  std::shared_ptr<repositories::SetupRepository> SetupRepo;
  std::shared_ptr<repositories::OrganisationRepository> OrgRepo;
  std::shared_ptr<repositories::AppRepository> AppRepo;
  std::shared_ptr<repositories::UserRepository> UserRepo;
  std::shared_ptr<vumo::Client> VumoClient;
  std::shared_ptr<notifications::Service> NotificationSvc;
};

class Workflow final : public services::WorkflowInterface, public vumo::WorkflowManager {
 public:
  explicit Workflow(Dependencies deps);
  ~Workflow() override;

  Result<void> Start(const auth::Context& context, const models::Setup& setup) override;
  Result<void> CreateSandboxApp(const auth::Context& context, const std::string& developerAddress,
                                models::App& app) override;
  Result<void> Continue(const auth::Context& context, const std::string& sender,
                        const vumo::EntityResponse& response) override;
  void SetVumoClient(std::shared_ptr<vumo::Client> client) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zub::setup
