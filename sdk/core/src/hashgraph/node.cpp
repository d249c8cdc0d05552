/*
 * Keeps the state of one granted key behind a per-node mutex: a role history that grows by
 * appending, and links to other nodes. Questions about a moment scan that history from the
 * last-added entry backwards. The two walks over the graph, releasing nodes and listing
 * descendants, use an explicit list instead of recursion and hold one node's mutex at a time, so
 * no lock order between nodes is needed.
 */
#include "hashgraph/node.hpp"

#include <unordered_set>

namespace vumo::core::hashgraph {

Node::Node(Init init)
    : controller_(std::move(init.controller)),
      key_(std::make_shared<const Bytes>(std::move(init.key))),
      created_(init.created),
      sequence_(init.sequence),
      method_(init.method),
      embedded_(init.embedded) {
  // Lookups by time rest on this first entry: with `created` 100, a query for 99 finds nothing and
  // one for 100 finds these roles.
  roles_.push_back(std::make_shared<const RoleEntry>(RoleEntry{init.roles, init.created}));
}

Node::~Node() {
  std::vector<std::shared_ptr<Node>> pending = std::move(children_);
  while (!pending.empty()) {
    std::shared_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    // Only a node this walk holds the last reference to is dismantled: its children move
    // here, so releasing it frees nothing further. A node held elsewhere keeps its links.
    if (node.use_count() == 1) {
      // The guard's scope ends before `node` is released at the end of the iteration, so the mutex
      // is unlocked by the time it is destroyed.
      std::lock_guard lock(node->mutex_);
      for (auto& child : node->children_) pending.push_back(std::move(child));
      node->children_.clear();
    }
  }
}

bool Node::has_roles(std::uint64_t mask) const {
  std::lock_guard lock(mutex_);
  return !roles_.empty() && (roles_.back()->roles & mask) == mask;
}

bool Node::has_roles_at(std::uint64_t mask, std::int64_t time) const {
  std::lock_guard lock(mutex_);
  // The order of adding decides, not the largest `from`. With roles 3 from 10 and then roles 0
  // from 50, time 49 skips the newer entry and tests 3, while time 50 tests 0.
  for (auto it = roles_.rbegin(); it != roles_.rend(); ++it) {
    if ((*it)->from <= time) return ((*it)->roles & mask) == mask;
  }
  return false;
}

std::optional<std::uint64_t> Node::roles_at(std::int64_t time) const {
  std::lock_guard lock(mutex_);
  for (auto it = roles_.rbegin(); it != roles_.rend(); ++it) {
    if ((*it)->from <= time) return (*it)->roles;
  }
  // Here `time` lies before every entry; a revoked key gives 0 instead.
  return std::nullopt;
}

std::int64_t Node::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::uint32_t Node::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

std::int64_t Node::revoked() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

std::shared_ptr<const Bytes> Node::key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

std::optional<Bytes> Node::controller() const {
  std::lock_guard lock(mutex_);
  return controller_;
}

std::vector<RoleEntry> Node::role_history() const {
  std::lock_guard lock(mutex_);
  std::vector<RoleEntry> out;
  out.reserve(roles_.size());
  for (const auto& entry : roles_) out.push_back(*entry);
  return out;
}

void Node::add_parent(const std::shared_ptr<Node>& parent) {
  std::lock_guard lock(mutex_);
  parents_.push_back(parent);
}

void Node::add_child(const std::shared_ptr<Node>& child) {
  std::lock_guard lock(mutex_);
  children_.push_back(child);
}

void Node::add_role_entry(std::uint64_t roles, std::int64_t from) {
  std::lock_guard lock(mutex_);
  roles_.push_back(std::make_shared<const RoleEntry>(RoleEntry{roles, from}));
}

void Node::revoke_at(std::int64_t time) {
  std::lock_guard lock(mutex_);
  revoked_ = time;
  // Earlier entries stay in place, so queries for moments before the revocation still see the
  // roles held then.
  roles_.push_back(std::make_shared<const RoleEntry>(RoleEntry{0, time}));
}

std::vector<std::shared_ptr<Node>> Node::descendants() const {
  // Iterative and with a visited set: a grant graph with shared children (diamonds) would
  // otherwise be walked once per path, which grows exponentially with its depth.
  std::vector<std::shared_ptr<Node>> out;
  std::unordered_set<const Node*> visited;
  std::vector<std::shared_ptr<Node>> stack;
  auto push_children = [&stack](const Node& node) {
    std::lock_guard lock(node.mutex_);
    // Pushed in reverse so that the first child is popped first: children A and B give A, the
    // nodes below A, then B.
    for (auto it = node.children_.rbegin(); it != node.children_.rend(); ++it) stack.push_back(*it);
  };
  push_children(*this);
  while (!stack.empty()) {
    auto node = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(node.get()).second) continue;
    // Must come before the move below, which leaves `node` null.
    push_children(*node);
    out.push_back(std::move(node));
  }
  return out;
}

Description Node::description() const {
  std::lock_guard lock(mutex_);
  if (embedded_) return EmbeddedDescription{*key_, controller_};
  return ReferenceDescription{method_, *key_, controller_};
}

std::vector<std::shared_ptr<Node>> Node::parents() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Node>> out;
  for (const auto& weak : parents_) {
    // A parent that has already been freed is left out of the result.
    if (auto parent = weak.lock()) out.push_back(std::move(parent));
  }
  return out;
}

}  // namespace vumo::core::hashgraph
