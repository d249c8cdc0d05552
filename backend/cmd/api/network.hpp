#pragma once

// Which network endpoints the console's two accounts are given, decided before the network
// client is created, so that a configuration that can never connect ends start-up at once.

#include <optional>
#include <string>

#include "internal/config/config.hpp"
#include "internal/vumo/client.hpp"

namespace zub::cmd {

// "test", "develop" and "development": both accounts on the local network.
bool IsLoopbackEnvironment(const std::string& environment);

// The local network's endpoints from the settings: none when no URL is set (the fixed local
// ports), otherwise each URL given, with the fixed one for each left empty. Outside the
// loopback environments the settings do not apply and the result is none.
std::optional<::vumo::binding::account::Target> LoopbackEndpoints(const config::Config& cfg);

// True when a URL setting of the local network is given although the environment ignores it.
bool LoopbackSettingsIgnored(const config::Config& cfg);

// This deployment's endpoint sets of the "production" environment: none when no URL is set
// (the sets the console was built with), otherwise each URL given, with the built-in one for
// each left empty. Outside the production environment (and an unknown name, which means
// production) the settings do not apply and the result is none.
std::optional<vumo::Endpoints> DeploymentEndpoints(const config::Config& cfg);

// True when a URL setting of the production environment is given although the environment
// ignores it.
bool DeploymentSettingsIgnored(const config::Config& cfg);

// The endpoint sets the network client will use for `environment`. An unknown name gives the
// production sets, as in the client, but without the client's warning, which it gives itself.
vumo::Endpoints EndpointsOf(const std::string& environment,
                            const std::optional<::vumo::binding::account::Target>& loopback,
                            const std::optional<vumo::Endpoints>& deployment = std::nullopt);

// The host of the first URL of either set that lies in a domain reserved for examples
// ("example", "invalid"): such an endpoint is a placeholder and the account could never
// become ready on it.
std::optional<std::string> PlaceholderHost(const vumo::Endpoints& endpoints);

// The host part of a URL ("scheme://[userinfo@]host[:port]/..."), lower-case; empty when
// the text has no authority.
std::string HostOf(const std::string& url);

}  // namespace zub::cmd
