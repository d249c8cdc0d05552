#pragma once

// An MLS group as the SDK uses it: create, add a member with a full commit and a welcome,
// join from a welcome, and exchange application messages, with the whole state available as
// bytes (and field by field) so a storage layer can persist it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mls/key_schedule.hpp"
#include "mls/messages.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/secret_tree.hpp"
#include "mls/treekem.hpp"

namespace vumo::core::mls {

// The engine's description of a failure (bad input, failed check). It never contains secrets.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// The capability list the SDK advertises in every leaf node it makes.
Capabilities default_capabilities();

// A key package together with its two private keys, as kept until a welcome consumes it.
struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes init_private_key;
  Bytes encryption_private_key;
  template <class S>
  void fields(S& s) {
    s(key_package);
    s(init_private_key);
    s(encryption_private_key);
  }
};

Result<KeyPackageBundle> create_key_package(const Credential& credential, const SignatureKeyPair& signer,
                                            const Capabilities& capabilities, const Lifetime& lifetime);

// RFC 9420 §10.1 checks of a member's key package; `now` in Unix seconds.
Result<void> validate_key_package(const KeyPackage& key_package, std::uint64_t now);

struct GroupConfig {
  RatchetLimits ratchet_limits;
  std::uint32_t padding = 0;  // zero bytes appended to every private message's content
  template <class S>
  void fields(S& s) {
    s(ratchet_limits);
    s(padding);
  }
};

// Everything a member holds about one group at its current epoch.
struct GroupState {
  GroupConfig config;
  RatchetTree tree;
  GroupContext context;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
  EpochSecrets epoch_secrets;
  std::uint32_t own_leaf = 0;
  SecretTree message_secrets;  // advances with every message sent or received
  TreePrivateKeys private_keys;
  template <class S>
  void fields(S& s) {
    std::uint16_t format = 1;
    s(format);
    if (format != 1) fail("unknown group state format");
    s(config);
    s(tree);
    s(context);
    s(interim_transcript_hash);
    s(confirmation_tag);
    s(epoch_secrets);
    s(own_leaf);
    s(message_secrets);
    s(private_keys);
  }
};

struct ReceivedMessage {
  std::uint32_t sender_leaf = 0;
  Bytes sender_signature_key;
  Credential sender_credential;
  Bytes authenticated_data;
  Bytes application_data;
};

struct AddResult {
  Bytes commit;   // MLSMessage, PrivateMessage framed in the old epoch
  Bytes welcome;  // MLSMessage, Welcome whose GroupInfo carries the ratchet tree
};

class Group {
 public:
  // A one-member group at epoch 0; the creator's leaf uses `capabilities` and `lifetime`.
  static Result<Group> create(Bytes group_id, const Credential& credential, const SignatureKeyPair& signer,
                              const Capabilities& capabilities, const Lifetime& lifetime, const GroupConfig& config);

  // Joins from a Welcome in its MLSMessage form. The tree comes from the
  // GroupInfo's ratchet_tree extension unless `ratchet_tree` is given.
  static Result<Group> join(ByteView welcome, const KeyPackageBundle& key_package, const GroupConfig& config,
                            const std::optional<RatchetTree>& ratchet_tree = std::nullopt);

  // Commits Add(member) with an update path, merges it at once and returns commit and welcome.
  Result<AddResult> add_member(ByteView member_key_package, const SignatureKeyPair& signer, std::uint64_t now);

  Result<Bytes> encrypt(ByteView plaintext, const SignatureKeyPair& signer, ByteView authenticated_data = {});
  // Decrypts an application message of this group and epoch and verifies its signature. Only
  // a message that verifies moves the receiving ratchet on (used keys deleted), so the state
  // should be saved afterwards; a failed one leaves the group as it was.
  Result<ReceivedMessage> decrypt(ByteView mls_message);

  Bytes serialize() const { return encode(state_); }
  static Result<Group> deserialize(ByteView bytes);
  // Rebuilds a group from state a store kept field by field; refuses pieces that do not fit
  // together (own leaf blank, secret tree sized for another tree, no group id).
  static Result<Group> from_state(GroupState state);

  const GroupState& state() const { return state_; }
  const Bytes& group_id() const { return state_.context.group_id; }
  std::uint64_t epoch() const { return state_.context.epoch; }
  std::uint32_t own_leaf() const { return state_.own_leaf; }
  const Bytes& epoch_authenticator() const { return state_.epoch_secrets.epoch_authenticator; }

 private:
  explicit Group(GroupState state) : state_(std::move(state)) {}
  GroupState state_;
};

}  // namespace vumo::core::mls
