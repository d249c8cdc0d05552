#pragma once

// The record that collects the changes of a new identity operation and writes them into an
// unsigned `Operation`. Nothing is checked when a change is added: duplicates, contradictions
// and missing roles are found when a document applies the operation.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "error/sdk_error.hpp"
#include "hashgraph/hashgraph.hpp"
#include "hashgraph/operation.hpp"

namespace vumo::core::hashgraph {

struct ReferencedGrant {
  Bytes controller;
  std::uint64_t roles = 0;
  std::uint16_t method = kMethodIxom;
  Bytes key;
  friend bool operator==(const ReferencedGrant&, const ReferencedGrant&) = default;
};

struct OperationBuilder {
  // Empty: no time, no sequence, no previous hash, a zeroed signing buffer and no changes.
  OperationBuilder() = default;

  // Prefilled for `document`'s next operation: the sequence and previous hash it must carry,
  // its address when it has one, and `timestamp` (Unix seconds).
  static OperationBuilder for_next_operation(const Hashgraph& document, std::int64_t timestamp);

  // The address of the document the operation applies to; only a 33-byte key can be one, and
  // any other length leaves the builder unchanged.
  void document_address(ByteView address);
  // Only a 32-byte hash is taken; any other length leaves the builder unchanged.
  void previous_hash(ByteView hash);

  // Writes one action per change (recoveries, deactivations, revocations, modifications,
  // referenced grants, embedded grants; each list in the order added) into the operation
  // bytes and returns the unsigned operation with its hash in the signing buffer.
  // HashgraphOperationMissing without a time or a sequence. The builder is left unchanged,
  // so it can be changed and finished again.
  Result<Operation> finish() const;

  std::optional<std::int64_t> timestamp;
  std::optional<std::uint32_t> sequence;
  std::optional<std::array<std::uint8_t, 32>> previous;
  SigningBuffer signing_buffer{};
  std::vector<std::pair<Bytes, std::int64_t>> revocations;  // key, time
  std::vector<std::int64_t> recoveries;
  std::vector<std::int64_t> deactivations;
  std::vector<std::pair<std::uint64_t, Bytes>> modifications;    // roles, key
  std::vector<std::pair<std::uint64_t, Bytes>> embedded_grants;  // roles, key
  std::vector<ReferencedGrant> referenced_grants;
  std::vector<Bytes> signers;  // keys that must sign, in the order added
};

}  // namespace vumo::core::hashgraph
