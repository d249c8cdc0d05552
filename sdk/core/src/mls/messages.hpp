/*
 * Defines the MLS wire structures together with their encoding and decoding. The same field
 * template runs with a writer or a reader, so the order of the s(...) calls is the wire format,
 * and reordering them changes encodings, signatures and hashes alike. Where a struct holds
 * alternatives, a tag goes first and a switch picks what follows; a reader overwrites the tag, so
 * the switch must test the tag and not the variant. LeafNode, KeyPackage and GroupInfo split off
 * content_fields so that the signed bytes can be built without the signature.
 */
#pragma once

// RFC 9420 wire structures. Each struct describes its fields once (see codec.hpp); field
// names follow the RFC so that a reader can hold the two side by side.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mls/cipher_suite.hpp"
#include "mls/codec.hpp"

namespace vumo::core::mls {

constexpr std::uint16_t protocol_version_mls10 = 1;

// Extension keeps its type as a plain integer, so types not named here can be decoded and passed
// on; find_extension compares the raw numbers.
enum class ExtensionType : std::uint16_t {
  application_id = 1,
  ratchet_tree = 2,
  required_capabilities = 3,
  external_pub = 4,
  external_senders = 5,
};

// The values follow the order of alternatives in Proposal::value, because type() is the variant
// index plus one.
enum class ProposalType : std::uint16_t {
  add = 1,
  update = 2,
  remove = 3,
  psk = 4,
  reinit = 5,
  external_init = 6,
  group_context_extensions = 7,
};

enum class CredentialType : std::uint16_t { basic = 1, x509 = 2 };
enum class LeafNodeSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };
// The values follow the order of MlsMessage::body: Welcome has index 2, and wire_format() adds one
// to give 3.
enum class WireFormat : std::uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};
// Same order as FramedContent::body, whose index plus one is the content type.
enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };
enum class SenderType : std::uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };

struct Extension {
  std::uint16_t extension_type = 0;
  Bytes extension_data;
  template <class S>
  void fields(S& s) {
    s(extension_type);
    s(extension_data);
  }
  bool operator==(const Extension&) const = default;
};

struct Certificate {
  Bytes cert_data;
  template <class S>
  void fields(S& s) {
    s(cert_data);
  }
  bool operator==(const Certificate&) const = default;
};

// Only the field chosen by credential_type is encoded, but operator== compares both, so the unused
// one should stay empty.
struct Credential {
  CredentialType credential_type = CredentialType::basic;
  Bytes identity;                         // basic
  std::vector<Certificate> certificates;  // x509
  template <class S>
  void fields(S& s) {
    s(credential_type);
    switch (credential_type) {
      case CredentialType::basic: s(identity); break;
      case CredentialType::x509: s(certificates); break;
      // No length precedes the chosen field, so an unknown type cannot be skipped and decoding has
      // to stop.
      default: fail("unsupported credential type");
    }
  }
  bool operator==(const Credential&) const = default;
};

// Raw numbers rather than enums, so a peer may list values unknown here. RatchetTree::validate
// looks for cipher_suite_id in cipher_suites.
struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  template <class S>
  void fields(S& s) {
    s(versions);
    s(cipher_suites);
    s(extensions);
    s(proposals);
    s(credentials);
  }
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  template <class S>
  void fields(S& s) {
    s(not_before);
    s(not_after);
  }
  bool operator==(const Lifetime&) const = default;
};

// A member's leaf in the tree. leaf_node_source decides which extra field is encoded: lifetime for
// key_package, parent_hash for commit, neither for update. A field that is not encoded is not
// covered by the signature either.
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source = LeafNodeSource::key_package;
  Lifetime lifetime;  // key_package
  Bytes parent_hash;  // commit
  std::vector<Extension> extensions;
  Bytes signature;

  template <class S>
  void content_fields(S& s) {
    s(encryption_key);
    s(signature_key);
    s(credential);
    s(capabilities);
    s(leaf_node_source);
    switch (leaf_node_source) {
      case LeafNodeSource::key_package: s(lifetime); break;
      case LeafNodeSource::update: break;
      case LeafNodeSource::commit: s(parent_hash); break;
      default: fail("invalid leaf node source");
    }
    s(extensions);
  }
  template <class S>
  void fields(S& s) {
    content_fields(s);
    s(signature);
  }
  // Compares all fields, signature included; RatchetTree::find_leaf relies on this.
  bool operator==(const LeafNode&) const = default;

  // LeafNodeTBS; group id and leaf index bind update and commit leaves to their position.
  Bytes to_be_signed(ByteView group_id, std::uint32_t leaf_index) const;
  // Set leaf_node_source before signing, as it decides whether group_id and leaf_index are
  // covered.
  void sign(ByteView signature_private_key, ByteView group_id, std::uint32_t leaf_index);
  void sign(const SignatureKeyPair& signer, ByteView group_id, std::uint32_t leaf_index);
  bool verify(ByteView group_id, std::uint32_t leaf_index) const;
};

