#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hashgraph/operation.hpp"

namespace vumo::core::hashgraph {

// One entry of a key's role history: `roles` in effect from `from` on. Never changes once made.
struct RoleEntry {
  std::uint64_t roles = 0;
  std::int64_t from = 0;
};

// One granted key of a document. Every field is guarded by `mutex_`; links run from parent
// to child only (a child refers to its parents weakly, so nodes are freed with the document).
class Node {
 public:
  struct Init {
    std::uint64_t roles = 0;
    std::optional<Bytes> controller;
    Bytes key;
    std::int64_t created = 0;
    std::uint32_t sequence = 0;
    std::uint16_t method = 2;
    bool embedded = false;
  };
  explicit Node(Init init);
  // Frees the nodes below this one without recursing once per level: a document of many
  // operations is a chain as deep as its history, and a recursive release of it would overflow
  // the stack.
  ~Node();

  // Latest roles hold every bit of `mask`; false for an empty history.
  bool has_roles(std::uint64_t mask) const;
  // The last-added entry whose `from` is at or before `time` decides.
  bool has_roles_at(std::uint64_t mask, std::int64_t time) const;
  // The roles of the entry in effect at `time` (the last-added one from at or before it); no
  // value when the key had no entry yet.
  std::optional<std::uint64_t> roles_at(std::int64_t time) const;
  std::int64_t created() const;
  std::int64_t revoked() const;
  // The sequence of the operation that granted the key.
  std::uint32_t sequence() const;
  std::shared_ptr<const Bytes> key() const;
  // The controller named by the description the key was granted with.
  std::optional<Bytes> controller() const;
  std::vector<RoleEntry> role_history() const;

  void add_parent(const std::shared_ptr<Node>& parent);
  void add_child(const std::shared_ptr<Node>& child);
  void add_role_entry(std::uint64_t roles, std::int64_t from);
  // Sets `revoked` to `time` and appends an empty role entry from `time`.
  void revoke_at(std::int64_t time);

  // Every node below this one, depth first, each listed once even when reached through
  // several parents.
  std::vector<std::shared_ptr<Node>> descendants() const;

  // A copy of the public view, taken under the lock.
  Description description() const;
  std::vector<std::shared_ptr<Node>> parents() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const RoleEntry>> roles_;
  std::vector<std::weak_ptr<Node>> parents_;
  std::vector<std::shared_ptr<Node>> children_;
  std::optional<Bytes> controller_;
  std::shared_ptr<const Bytes> key_;
  std::int64_t created_;
  std::int64_t revoked_ = 0;
  std::uint32_t sequence_;
  std::uint16_t method_;
  bool embedded_;
};

}  // namespace vumo::core::hashgraph
