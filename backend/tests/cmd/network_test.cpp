// The console's choice of network endpoints before it creates its network client.
#include "network.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Target = ::vumo::binding::account::Target;
using zub::cmd::EndpointsOf;
using zub::cmd::HostOf;
using zub::cmd::LoopbackEndpoints;
using zub::cmd::LoopbackSettingsIgnored;
using zub::cmd::PlaceholderHost;

// What a loopback environment gets where no local URL is set. Fields stand in the order Rpc,
// Object, Message, and the tests compare them as exact text, trailing slash included.
const Target kFixed{"http://127.0.0.1:8080/", "http://127.0.0.1:8090/", "ws://127.0.0.1:9000/"};

// Sets these four fields and leaves the rest of the config at its defaults. An empty URL counts as
// not set. The three URLs share one type, so a swapped pair would still compile.
zub::config::Config settings(const std::string& environment, const std::string& rpc, const std::string& object,
                             const std::string& relay) {
  zub::config::Config cfg;
  cfg.VumoEnvironment = environment;
  cfg.VumoRPCURL = rpc;
  cfg.VumoObjectStoreURL = object;
  cfg.VumoRelayURL = relay;
  return cfg;
}

// Takes optionals so that a plain Target converts and one helper serves both kinds of result. Two
// empty values are equal; an empty one never equals a set one.
bool same(const std::optional<Target>& a, const std::optional<Target>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Past the check above, an empty `a` means `b` is empty too, so neither is dereferenced without
  // a value.
  return !a || (a->Rpc == b->Rpc && a->Object == b->Object && a->Message == b->Message);
}

