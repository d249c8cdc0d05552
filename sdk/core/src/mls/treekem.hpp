#pragma once

// TreeKEM (RFC 9420 §7.4–7.6): making an UpdatePath from the own leaf and taking one in from
// another member, with the private keys a member holds for its own direct path.

#include <optional>
#include <vector>

#include "mls/ratchet_tree.hpp"

namespace vumo::core::mls {

// HPKE private keys of the nodes this member knows: its leaf and parents on its direct path.
struct TreePrivateKeys {
  struct Entry {
    std::uint32_t node = 0;
    Bytes private_key;
    template <class S>
    void fields(S& s) {
      s(node);
      s(private_key);
    }
  };
  std::vector<Entry> entries;

  const Bytes* find(std::uint32_t node) const;
  void set(std::uint32_t node, Bytes private_key);
  void erase(std::uint32_t node);
  template <class S>
  void fields(S& s) {
    s(entries);
  }
};

struct PathSecretOfNode {
  std::uint32_t node = 0;
  Bytes path_secret;
};

struct GeneratedPath {
  UpdatePath update_path;
  Bytes commit_secret;
  std::vector<PathSecretOfNode> path_secrets;  // along the filtered direct path, bottom up
  GroupContext provisional_context;            // with the tree hash after the update
};

namespace treekem {

// Installs a fresh path for `leaf_index` into `tree` and encrypts its secrets to everyone but
// `excluded` (members added by the same commit). `leaf_template` supplies the fields of the
// new leaf node that stay (credential, capabilities, extensions); `context` is the
// provisional group context without its tree hash. Private keys of the new path land in
// `keys`.
GeneratedPath generate(RatchetTree& tree, std::uint32_t leaf_index, const LeafNode& leaf_template,
                       ByteView signature_private_key, GroupContext context,
                       const std::vector<std::uint32_t>& excluded, TreePrivateKeys& keys);

// Merges another member's UpdatePath into `tree` (validating its leaf and parent hashes),
// decrypts the path secret meant for `own_leaf` and returns the commit secret. `context` is
// the provisional group context without its tree hash; it is returned completed through
// `provisional_context`.
Bytes apply(RatchetTree& tree, std::uint32_t sender_leaf, const UpdatePath& path, GroupContext context,
            const std::vector<std::uint32_t>& excluded, std::uint32_t own_leaf, TreePrivateKeys& keys,
            GroupContext* provisional_context = nullptr, Bytes* decrypted_path_secret = nullptr);

// Derives keys upward from a path secret learned for `node` (a welcome's, or the vectors'),
// checking each derived public key against the tree. Returns the commit secret.
Bytes absorb_path_secret(const RatchetTree& tree, std::uint32_t from_leaf_of_committer, std::uint32_t node,
                         Bytes path_secret, TreePrivateKeys& keys);

hpke::KeyPair node_key_pair(ByteView path_secret);

}  // namespace treekem
}  // namespace vumo::core::mls
