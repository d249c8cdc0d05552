#pragma once

// The pieces of a group's MLS state that live beside the engine's own state: the join
// configuration, where the group stands, the resumption pre-shared keys it keeps and the HPKE
// key pairs of an epoch. Each serialises with the engine's codec, as every stored value does.

#include <cstdint>
#include <vector>

#include "mls/group.hpp"

namespace vumo::core::crypto::e2e {

using Bytes = mls::Bytes;
using ByteView = mls::ByteView;

// Where a group stands between two operations.
enum class MlsGroupState : std::uint8_t {
  operational = 0,
  pending_commit = 1,  // an own commit is staged and not merged yet
  inactive = 2,        // the own member was removed
};

// The settings a group was created or joined with; they govern its later messages.
struct MlsJoinConfig {
  bool outgoing_handshake_encrypted = true;      // commits and proposals go out as PrivateMessage
  bool incoming_handshake_encrypted_only = true;  // and are taken in only as PrivateMessage
  std::uint32_t padding_size = 0;
  std::uint32_t max_past_epochs = 0;
  std::uint32_t number_of_resumption_psks = 0;
  bool use_ratchet_tree_extension = true;
  mls::RatchetLimits sender_ratchet;  // out-of-order tolerance 5, maximum forward distance 1000

  template <class S>
  void fields(S& s) {
    s(outgoing_handshake_encrypted);
    s(incoming_handshake_encrypted_only);
    s(padding_size);
    s(max_past_epochs);
    s(number_of_resumption_psks);
    s(use_ratchet_tree_extension);
    s(sender_ratchet);
  }
  bool operator==(const MlsJoinConfig&) const = default;

  // What the engine needs of it to protect and open messages.
  mls::GroupConfig group_config() const {
    mls::GroupConfig config;
    config.ratchet_limits = sender_ratchet;
    config.padding = padding_size;
    return config;
  }
};

struct ResumptionPsk {
  std::uint64_t epoch = 0;
  Bytes psk;
  template <class S>
  void fields(S& s) {
    s(epoch);
    s(psk);
  }
  bool operator==(const ResumptionPsk&) const = default;
};

// The newest resumption PSKs of a group, at most `max_number_of_psks` of them; with the
// configured maximum of 0 none is kept, so no secret outlives its epoch here.
struct ResumptionPskStore {
  std::uint32_t max_number_of_psks = 0;
  std::vector<ResumptionPsk> psks;  // oldest first

  void add(std::uint64_t epoch, const Bytes& psk) {
    if (max_number_of_psks == 0) return;
    if (psks.size() >= max_number_of_psks) psks.erase(psks.begin());
    psks.push_back({epoch, psk});
  }
  template <class S>
  void fields(S& s) {
    s(max_number_of_psks);
    s(psks);
  }
  bool operator==(const ResumptionPskStore&) const = default;
};

// An HPKE key pair the own member holds: a leaf's or a parent node's.
struct EncryptionKeyPair {
  Bytes public_key;
  Bytes private_key;
  template <class S>
  void fields(S& s) {
    s(public_key);
    s(private_key);
  }
  bool operator==(const EncryptionKeyPair&) const = default;
};

struct QueuedProposal {
  Bytes proposal_ref;
  mls::Proposal proposal;
};

// A whole group as the store keeps it. The engine state carries no private keys: those are
// kept per epoch as epoch key pairs and only a commit would need them.
struct StoredGroup {
  mls::GroupState state;
  MlsJoinConfig join_config;
  MlsGroupState group_state = MlsGroupState::operational;
  ResumptionPskStore resumption_psks;
  std::vector<QueuedProposal> queued_proposals;
  std::vector<mls::LeafNode> own_leaf_nodes;
};

}  // namespace vumo::core::crypto::e2e