TEST(NetworkSettingsTest, LocalEndpointsApplyToTheLoopbackEnvironmentsOnly) {
  const std::string rpc = "http://127.0.0.1:1/", object = "http://127.0.0.1:2/", relay = "ws://127.0.0.1:3/";
  // `endpoints` is the override expected, nullopt for none; `ignored` is whether set URLs are
  // expected to be reported as having no effect.
  struct Case {
    const char* name;
    zub::config::Config cfg;
    std::optional<Target> endpoints;
    bool ignored;
  };
  // With nothing set the answer is no override, not the fixed ports. One URL is enough for a full
  // set: the relay alone on port 3 keeps 8080 and 8090 for the others. One URL is also enough to
  // be reported as ignored in production.
  const Case cases[] = {
      {"nothing set", settings("development", "", "", ""), std::nullopt, false},
      {"all set", settings("test", rpc, object, relay), Target{rpc, object, relay}, false},
      {"relay only: fixed ports for the rest", settings("develop", "", "", relay), Target{kFixed.Rpc, kFixed.Object, relay},
       false},
      {"production ignores them", settings("production", rpc, "", ""), std::nullopt, true},
      {"names match exactly", settings("Development", "", object, ""), std::nullopt, true},
      {"production without settings", settings("production", "", "", ""), std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(same(LoopbackEndpoints(c.cfg), c.endpoints)) << c.name;
    EXPECT_EQ(LoopbackSettingsIgnored(c.cfg), c.ignored) << c.name;
  }
}

TEST(NetworkSettingsTest, EndpointSetsAreTheClientsOwn) {
  // Without an override a loopback name yields the fixed ports, the same set for both networks.
  const auto local = EndpointsOf("development", std::nullopt);
  EXPECT_TRUE(same(local.Production, kFixed));
  EXPECT_TRUE(same(local.Sandbox, kFixed));
  const Target given{"http://127.0.0.1:1/", "http://127.0.0.1:2/", "ws://127.0.0.1:3/"};
  EXPECT_TRUE(same(EndpointsOf("test", given).Sandbox, given));
  // An unknown name gets the production sets, as the client gives them.
  const auto unknown = EndpointsOf("Production", std::nullopt);
  EXPECT_TRUE(same(unknown.Production, ::vumo::binding::account::TargetProduction));
  EXPECT_TRUE(same(unknown.Sandbox, ::vumo::binding::account::TargetSandbox));
}

TEST(NetworkSettingsTest, DeploymentEndpointsReplaceTheBuiltInSetsOfProductionOnly) {
  const Target& production = ::vumo::binding::account::TargetProduction;
  const Target& sandbox = ::vumo::binding::account::TargetSandbox;
  // One config is changed step by step, so order matters: the first two checks need it before any
  // deployment URL is set, and the URLs set after them stay for both loops.
  zub::config::Config cfg;
  cfg.VumoEnvironment = "production";
  EXPECT_FALSE(zub::cmd::DeploymentEndpoints(cfg).has_value());
  EXPECT_FALSE(zub::cmd::DeploymentSettingsIgnored(cfg));

  // One URL for each network, in different fields, shows that the fallback works field by field:
  // production replaces only Rpc, sandbox only Message.
  cfg.VumoProductionRPCURL = "https://rpc.net.test/";
  cfg.VumoSandboxRelayURL = "wss://relay.sandbox.net.test/";
  for (const char* environment : {"production", "Production"}) {
    cfg.VumoEnvironment = environment;
    const auto sets = zub::cmd::DeploymentEndpoints(cfg);
    ASSERT_TRUE(sets.has_value()) << environment;
    // What is not set keeps the value the console was built with.
    EXPECT_TRUE(same(sets->Production, Target{"https://rpc.net.test/", production.Object, production.Message}));
    EXPECT_TRUE(same(sets->Sandbox, Target{sandbox.Rpc, sandbox.Object, "wss://relay.sandbox.net.test/"}));
    const auto chosen = EndpointsOf(environment, std::nullopt, sets);
    EXPECT_TRUE(same(chosen.Production, sets->Production)) << environment;
    EXPECT_TRUE(same(chosen.Sandbox, sets->Sandbox)) << environment;
    EXPECT_FALSE(zub::cmd::DeploymentSettingsIgnored(cfg));
  }
  // Neither a loopback name nor an unknown one such as "staging" takes the deployment URLs still
  // held in `cfg`; both report them as ignored.
  for (const char* environment : {"development", "staging"}) {
    cfg.VumoEnvironment = environment;
    EXPECT_FALSE(zub::cmd::DeploymentEndpoints(cfg).has_value()) << environment;
    EXPECT_TRUE(zub::cmd::DeploymentSettingsIgnored(cfg)) << environment;
  }
}

TEST(NetworkSettingsTest, HostOfUrls) {
  // The second case drops the user info, port, path and query, lowers the case and removes the
  // final dot, giving "relay.example". An IPv6 host keeps its brackets, and text that is no URL
  // gives an empty host.
  const std::pair<const char*, const char*> cases[] = {
      {"https://rpc.vumo.example/", "rpc.vumo.example"},
      {"wss://user:pw@Relay.Example.:443/path?x=1", "relay.example"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"ws://[::1]:9000/", "[::1]"},
      {"not a url", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(HostOf(url), host) << url;
}

TEST(NetworkSettingsTest, PlaceholderHostsAreFoundInEitherSet) {
  // Fills the fields not under test: loopback hosts are no placeholders, so only a replaced field
  // can be the one found.
  const Target local{"http://127.0.0.1:1/", "http://127.0.0.1:2/", "ws://127.0.0.1:3/"};
  struct Case {
    Target production, sandbox;
    std::optional<std::string> placeholder;
  };
  // A host matches when its last label is reserved, or when it is that label alone, and is
  // reported in lower case: "EXAMPLE" gives "example". The hits sit in different fields and
  // networks, so a search that skipped one of those would fail here.
  const Case cases[] = {
      {local, local, std::nullopt},
      {local, {"https://rpc.sandbox.vumo.example/", local.Object, local.Message}, "rpc.sandbox.vumo.example"},
      {{local.Rpc, local.Object, "wss://relay.invalid/"}, local, "relay.invalid"},
      {{"https://EXAMPLE/", local.Object, local.Message}, local, "example"},
      // Real domains that merely contain the reserved words.
      {{"https://example.com/", "https://notexample/", "wss://invalid.net/"}, local, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceholderHost({c.production, c.sandbox}), c.placeholder) << c.production.Rpc << " " << c.sandbox.Rpc;
  }
}

}  // namespace
