// The network's endpoints, deployment values that the build supplies, alone in this file: a
// build that must reach another network compiles it again with its own values and links that
// copy instead, leaving the rest of the binding as it is.
#include "account/account.hpp"

#if !defined(VUMO_PRODUCTION_RPC_URL) || !defined(VUMO_PRODUCTION_OBJECT_STORE_URL) || \
    !defined(VUMO_PRODUCTION_RELAY_URL) || !defined(VUMO_SANDBOX_RPC_URL) ||             \
    !defined(VUMO_SANDBOX_OBJECT_STORE_URL) || !defined(VUMO_SANDBOX_RELAY_URL)
#error "the network endpoints come from the build (VUMO_PRODUCTION_RPC_URL, VUMO_SANDBOX_RPC_URL, ...)"
#endif

namespace vumo::binding::account {

namespace {

constexpr const char* defaultRpcSandbox = VUMO_SANDBOX_RPC_URL;
constexpr const char* defaultObjectSandbox = VUMO_SANDBOX_OBJECT_STORE_URL;
constexpr const char* defaultMessageSandbox = VUMO_SANDBOX_RELAY_URL;
constexpr const char* defaultRpcProduction = VUMO_PRODUCTION_RPC_URL;
constexpr const char* defaultObjectProduction = VUMO_PRODUCTION_OBJECT_STORE_URL;
constexpr const char* defaultMessageProduction = VUMO_PRODUCTION_RELAY_URL;

}  // namespace

const Target TargetSandbox{defaultRpcSandbox, defaultObjectSandbox, defaultMessageSandbox};
const Target TargetProduction{defaultRpcProduction, defaultObjectProduction, defaultMessageProduction};

}  // namespace vumo::binding::account
