#include "internal/workflow/setup/workflow.hpp"

namespace zub::setup {

struct Workflow::State {
  Dependencies deps;
};

Workflow::Workflow(Dependencies deps) : state_(std::make_shared<State>(State{std::move(deps)})) {}
Workflow::~Workflow() = default;

Result<void> Workflow::Start(const auth::Context&, const models::Setup&) {
  return std::unexpected(services::ErrNetworkUnavailable());
}
Result<void> Workflow::CreateSandboxApp(const auth::Context&, const std::string&, models::App&) {
  return std::unexpected(services::ErrNetworkUnavailable());
}
Result<void> Workflow::Continue(const auth::Context&, const std::string&, const vumo::EntityResponse&) {
  return std::unexpected(services::ErrNetworkUnavailable());
}
void Workflow::SetVumoClient(std::shared_ptr<vumo::Client> client) { state_->deps.VumoClient = std::move(client); }

}  // namespace zub::setup
