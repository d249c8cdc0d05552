#pragma once

// An identity document: the chain of signed operations applied to it and, built from them,
// one key node per granted key with its role history.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "error/sdk_error.hpp"
#include "hashgraph/node.hpp"
#include "hashgraph/operation.hpp"

namespace vumo::core::hashgraph {

namespace wire {
struct Operation;
struct SignedOperation;
}  // namespace wire

// The signers of one operation, each once, in the order of its signatures.
using SignerSet = std::vector<Bytes>;

class Hashgraph {
 public:
  Hashgraph();
  // Key nodes are shared objects: a copy would change the original's keys when executed,
  // so a document only moves.
  Hashgraph(Hashgraph&&) noexcept = default;
  Hashgraph& operator=(Hashgraph&&) noexcept = default;
  Hashgraph(const Hashgraph&) = delete;
  Hashgraph& operator=(const Hashgraph&) = delete;

  // Rebuilds a document from stored operations (oldest first) without validation.
  static Result<Hashgraph> from_operations(const std::vector<Bytes>& operations);

  // Applies one encoded SignedOperation; with `validate`, checks chain, signatures, signer
  // authority and action rules first. On failure the operation is not recorded and the
  // caller discards the document.
  Result<void> execute(ByteView signed_operation, bool validate);

  bool has_roles_at(ByteView key, std::uint64_t roles, std::int64_t time) const;
  // The key holds some role at `time`: granted at or before it and not revoked by then.
  bool valid_at(ByteView key, std::int64_t time) const;
  std::vector<Description> descriptions_at(std::int64_t time) const;

  // What the next operation needs: the document address, the sequence it must carry and the
  // `previous` hash it must name.
  const std::optional<Bytes>& identifier() const { return identifier_; }
  const std::vector<Bytes>& operations() const { return operations_; }
  std::optional<std::array<std::uint8_t, 32>> last_operation_hash() const;
  bool deactivated() const { return deactivated_; }
  std::shared_ptr<const Node> root() const { return root_; }
  std::shared_ptr<const Node> node(ByteView key) const;
  // Calls `visit` with every key node of the document, revoked ones included, in no defined
  // order. Each node guards its own fields; the document must not change meanwhile.
  template <class Visit>
  void for_each_node(Visit&& visit) const {
    for (const auto& entry : nodes_) visit(static_cast<const Node&>(*entry.second));
  }

 private:
  Result<void> verify_signatures(const wire::SignedOperation& signed_op, const wire::Operation& op,
                                 SignerSet& signers, bool validate);
  Result<void> validate_actions(const wire::Operation& op, const SignerSet& signers) const;
  Result<void> apply_actions(const wire::Operation& op, const SignerSet& signers);

  std::vector<Bytes> operations_;
  SigningBuffer signing_buffer_{};
  std::optional<Bytes> identifier_;
  std::map<Bytes, std::shared_ptr<Node>> nodes_;
  std::map<std::array<std::uint8_t, 32>, std::size_t> hashes_;
  std::shared_ptr<Node> root_;
  bool deactivated_ = false;
  // `timestamp` of the last applied operation, which the next one must exceed.
  std::int64_t last_timestamp_ = 0;
};

}  // namespace vumo::core::hashgraph
