/*
 * Builds the byte strings that signatures cover for leaf nodes, key packages, group infos and
 * framed contents, and signs and verifies all but the group infos. Signing and verifying go
 * through the same to_be_signed and the same label, so both sides agree on the bytes and a
 * signature on one kind of structure does not pass for another. Signed fields must be final before
 * signing.
 */
#include "mls/messages.hpp"

namespace vumo::core::mls {

Bytes LeafNode::to_be_signed(ByteView group_id, std::uint32_t leaf_index) const {
  Writer w;
  // The field templates are non-const because they also serve for reading, hence the cast; writing
  // must leave the object unchanged.
  const_cast<LeafNode*>(this)->content_fields(w);
  // A key_package leaf is made before it has a group or a position, so both arguments are ignored
  // for it.
  if (leaf_node_source == LeafNodeSource::update || leaf_node_source == LeafNodeSource::commit) {
    w(Bytes(group_id.begin(), group_id.end()));
    w(leaf_index);
  }
  return std::move(w.out);
}

void LeafNode::sign(ByteView signature_private_key, ByteView group_id, std::uint32_t leaf_index) {
  signature = suite::sign_with_label(signature_private_key, "LeafNodeTBS", to_be_signed(group_id, leaf_index));
}

void LeafNode::sign(const SignatureKeyPair& signer, ByteView group_id, std::uint32_t leaf_index) {
  signature = suite::sign_with_label(signer, "LeafNodeTBS", to_be_signed(group_id, leaf_index));
}

bool LeafNode::verify(ByteView group_id, std::uint32_t leaf_index) const {
  return suite::verify_with_label(signature_key, "LeafNodeTBS", to_be_signed(group_id, leaf_index), signature);
}

Bytes KeyPackage::to_be_signed() const {
  Writer w;
  const_cast<KeyPackage*>(this)->content_fields(w);
  return std::move(w.out);
}

void KeyPackage::sign(ByteView signature_private_key) {
  signature = suite::sign_with_label(signature_private_key, "KeyPackageTBS", to_be_signed());
}

void KeyPackage::sign(const SignatureKeyPair& signer) {
  signature = suite::sign_with_label(signer, "KeyPackageTBS", to_be_signed());
}

bool KeyPackage::verify() const {
  return suite::verify_with_label(leaf_node.signature_key, "KeyPackageTBS", to_be_signed(), signature);
}

// Hashes the full encoding, signature included, so sign the package before taking its reference.
Bytes KeyPackage::reference() const { return suite::ref_hash("MLS 1.0 KeyPackage Reference", encode(*this)); }

Bytes GroupInfo::to_be_signed() const {
  Writer w;
  const_cast<GroupInfo*>(this)->content_fields(w);
  return std::move(w.out);
}

Bytes AuthenticatedContent::to_be_signed(const GroupContext& context) const {
  Writer w;
  w(protocol_version_mls10);
  w(wire_format);
  w(content);
  auto type = content.sender.sender_type;
  // For external and new_member_proposal senders the context argument has no effect.
  if (type == SenderType::member || type == SenderType::new_member_commit) w(context);
  return std::move(w.out);
}

void AuthenticatedContent::sign(ByteView signature_private_key, const GroupContext& context) {
  auth.signature = suite::sign_with_label(signature_private_key, "FramedContentTBS", to_be_signed(context));
}

void AuthenticatedContent::sign(const SignatureKeyPair& signer, const GroupContext& context) {
  auth.signature = suite::sign_with_label(signer, "FramedContentTBS", to_be_signed(context));
}

bool AuthenticatedContent::verify(ByteView signature_public_key, const GroupContext& context) const {
  return suite::verify_with_label(signature_public_key, "FramedContentTBS", to_be_signed(context), auth.signature);
}

// The confirmation tag is left out because it is a MAC over the hash made from these bytes. The
// signature is included, so signing comes first.
Bytes AuthenticatedContent::confirmed_transcript_hash_input() const {
  Writer w;
  w(wire_format);
  w(content);
  w(auth.signature);
  return std::move(w.out);
}

// Returns a copy of the first match; later duplicates are ignored.
std::optional<Extension> find_extension(const std::vector<Extension>& extensions, ExtensionType type) {
  for (const auto& e : extensions) {
    if (e.extension_type == static_cast<std::uint16_t>(type)) return e;
  }
  return std::nullopt;
}

}  // namespace vumo::core::mls
