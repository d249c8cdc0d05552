#include "network.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace zub::cmd {

namespace {

bool knownEnvironment(const std::string& environment) {
  static constexpr std::array<std::string_view, 4> remote{"production", "preview", "staging", "test-k8s"};
  return IsLoopbackEnvironment(environment) || std::ranges::find(remote, environment) != remote.end();
}

bool anyLoopbackSetting(const config::Config& cfg) {
  return !cfg.VumoRPCURL.empty() || !cfg.VumoObjectStoreURL.empty() || !cfg.VumoRelayURL.empty();
}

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

vumo::Endpoints EndpointsOf(const std::string& environment,
                            const std::optional<::vumo::binding::account::Target>& loopback) {
  return vumo::EndpointsFor(knownEnvironment(environment) ? environment : "production", loopback);
}

std::string HostOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  std::string_view authority(url);
  authority.remove_prefix(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    host = authority.substr(0, authority.find(']') + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string lowered(host);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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