// Carries two signatures: the leaf's own and an outer one that covers the whole leaf, so the leaf
// has to be signed first. Both are checked against leaf_node.signature_key.
struct KeyPackage {
  std::uint16_t version = protocol_version_mls10;
  std::uint16_t cipher_suite = cipher_suite_id;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;

  template <class S>
  void content_fields(S& s) {
    s(version);
    s(cipher_suite);
    s(init_key);
    s(leaf_node);
    s(extensions);
  }
  template <class S>
  void fields(S& s) {
    content_fields(s);
    s(signature);
  }
  bool operator==(const KeyPackage&) const = default;

  Bytes to_be_signed() const;
  void sign(ByteView signature_private_key);
  void sign(const SignatureKeyPair& signer);
  // Checks the outer signature only; leaf_node has its own verify.
  bool verify() const;
  Bytes reference() const;  // KeyPackageRef
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  // Leaf indices, not node indices, of leaves added below after this node got its key. Their
  // members lack its private key, so RatchetTree::resolution lists them beside the node.
  std::vector<std::uint32_t> unmerged_leaves;
  template <class S>
  void fields(S& s) {
    s(encryption_key);
    s(parent_hash);
    s(unmerged_leaves);
  }
  bool operator==(const ParentNode&) const = default;
};

struct Node {
  std::variant<LeafNode, ParentNode> value;
  template <class S>
  void fields(S& s) {
    // When writing, the tag follows the variant; when reading, the next line replaces it and the
    // switch selects the alternative to fill.
    std::uint8_t node_type = std::holds_alternative<LeafNode>(value) ? 1 : 2;
    s(node_type);
    switch (node_type) {
      case 1: s.template arm<LeafNode>(value); break;
      case 2: s.template arm<ParentNode>(value); break;
      default: fail("invalid node type");
    }
  }
  bool operator==(const Node&) const = default;
  const LeafNode* leaf() const { return std::get_if<LeafNode>(&value); }
  const ParentNode* parent() const { return std::get_if<ParentNode>(&value); }
  const Bytes& encryption_key() const {
    return leaf() ? leaf()->encryption_key : parent()->encryption_key;
  }
};

// The ratchet_tree extension: the node array with blank nodes absent.
struct RatchetTreeNodes {
  // Even indices are leaves and odd ones parents, which RatchetTree::from_nodes checks. Trailing
  // blanks are dropped by to_nodes and padded back by from_nodes.
  std::vector<std::optional<Node>> nodes;
  template <class S>
  void fields(S& s) {
    s(nodes);
  }
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
  template <class S>
  void fields(S& s) {
    s(encryption_key);
    s(encrypted_path_secret);
  }
};

// In RFC 9420 the nodes line up with the sender's filtered direct path, and each node's
// ciphertexts with the resolution of its copath child, so the order matters in both lists.
struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  template <class S>
  void fields(S& s) {
    s(leaf_node);
    s(nodes);
  }
};

// The state that members must agree on in an epoch. Its encoding enters member signatures and
// membership tags, so a single differing field makes both fail.
struct GroupContext {
  std::uint16_t version = protocol_version_mls10;
  std::uint16_t cipher_suite = cipher_suite_id;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  template <class S>
  void fields(S& s) {
    s(version);
    s(cipher_suite);
    s(group_id);
    s(epoch);
    s(tree_hash);
    s(confirmed_transcript_hash);
    s(extensions);
  }
  bool operator==(const GroupContext&) const = default;
};

struct Add {
  KeyPackage key_package;
  template <class S>
  void fields(S& s) {
    s(key_package);
  }
};

struct Update {
  LeafNode leaf_node;
  template <class S>
  void fields(S& s) {
    s(leaf_node);
  }
};

struct Remove {
  // A leaf index, not a node index.
  std::uint32_t removed = 0;
  template <class S>
  void fields(S& s) {
    s(removed);
  }
};

