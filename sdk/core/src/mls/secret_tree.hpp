#pragma once

// The secret tree and its per-sender hash ratchets (RFC 9420 §9). Every consumed secret is
// erased as soon as what it derives exists, and the whole state serialises so that the
// erasure survives a restart (forward secrecy, §9.2).

#include <cstdint>
#include <optional>

#include "mls/codec.hpp"

namespace vumo::core::mls {

struct RatchetLimits {
  // Keys of skipped generations kept for late messages.
  std::uint32_t out_of_order_tolerance = 5;
  // How far ahead of the next expected generation a message may be.
  std::uint32_t maximum_forward_distance = 1000;
  template <class S>
  void fields(S& s) {
    s(out_of_order_tolerance);
    s(maximum_forward_distance);
  }
  bool operator==(const RatchetLimits&) const = default;
};

struct KeyAndNonce {
  std::uint32_t generation = 0;
  Bytes key;
  Bytes nonce;
  template <class S>
  void fields(S& s) {
    s(generation);
    s(key);
    s(nonce);
  }
};

enum class RatchetType : std::uint8_t { handshake = 0, application = 1 };

class SenderRatchet {
 public:
  SenderRatchet() = default;
  explicit SenderRatchet(Bytes secret) : secret_(std::move(secret)) {}

  // The next generation, for sending.
  KeyAndNonce next();
  // The given generation, for receiving; consumes it.
  KeyAndNonce take(std::uint32_t generation, const RatchetLimits& limits);
  std::uint32_t next_generation() const { return next_generation_; }

  template <class S>
  void fields(S& s) {
    s(secret_);
    s(next_generation_);
    s(skipped_);
  }

 private:
  KeyAndNonce derive_current();

  Bytes secret_;
  std::uint32_t next_generation_ = 0;
  std::vector<KeyAndNonce> skipped_;  // oldest first
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(Bytes encryption_secret, std::uint32_t leaf_count);

  KeyAndNonce next(std::uint32_t leaf, RatchetType type);
  KeyAndNonce take(std::uint32_t leaf, RatchetType type, std::uint32_t generation, const RatchetLimits& limits);
  std::uint32_t leaf_count() const { return leaf_count_; }
  SenderRatchet& ratchet(std::uint32_t leaf, RatchetType type);

  template <class S>
  void fields(S& s) {
    s(leaf_count_);
    s(secrets_);
    s(ratchets_);
  }

 private:
  struct NodeSecret {
    std::uint32_t node = 0;
    Bytes secret;
    template <class S>
    void fields(S& s) {
      s(node);
      s(secret);
    }
  };
  struct LeafRatchets {
    std::uint32_t leaf = 0;
    SenderRatchet handshake;
    SenderRatchet application;
    template <class S>
    void fields(S& s) {
      s(leaf);
      s(handshake);
      s(application);
    }
  };

  std::uint32_t leaf_count_ = 0;
  std::vector<NodeSecret> secrets_;     // the not yet consumed frontier of the tree
  std::vector<LeafRatchets> ratchets_;  // leaves whose secret has been split into ratchets
};

}  // namespace vumo::core::mls
