/*
 * Picks the endpoint URLs from the settings and finds hosts that can't be real. The environment
 * name decides which group of URL settings counts: the local ones for loopback names, the
 * deployment ones for production and unknown names, neither for preview, staging and test-k8s.
 * EndpointsOf combines the chosen overrides with the client's own sets, and PlaceholderHost checks
 * the result through HostOf. No state is kept between calls.
 */
#include "network.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace zub::cmd {

namespace {

// Matching is exact and case-sensitive: "Production" or an empty name is unknown, and so ends up
// with the production sets anyway.
bool knownEnvironment(const std::string& environment) {
  static constexpr std::array<std::string_view, 4> remote{"production", "preview", "staging", "test-k8s"};
  return IsLoopbackEnvironment(environment) || std::ranges::find(remote, environment) != remote.end();
}

bool anyLoopbackSetting(const config::Config& cfg) {
  return !cfg.VumoRPCURL.empty() || !cfg.VumoObjectStoreURL.empty() || !cfg.VumoRelayURL.empty();
}

bool anyDeploymentSetting(const config::Config& cfg) {
  for (const std::string* url : {&cfg.VumoProductionRPCURL, &cfg.VumoProductionObjectStoreURL, &cfg.VumoProductionRelayURL,
                                 &cfg.VumoSandboxRPCURL, &cfg.VumoSandboxObjectStoreURL, &cfg.VumoSandboxRelayURL}) {
    if (!url->empty()) return true;
  }
  return false;
}

// Names that select the production sets: "production" and every name the client does not know.
bool meansProduction(const std::string& environment) {
  return environment == "production" || !knownEnvironment(environment);
}

void setIfGiven(std::string& url, const std::string& setting) {
  if (!setting.empty()) url = setting;
}

// Matches whole labels only: "api.example" lies in "example", but "myexample" and "example.com" do
// not. The strict size test keeps the index of the dot from wrapping below zero.
bool inReservedDomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool IsLoopbackEnvironment(const std::string& environment) {
  return environment == "test" || environment == "develop" || environment == "development";
}

std::optional<::vumo::binding::account::Target> LoopbackEndpoints(const config::Config& cfg) {
  if (!IsLoopbackEnvironment(cfg.VumoEnvironment) || !anyLoopbackSetting(cfg)) return std::nullopt;
  // The client's own fixed local ports fill whatever is left unset.
  ::vumo::binding::account::Target target = vumo::EndpointsFor(cfg.VumoEnvironment).Production;
  if (!cfg.VumoRPCURL.empty()) target.Rpc = cfg.VumoRPCURL;
  if (!cfg.VumoObjectStoreURL.empty()) target.Object = cfg.VumoObjectStoreURL;
  if (!cfg.VumoRelayURL.empty()) target.Message = cfg.VumoRelayURL;
  return target;
}

bool LoopbackSettingsIgnored(const config::Config& cfg) {
  return !IsLoopbackEnvironment(cfg.VumoEnvironment) && anyLoopbackSetting(cfg);
}

std::optional<vumo::Endpoints> DeploymentEndpoints(const config::Config& cfg) {
  if (!meansProduction(cfg.VumoEnvironment) || !anyDeploymentSetting(cfg)) return std::nullopt;
  // Starting from the built-in sets lets a partial configuration work: with only the sandbox RPC
  // URL given, the other five stay as built in, and PlaceholderHost still sees them.
  vumo::Endpoints sets{::vumo::binding::account::TargetProduction, ::vumo::binding::account::TargetSandbox};
  setIfGiven(sets.Production.Rpc, cfg.VumoProductionRPCURL);
  setIfGiven(sets.Production.Object, cfg.VumoProductionObjectStoreURL);
  setIfGiven(sets.Production.Message, cfg.VumoProductionRelayURL);
  setIfGiven(sets.Sandbox.Rpc, cfg.VumoSandboxRPCURL);
  setIfGiven(sets.Sandbox.Object, cfg.VumoSandboxObjectStoreURL);
  setIfGiven(sets.Sandbox.Message, cfg.VumoSandboxRelayURL);
  return sets;
}

bool DeploymentSettingsIgnored(const config::Config& cfg) {
  return !meansProduction(cfg.VumoEnvironment) && anyDeploymentSetting(cfg);
}

vumo::Endpoints EndpointsOf(const std::string& environment,
                            const std::optional<::vumo::binding::account::Target>& loopback,
                            const std::optional<vumo::Endpoints>& deployment) {
  return vumo::EndpointsFor(knownEnvironment(environment) ? environment : "production", loopback, deployment);
}

std::string HostOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  std::string_view authority(url);
  authority.remove_prefix(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The path is cut off first, so an '@' inside it is not taken for the end of the user info.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    // A bracketed IPv6 host contains colons, so it ends at ']': "[::1]:8080" gives "[::1]".
    // Without a closing bracket, npos + 1 wraps to 0 and the host is empty.
    host = authority.substr(0, authority.find(']') + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string lowered(host);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A fully qualified name may end in a dot; left there, "api.example." would not match a reserved
  // domain.
  if (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
  return lowered;
}

std::optional<std::string> PlaceholderHost(const vumo::Endpoints& endpoints) {
  for (const auto* target : {&endpoints.Production, &endpoints.Sandbox}) {
    for (const std::string* url : {&target->Rpc, &target->Object, &target->Message}) {
      const std::string host = HostOf(*url);
      if (inReservedDomain(host, "example") || inReservedDomain(host, "invalid")) return host;
    }
  }
  return std::nullopt;
}

}  // namespace zub::cmd