// psktype selects the middle part: psk_id for 1, or usage, psk_group_id and psk_epoch for 2.
// psk_nonce follows in both cases.
struct PreSharedKeyId {
  std::uint8_t psktype = 1;  // 1 external, 2 resumption
  Bytes psk_id;
  std::uint8_t usage = 1;
  Bytes psk_group_id;
  std::uint64_t psk_epoch = 0;
  Bytes psk_nonce;
  template <class S>
  void fields(S& s) {
    s(psktype);
    switch (psktype) {
      case 1: s(psk_id); break;
      case 2:
        s(usage);
        s(psk_group_id);
        s(psk_epoch);
        break;
      default: fail("invalid pre-shared key type");
    }
    s(psk_nonce);
  }
};

struct PreSharedKey {
  PreSharedKeyId psk;
  template <class S>
  void fields(S& s) {
    s(psk);
  }
};

struct ReInit {
  Bytes group_id;
  std::uint16_t version = 0;
  std::uint16_t cipher_suite = 0;
  std::vector<Extension> extensions;
  template <class S>
  void fields(S& s) {
    s(group_id);
    s(version);
    s(cipher_suite);
    s(extensions);
  }
};

struct ExternalInit {
  Bytes kem_output;
  template <class S>
  void fields(S& s) {
    s(kem_output);
  }
};

struct GroupContextExtensions {
  std::vector<Extension> extensions;
  template <class S>
  void fields(S& s) {
    s(extensions);
  }
};

struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> value;
  template <class S>
  void fields(S& s) {
    // Index 0, Add, gives 1 and index 6, GroupContextExtensions, gives 7.
    auto type = static_cast<std::uint16_t>(value.index() + 1);
    s(type);
    switch (type) {
      case 1: s.template arm<Add>(value); break;
      case 2: s.template arm<Update>(value); break;
      case 3: s.template arm<Remove>(value); break;
      case 4: s.template arm<PreSharedKey>(value); break;
      case 5: s.template arm<ReInit>(value); break;
      case 6: s.template arm<ExternalInit>(value); break;
      case 7: s.template arm<GroupContextExtensions>(value); break;
      // A type without an alternative cannot be decoded, so a commit that holds such a proposal by
      // value is rejected as a whole.
      default: fail("unsupported proposal type");
    }
  }
  ProposalType type() const { return static_cast<ProposalType>(value.index() + 1); }
};

struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;  // by value, or a ProposalRef
  template <class S>
  void fields(S& s) {
    std::uint8_t type = value.index() == 0 ? 1 : 2;
    s(type);
    switch (type) {
      case 1: s.template arm<Proposal>(value); break;
      case 2: s.template arm<Bytes>(value); break;
      default: fail("invalid proposal-or-reference type");
    }
  }
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  template <class S>
  void fields(S& s) {
    s(proposals);
    s(path);
  }
};

// New members have no leaf yet, so index is not encoded for them and carries no meaning.
struct Sender {
  SenderType sender_type = SenderType::member;
  std::uint32_t index = 0;  // leaf_index for members, sender_index for external senders
  template <class S>
  void fields(S& s) {
    s(sender_type);
    switch (sender_type) {
      case SenderType::member:
      case SenderType::external: s(index); break;
      case SenderType::new_member_proposal:
      case SenderType::new_member_commit: break;
      default: fail("invalid sender type");
    }
  }
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<Bytes, Proposal, Commit> body;  // application data, proposal or commit

  ContentType content_type() const { return static_cast<ContentType>(body.index() + 1); }

  // The content_type-selected body alone, as it appears in PrivateMessageContent.
  template <class S>
  void body_fields(S& s, ContentType type) {
    // The type is passed in because PrivateMessage carries it outside the plaintext. When writing,
    // it must agree with the alternative that body holds.
    switch (type) {
      case ContentType::application: s.template arm<Bytes>(body); break;
      case ContentType::proposal: s.template arm<Proposal>(body); break;
      case ContentType::commit: s.template arm<Commit>(body); break;
      default: fail("invalid content type");
    }
  }
  template <class S>
  void fields(S& s) {
    s(group_id);
    s(epoch);
    s(sender);
    s(authenticated_data);
    auto type = content_type();
    s(type);
    body_fields(s, type);
  }
};

