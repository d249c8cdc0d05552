#pragma once

// The signed identity operation that the seeds' signing responses carry for the setup run the
// console's message target keeps open, and its hash, which that run records as the operation
// it asked to be signed. Built with the SDK's own encoding, so only files that see the SDK's
// internal headers include this one.

#include <array>
#include <cstdint>
#include <vector>

#include "console_peers.hpp"
#include "operation_builder.hpp"

namespace console_fuzz {

struct GrantOperation {
  std::vector<std::uint8_t> document;  // the identity the operation belongs to
  std::vector<std::uint8_t> signed_operation;
  std::array<std::uint8_t, 32> hash;
};

// An identity of peer 0 granting an invocation key, signed by peer 0: the same bytes in every
// process (Ed25519 signatures are deterministic).
inline GrantOperation grant_operation() {
  namespace hg = vumo::core::hashgraph;
  const auto signer = vumo::core::keypair::SigningKeyPair::from_seed(peer_seed(0));
  std::array<std::uint8_t, 32> invocation_seed{};
  invocation_seed.fill(0x44);
  const auto invocation = vumo::core::keypair::SigningKeyPair::from_seed(invocation_seed);
  hg::testing::OperationFields fields;
  fields.timestamp = 1750000000;
  fields.actions = {hg::testing::grant_embedded(invocation.public_key, hg::kRoleInvocation)};
  const auto bytes = hg::testing::build_operation(fields);
  GrantOperation made;
  made.document = signer.public_key;
  made.signed_operation = hg::testing::sign_operation(signer.public_key, bytes, {&signer});
  made.hash = vumo::core::crypto::sha3_256(bytes);
  return made;
}

}  // namespace console_fuzz
