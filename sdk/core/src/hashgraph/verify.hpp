#pragma once

// The limits every reader of an identity operation verifies its buffers with, in one place
// so that the document, the operation decoder and credential checking agree on them.
// Include only where FlatBuffers is at hand.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>

namespace vumo::core::hashgraph {

inline constexpr flatbuffers::uoffset_t kVerifierMaxDepth = 64;
inline constexpr flatbuffers::uoffset_t kVerifierMaxTables = 1'000'000;
// FlatBuffers takes no size limit of its own here and can only address buffers shorter than
// 2^31 - 1 bytes; anything from there on is refused before the verifier sees it.
inline constexpr std::size_t kVerifierMaxSize = FLATBUFFERS_MAX_BUFFER_SIZE - 1;

// The root table of `bytes` when they verify as a finished buffer of `Root` within the
// limits above, alignment checked; null otherwise.
template <class Root>
const Root* verified_root(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof(flatbuffers::uoffset_t) || bytes.size() > kVerifierMaxSize) return nullptr;
  flatbuffers::Verifier::Options options;
  options.max_depth = kVerifierMaxDepth;
  options.max_tables = kVerifierMaxTables;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), options);
  if (!verifier.VerifyBuffer<Root>(nullptr)) return nullptr;
  return flatbuffers::GetRoot<Root>(bytes.data());
}

}  // namespace vumo::core::hashgraph