// Nothing in the encoding tells whether confirmation_tag is present, so fields_for needs the
// content type from the surrounding message.
struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  template <class S>
  void fields_for(S& s, ContentType type) {
    s(signature);
    if (type == ContentType::commit) s(confirmation_tag);
  }
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  template <class S>
  void fields(S& s) {
    // Has to come first, because the content type and sender type inside it decide which later
    // fields exist.
    s(content);
    auth.fields_for(s, content.content_type());
    if (content.sender.sender_type == SenderType::member) s(membership_tag);
  }
};

// The fields before encrypted_sender_data stay readable, but protection::encrypt binds them as
// associated data of the ciphertext, so altering one makes decryption fail.
struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  template <class S>
  void fields(S& s) {
    s(group_id);
    s(epoch);
    s(content_type);
    s(authenticated_data);
    s(encrypted_sender_data);
    s(ciphertext);
  }
};

// The receiver needs all three values: the leaf and generation to find the key, the guard to
// rebuild the nonce.
struct SenderData {
  std::uint32_t leaf_index = 0;
  std::uint32_t generation = 0;
  std::uint32_t reuse_guard = 0;  // opaque[4], big-endian like every fixed-width field
  template <class S>
  void fields(S& s) {
    s(leaf_index);
    s(generation);
    s(reuse_guard);
  }
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  // Leaf index of the member who signs.
  std::uint32_t signer = 0;
  Bytes signature;
  template <class S>
  void content_fields(S& s) {
    s(group_context);
    s(extensions);
    s(confirmation_tag);
    s(signer);
  }
  template <class S>
  void fields(S& s) {
    content_fields(s);
    s(signature);
  }
  Bytes to_be_signed() const;
};

struct PathSecret {
  Bytes path_secret;
  template <class S>
  void fields(S& s) {
    s(path_secret);
  }
};

struct GroupSecrets {
  Bytes joiner_secret;
  // Absent when the commit that added the member has no update path.
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyId> psks;
  template <class S>
  void fields(S& s) {
    s(joiner_secret);
    s(path_secret);
    s(psks);
  }
};

struct EncryptedGroupSecrets {
  // A joiner finds its own entry in Welcome::secrets by matching this against
  // KeyPackage::reference().
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  template <class S>
  void fields(S& s) {
    s(new_member);
    s(encrypted_group_secrets);
  }
};

struct Welcome {
  std::uint16_t cipher_suite = cipher_suite_id;
  std::vector<EncryptedGroupSecrets> secrets;
  // A single ciphertext for all joiners, under the key and nonce that key_schedule derives from
  // the welcome secret.
  Bytes encrypted_group_info;
  template <class S>
  void fields(S& s) {
    s(cipher_suite);
    s(secrets);
    s(encrypted_group_info);
  }
};

struct MlsMessage {
  std::uint16_t version = protocol_version_mls10;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }
  template <class S>
  void fields(S& s) {
    s(version);
    auto format = wire_format();
    s(format);
    switch (format) {
      case WireFormat::public_message: s.template arm<PublicMessage>(body); break;
      case WireFormat::private_message: s.template arm<PrivateMessage>(body); break;
      case WireFormat::welcome: s.template arm<Welcome>(body); break;
      case WireFormat::group_info: s.template arm<GroupInfo>(body); break;
      case WireFormat::key_package: s.template arm<KeyPackage>(body); break;
      default: fail("unsupported wire format");
    }
  }
};

// A content as signed and as covered by the transcript (RFC 9420 §6.1, §8.2).
struct AuthenticatedContent {
  // Covered by the signature, so set it before signing.
  WireFormat wire_format = WireFormat::private_message;
  FramedContent content;
  FramedContentAuthData auth;
  template <class S>
  void fields(S& s) {
    s(wire_format);
    s(content);
    auth.fields_for(s, content.content_type());
  }

  // FramedContentTBS; the group context is part of it for member senders.
  Bytes to_be_signed(const GroupContext& context) const;
  // The signature does not cover confirmation_tag. For a commit the tag is computed afterwards,
  // from a transcript hash that includes this signature.
  void sign(ByteView signature_private_key, const GroupContext& context);
  void sign(const SignatureKeyPair& signer, const GroupContext& context);
  bool verify(ByteView signature_public_key, const GroupContext& context) const;
  Bytes confirmed_transcript_hash_input() const;
};

std::optional<Extension> find_extension(const std::vector<Extension>& extensions, ExtensionType type);

}  // namespace vumo::core::mls
