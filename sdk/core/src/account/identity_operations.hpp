#pragma once

// Identity resolve with the operation cache, identity execute and credential graph validity:
// the bodies that run on the account's runtime, and the cache rule and refresh they share.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "account/operation.hpp"
#include "account/parts.hpp"
#include "credential/graph.hpp"
#include "credential/presentation.hpp"
#include "credential/registry.hpp"
#include "hashgraph/hashgraph.hpp"
#include "time/ntp.hpp"

namespace vumo::core::account::operation {

using Bytes = std::vector<std::uint8_t>;

// Stored operations of an identity synced less than 300 whole seconds before `now` are
// current; an identity never synced (no row) never is.
bool cached_operations_current(std::optional<std::int64_t> synced_at, time::ntp::NetworkTime now);

// What a refresh brought: the document of the stored and received operations, and the
// received ones in order.
struct Refreshed {
  hashgraph::Hashgraph document;
  std::vector<Bytes> received;
};

// Fetches the operations that follow the `stored` ones, executes them with validation on top
// of those, and stores them at the following sequences with `synced_at` = `synced_time`, all
// or nothing. `step` names the operation in its log lines.
boost::asio::awaitable<Result<Refreshed>> refresh_operations(AccountParts parts, Bytes address,
                                                             const std::vector<Bytes>& stored,
                                                             std::int64_t synced_time, std::string_view step);

boost::asio::awaitable<void> identity_resolve(AccountParts parts, Bytes address, std::vector<Bytes> stored,
                                              time::ntp::NetworkTime resolve_time,
                                              Completion<std::vector<Bytes>> completion);

boost::asio::awaitable<void> identity_execute(AccountParts parts, std::vector<Bytes> stored, Bytes address,
                                              Bytes operation, std::uint32_t sequence, std::int64_t time,
                                              Completion<void> completion);

boost::asio::awaitable<void> credential_graph_valid_for(AccountParts parts,
                                                        std::vector<credential::VerifiablePresentation> presentations,
                                                        credential::Address subject,
                                                        credential::TrustedIssuerRegistry registry,
                                                        credential::RevokedCredentials revoked,
                                                        Completion<std::vector<credential::VerifiableCredential>> completion);

}  // namespace vumo::core::account::operation
