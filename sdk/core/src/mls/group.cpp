/*
 * Creates, joins and changes an MLS group and protects its application messages, with failures of
 * the engine code turned into error values. The public calls share one GroupState: the ratchet
 * tree, the group context, the epoch's secrets and the message ratchets. Creating or joining fills
 * a fresh state and wraps it in a Group only at the end. Adding a member prepares the next epoch
 * beside the current one, writes the commit under the old keys and the welcome under the new, then
 * swaps the state over. Encrypting and decrypting stay within the current epoch and move its
 * ratchets on.
 */
#include "mls/group.hpp"

#include <algorithm>

#include "crypto/primitives.hpp"
#include "mls/message_protection.hpp"
#include "mls/tree_math.hpp"

namespace vumo::core::mls {
namespace {

// Runs engine code and turns its failures into an error value; nothing escapes.
template <class F>
auto guarded(F&& body) -> Result<decltype(body())> {
  try {
    // A body without a result needs its own branch, because its success is an empty expected value
    // and there is nothing to return from the call.
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const Failure& e) {
    // The text given to fail() reaches the caller unchanged through this line, so a new failure
    // message must not carry key material.
    return std::unexpected(Error{e.what()});
  } catch (const std::bad_variant_access&) {
    return std::unexpected(Error{"unexpected structure variant"});
  } catch (const std::out_of_range&) {
    return std::unexpected(Error{"index out of range"});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{"out of memory"});
  }
}

// Both parameters deduce T, so the element type of the list and the value must match exactly. That
// is why callers cast enum values to std::uint16_t first.
template <class T>
bool contains(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Throws through fail() at the first broken rule, so it has to run inside guarded(). Both
// validate_key_package and add_member use it, which keeps the public check and the one made before
// an add identical.
void check_key_package(const KeyPackage& kp, std::uint64_t now) {
  if (kp.version != protocol_version_mls10) fail("key package has an unsupported protocol version");
  if (kp.cipher_suite != cipher_suite_id) fail("key package has an unsupported cipher suite");
  const auto& leaf = kp.leaf_node;
  if (leaf.leaf_node_source != LeafNodeSource::key_package) fail("key package leaf has the wrong source");
  if (!kp.verify()) fail("key package signature does not verify");
  // A leaf made for a key package is signed before it has a place in a group, so it is verified
  // with an empty group id and index 0, the same values create_key_package signs with.
  if (!leaf.verify({}, 0)) fail("key package leaf node signature does not verify");
  // Both ends are inclusive: with a lifetime of 100 to 200, a `now` of 100 or 200 passes, while 99
  // and 201 fail.
  if (now < leaf.lifetime.not_before || now > leaf.lifetime.not_after) fail("key package lifetime does not cover now");
  // The init key protects the welcome and the encryption key lives on in the tree, so sharing one
  // key would tie the short-lived one to the long-lived one.
  if (kp.init_key == leaf.encryption_key) fail("key package init key equals its encryption key");
  if (kp.init_key.size() != 32 || leaf.encryption_key.size() != 32) fail("key package HPKE key of wrong length");
  if (!contains(leaf.capabilities.versions, protocol_version_mls10)) fail("key package does not support MLS 1.0");
  if (!contains(leaf.capabilities.cipher_suites, cipher_suite_id)) fail("key package does not support the cipher suite");
  auto own_type = static_cast<std::uint16_t>(leaf.credential.credential_type);
  if (!contains(leaf.capabilities.credentials, own_type)) fail("key package does not support its own credential");
  // Extensions of the package and of its leaf are both held against the leaf's capabilities, since
  // that is the one list in which the client declares what it understands.
  for (const auto& e : kp.extensions) {
    if (!contains(leaf.capabilities.extensions, e.extension_type)) fail("key package extension not in its capabilities");
  }
  for (const auto& e : leaf.extensions) {
    if (!contains(leaf.capabilities.extensions, e.extension_type)) fail("leaf node extension not in its capabilities");
  }
}

// Opens what add_member seals into encrypted_group_info. Key and nonce both follow from the
// welcome secret alone, so one welcome secret may seal just one plaintext; the associated data is
// empty and must stay so on both sides.
Bytes welcome_aead_open(ByteView welcome_secret, ByteView ciphertext) {
  return suite::aead_open(key_schedule::welcome_key(welcome_secret), key_schedule::welcome_nonce(welcome_secret), {},
                          ciphertext);
}

// The leaf a new member brings along, in a key package or as a group's creator.
LeafNode signed_key_package_leaf(const Bytes& encryption_key, const Credential& credential,
                                 const SignatureKeyPair& signer, const Capabilities& capabilities,
                                 const Lifetime& lifetime, ByteView group_id) {
  LeafNode leaf;
  leaf.encryption_key = encryption_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = credential;
  leaf.capabilities = capabilities;
  leaf.leaf_node_source = LeafNodeSource::key_package;
  leaf.lifetime = lifetime;
  // Signing comes last because the signature covers the fields set above; changing one of them
  // afterwards would make verification fail.
  leaf.sign(signer, group_id, 0);
  return leaf;
}

}  // namespace

// Basic is the sole credential type listed, so once a member with these capabilities is in a
// group, add_member refuses a newcomer that uses another type.
Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {protocol_version_mls10};
  c.cipher_suites = {0x0001, 0x0002, 0x0003, 0x004D};
  c.extensions = {1, 2, 3, 4, 5};
  c.proposals = {1, 2, 3, 4, 5, 7};
  c.credentials = {static_cast<std::uint16_t>(CredentialType::basic)};
  return c;
}

Result<KeyPackageBundle> create_key_package(const Credential& credential, const SignatureKeyPair& signer,
                                            const Capabilities& capabilities, const Lifetime& lifetime) {
  return guarded([&] {
    KeyPackageBundle bundle;
    // Two independent key pairs are drawn, as check_key_package rejects a package whose init key
    // equals its leaf's encryption key.
    auto init = hpke::derive_key_pair(vumo::core::crypto::random_bytes(32));
    auto encryption = hpke::generate_key_pair();
    auto& kp = bundle.key_package;
    kp.init_key = init.public_key;
    kp.leaf_node = signed_key_package_leaf(encryption.public_key, credential, signer, capabilities, lifetime, {});
    // The package signature is made after the init key and the signed leaf are in place, since it
    // covers both.
    kp.sign(signer);
    // The private halves go into the bundle and not into the package, which is the part handed to
    // others. join() later needs both of them.
    bundle.init_private_key = std::move(init.private_key);
    bundle.encryption_private_key = std::move(encryption.private_key);
    return bundle;
  });
}

Result<void> validate_key_package(const KeyPackage& key_package, std::uint64_t now) {
  return guarded([&] { check_key_package(key_package, now); });
}

Result<Group> Group::create(Bytes group_id, const Credential& credential, const SignatureKeyPair& signer,
                            const Capabilities& capabilities, const Lifetime& lifetime, const GroupConfig& config) {
  return guarded([&] {
    GroupState s;
    s.config = config;
    auto encryption = hpke::generate_key_pair();
    // The leaf is signed while group_id still holds its value; the id is moved into the context
    // further down, so these steps cannot trade places.
    const LeafNode leaf =
        signed_key_package_leaf(encryption.public_key, credential, signer, capabilities, lifetime, group_id);
    s.own_leaf = s.tree.add_leaf(leaf);
    s.private_keys.set(tree_math::leaf_to_node(s.own_leaf), std::move(encryption.private_key));

    s.context.group_id = std::move(group_id);
    s.context.epoch = 0;
    // The tree hash has to be in the context before the secrets are derived, because the encoded
    // context is an input to the key schedule.
    s.context.tree_hash = s.tree.tree_hash();
    // There is no earlier epoch to take an init secret from, so random bytes fill that role, while
    // the commit and pre-shared key inputs are zero secrets.
    s.epoch_secrets = key_schedule::derive(vumo::core::crypto::random_bytes(hash_length), key_schedule::zero_secret(),
                                           key_schedule::zero_secret(), s.context);
    s.confirmation_tag = key_schedule::confirmation_tag(s.epoch_secrets.confirmation_key, {});
    // The secret tree is sized by the leaf count of the ratchet tree, a match that from_state
    // checks when a stored group is rebuilt.
    s.message_secrets = SecretTree(s.epoch_secrets.encryption_secret, s.tree.leaf_count());
    return Group(std::move(s));
  });
}

// Validates the newcomer, builds the next epoch in local variables, writes commit and welcome, and
// replaces the group's tree, keys, context and secrets at the very end. The steps feed one
// another, so their order is mostly fixed by what is hashed or signed into what.
Result<AddResult> Group::add_member(ByteView member_key_package, const SignatureKeyPair& signer, std::uint64_t now) {
  return guarded([&] {
    auto& s = state_;
    auto kp = decode<KeyPackage>(member_key_package);
    check_key_package(kp, now);
    const auto* own = s.tree.leaf(s.own_leaf);
    if (own == nullptr) fail("own leaf is blank");
    if (own->signature_key != signer.public_key) fail("signer does not match the own leaf");
    // The loop includes the own leaf and skips blank ones. Credential support is checked in both
    // directions: the newcomer must accept the types in use, and the members must accept the
    // newcomer's type.
    for (std::uint32_t i = 0; i < s.tree.leaf_count(); ++i) {
      const auto* member = s.tree.leaf(i);
      if (member == nullptr) continue;
      if (member->signature_key == kp.leaf_node.signature_key) fail("member is already in the group");
      if (member->encryption_key == kp.leaf_node.encryption_key) fail("encryption key already in the tree");
      auto type = static_cast<std::uint16_t>(member->credential.credential_type);
      if (!contains(kp.leaf_node.capabilities.credentials, type)) fail("new member does not support a member's credential");
      auto new_type = static_cast<std::uint16_t>(kp.leaf_node.credential.credential_type);
      if (!contains(member->capabilities.credentials, new_type)) fail("a member does not support the new credential");
    }

    // Tree and private keys are changed in copies, so a failure before the final moves leaves the
    // group's own ones as they were. It also keeps `own`, which points into s.tree, valid while
    // the copy is rewritten.
    auto tree = s.tree;
    auto keys = s.private_keys;
    auto new_leaf = tree.add_leaf(kp.leaf_node);

    // The path is made for the coming epoch, while the commit itself is still framed in the
    // current one: at epoch 4 this context says 5 and content.epoch below says 4.
    GroupContext provisional = s.context;
    provisional.epoch += 1;
    auto path = treekem::generate(tree, s.own_leaf, *own, signer.private_key, provisional, {new_leaf}, keys);

    Commit commit;
    commit.proposals.push_back(ProposalOrRef{Proposal{Add{kp}}});
    commit.path = path.update_path;

    AuthenticatedContent content;
    content.wire_format = WireFormat::private_message;
    content.content.group_id = s.context.group_id;
    content.content.epoch = s.context.epoch;
    content.content.sender = {SenderType::member, s.own_leaf};
    content.content.body = std::move(commit);
    // Signed with the old context, which is the one the present members share when the commit
    // reaches them.
    content.sign(signer, s.context);

    // The confirmed hash takes in the signed commit, so it must follow sign(). It then enters the
    // next context, from which the new secrets come, and these give the confirmation tag. The tag
    // is therefore filled in last and is not part of what was signed.
    auto confirmed = key_schedule::confirmed_transcript_hash(s.interim_transcript_hash, content);
    GroupContext next_context = path.provisional_context;
    next_context.confirmed_transcript_hash = confirmed;
    auto joiner = key_schedule::joiner_secret(s.epoch_secrets.init_secret, path.commit_secret, next_context);
    // Without pre-shared keys the zero secret takes their place. join() does the same and refuses
    // a welcome that lists any, so both sides reach equal epoch secrets.
    auto next_secrets = key_schedule::from_joiner_secret(joiner, key_schedule::zero_secret(), next_context);
    content.auth.confirmation_tag = key_schedule::confirmation_tag(next_secrets.confirmation_key, confirmed);

    // The commit travels under the old epoch's keys.
    auto private_commit = protection::encrypt(content, s.message_secrets, s.epoch_secrets.sender_data_secret,
                                              s.config.padding);

    GroupInfo info;
    info.group_context = next_context;
    // The tree travels inside the group info, already with the new leaf and the fresh path, so the
    // newcomer can join without getting it by another route.
    info.extensions.push_back(
        Extension{static_cast<std::uint16_t>(ExtensionType::ratchet_tree), encode(tree.to_nodes())});
    info.confirmation_tag = content.auth.confirmation_tag;
    info.signer = s.own_leaf;
    // The group info is signed once its context, extensions, tag and signer index are set, as
    // to_be_signed() is taken from them.
    info.signature = suite::sign_with_label(signer, "GroupInfoTBS", info.to_be_signed());

    Welcome welcome;
    // This must be sealed before the group secrets are encrypted, because its ciphertext is the
    // context of that encryption and binds the two parts of the welcome together.
    welcome.encrypted_group_info =
        suite::aead_seal(key_schedule::welcome_key(next_secrets.welcome_secret),
                         key_schedule::welcome_nonce(next_secrets.welcome_secret), {}, encode(info));
    GroupSecrets secrets;
    secrets.joiner_secret = joiner;
    // The newcomer gets the path secret of the lowest node above both itself and the committer,
    // from which it can work out the ones higher up. For leaves 0 and 2, which are nodes 0 and 4,
    // that is node 3; for leaves 0 and 1 it is node 1.
    auto ancestor = tree_math::common_ancestor(tree_math::leaf_to_node(new_leaf), tree_math::leaf_to_node(s.own_leaf));
    for (const auto& ps : path.path_secrets) {
      if (ps.node == ancestor) secrets.path_secret = PathSecret{ps.path_secret};
    }
    if (!secrets.path_secret) fail("no path secret for the new member");
    welcome.secrets.push_back(EncryptedGroupSecrets{
        kp.reference(),
        suite::encrypt_with_label(kp.init_key, "Welcome", welcome.encrypted_group_info, encode(secrets))});

    AddResult result;
    result.commit = encode(MlsMessage{protocol_version_mls10, std::move(private_commit)});
    result.welcome = encode(MlsMessage{protocol_version_mls10, std::move(welcome)});

    // From here on the new epoch replaces the old. The interim hash needs the new confirmation
    // tag, and the secret tree needs the new encryption secret and leaf count, so these
    // assignments have to precede them.
    s.tree = std::move(tree);
    s.private_keys = std::move(keys);
    s.context = std::move(next_context);
    s.confirmation_tag = content.auth.confirmation_tag;
    s.interim_transcript_hash = key_schedule::interim_transcript_hash(confirmed, s.confirmation_tag);
    s.epoch_secrets = std::move(next_secrets);
    s.message_secrets = SecretTree(s.epoch_secrets.encryption_secret, s.tree.leaf_count());
    return result;
  });
}

// Unwraps the welcome in layers: the init key opens the group secrets, their joiner secret opens
// the group info, and that describes the group. The state built from it is returned only after
// signature, tree hash, own leaf and confirmation tag have all been checked.
Result<Group> Group::join(ByteView welcome_bytes, const KeyPackageBundle& bundle, const GroupConfig& config,
                          const std::optional<RatchetTree>& ratchet_tree) {
  return guarded([&] {
    auto message = decode<MlsMessage>(welcome_bytes);
    if (message.version != protocol_version_mls10) fail("unsupported protocol version");
    auto* welcome_body = std::get_if<Welcome>(&message.body);
    if (welcome_body == nullptr) fail("not a welcome message");
    const auto& welcome = *welcome_body;
    if (welcome.cipher_suite != cipher_suite_id) fail("welcome uses an unsupported cipher suite");
    const auto& kp = bundle.key_package;
    auto reference = kp.reference();
    // A welcome can serve several newcomers, so the entry is picked by the reference of the own
    // key package.
    auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                              [&](const EncryptedGroupSecrets& e) { return e.new_member == reference; });
    if (entry == welcome.secrets.end()) fail("welcome is not for this key package");
    auto secrets = decode<GroupSecrets>(suite::decrypt_with_label(bundle.init_private_key, "Welcome",
                                                                  welcome.encrypted_group_info,
                                                                  entry->encrypted_group_secrets));
    if (!secrets.psks.empty()) fail("pre-shared keys are not supported");
    auto psk_secret = key_schedule::zero_secret();
    auto welcome_secret = key_schedule::welcome_secret(secrets.joiner_secret, psk_secret);
    auto info = decode<GroupInfo>(welcome_aead_open(welcome_secret, welcome.encrypted_group_info));
    const auto& context = info.group_context;
    if (context.version != protocol_version_mls10 || context.cipher_suite != cipher_suite_id) {
      fail("group uses an unsupported version or cipher suite");
    }

    GroupState s;
    s.config = config;
    // A tree given by the caller wins over the one in the extension. Either way it goes through
    // the same checks below.
    if (ratchet_tree) {
      s.tree = *ratchet_tree;
    } else {
      auto ext = find_extension(info.extensions, ExtensionType::ratchet_tree);
      if (!ext) fail("welcome carries no ratchet tree");
      s.tree = RatchetTree::from_nodes(decode<RatchetTreeNodes>(ext->extension_data));
    }
    const auto* signer_leaf = s.tree.leaf(info.signer);
    if (signer_leaf == nullptr) fail("group info signer is not a member");
    if (!suite::verify_with_label(signer_leaf->signature_key, "GroupInfoTBS", info.to_be_signed(), info.signature)) {
      fail("group info signature does not verify");
    }
    // The signer's key was read from this tree, so the tree must in turn match the hash in the
    // signed context; otherwise tree and group info could belong to different states.
    if (s.tree.tree_hash() != context.tree_hash) fail("ratchet tree does not match the group's tree hash");
    s.tree.validate(context.group_id);
    auto own = s.tree.find_leaf(kp.leaf_node);
    if (!own) fail("own key package leaf is not in the tree");
    s.own_leaf = *own;
    // A mismatch caught here gives a clear error at once, instead of a group that fails later when
    // a secret encrypted to this leaf cannot be opened.
    if (hpke::public_key_of(bundle.encryption_private_key) != kp.leaf_node.encryption_key) {
      fail("encryption private key does not match the key package");
    }
    s.private_keys.set(tree_math::leaf_to_node(s.own_leaf), bundle.encryption_private_key);
    if (secrets.path_secret) {
      // This is the same ancestor add_member chose, with the group info's signer in the
      // committer's place. Without a path secret, the leaf key is the one private key the state
      // starts with.
      auto ancestor =
          tree_math::common_ancestor(tree_math::leaf_to_node(s.own_leaf), tree_math::leaf_to_node(info.signer));
      treekem::absorb_path_secret(s.tree, info.signer, ancestor, secrets.path_secret->path_secret, s.private_keys);
    }

    s.epoch_secrets = key_schedule::from_joiner_secret(secrets.joiner_secret, psk_secret, context);
    // Recomputing the tag shows that the secrets derived here agree with those of the member who
    // made the welcome, so it is compared before the state is completed.
    auto expected_tag = key_schedule::confirmation_tag(s.epoch_secrets.confirmation_key, context.confirmed_transcript_hash);
    if (!vumo::core::crypto::constant_time_equal(expected_tag, info.confirmation_tag)) {
      fail("group info confirmation tag does not verify");
    }
    s.context = context;
    s.confirmation_tag = info.confirmation_tag;
    s.interim_transcript_hash = key_schedule::interim_transcript_hash(context.confirmed_transcript_hash, s.confirmation_tag);
    s.message_secrets = SecretTree(s.epoch_secrets.encryption_secret, s.tree.leaf_count());
    return Group(std::move(s));
  });
}

// Protects application data for the current epoch. It works on the group's own message secrets,
// which move on with the message, so the state has to be saved afterwards: an older copy would use
// the same ratchet step again.
Result<Bytes> Group::encrypt(ByteView plaintext, const SignatureKeyPair& signer, ByteView authenticated_data) {
  return guarded([&] {
    auto& s = state_;
    const auto* own = s.tree.leaf(s.own_leaf);
    if (own == nullptr || own->signature_key != signer.public_key) fail("signer does not match the own leaf");
    AuthenticatedContent content;
    content.wire_format = WireFormat::private_message;
    content.content.group_id = s.context.group_id;
    content.content.epoch = s.context.epoch;
    content.content.sender = {SenderType::member, s.own_leaf};
    content.content.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
    content.content.body = Bytes(plaintext.begin(), plaintext.end());
    // The group context is part of what is signed, and decrypt() verifies with its own, so a
    // message cannot be carried over to another epoch or group.
    content.sign(signer, s.context);
    auto message = protection::encrypt(content, s.message_secrets, s.epoch_secrets.sender_data_secret, s.config.padding);
    return encode(MlsMessage{protocol_version_mls10, std::move(message)});
  });
}

Result<ReceivedMessage> Group::decrypt(ByteView mls_message) {
  return guarded([&] {
    auto& s = state_;
    auto message = decode<MlsMessage>(mls_message);
    if (message.version != protocol_version_mls10) fail("unsupported protocol version");
    auto* private_message = std::get_if<PrivateMessage>(&message.body);
    if (private_message == nullptr) fail("not a private message");
    if (private_message->group_id != s.context.group_id) fail("message is for another group");
    // Secrets of past epochs are not kept, so after add_member has moved the group from epoch 0 to
    // 1, a late message from epoch 0 ends here.
    if (private_message->epoch != s.context.epoch) fail("message is for another epoch");
    if (private_message->content_type != ContentType::application) fail("handshake messages are not processed here");
    // Another member knows every ratchet of the epoch and can make content that decrypts under
    // any sender's key; only the signature proves the sender. The ratchets move on in a copy
    // that replaces the group's only once the signature verifies, so such a message cannot
    // burn a key the real sender still needs.
    auto secrets = s.message_secrets;
    auto content = protection::decrypt(*private_message, secrets, s.epoch_secrets.sender_data_secret,
                                       s.config.ratchet_limits);
    auto sender = content.content.sender.index;
    const auto* leaf = s.tree.leaf(sender);
    if (leaf == nullptr) fail("sender leaf is blank");
    if (sender == s.own_leaf) fail("message claims to come from the own leaf");
    if (!content.verify(leaf->signature_key, s.context)) fail("message signature does not verify");
    s.message_secrets = std::move(secrets);
    ReceivedMessage out;
    out.sender_leaf = sender;
    out.sender_signature_key = leaf->signature_key;
    out.sender_credential = leaf->credential;
    out.authenticated_data = std::move(content.content.authenticated_data);
    out.application_data = std::get<Bytes>(std::move(content.content.body));
    return out;
  });
}

// Decoding runs through GroupState::fields, which refuses a format number other than 1. A change
// to the field list therefore needs a new number and a way to read the old layout.
Result<Group> Group::deserialize(ByteView bytes) {
  return guarded([&] { return Group(decode<GroupState>(bytes)); });
}

Result<Group> Group::from_state(GroupState state) {
  return guarded([&] {
    if (state.context.group_id.empty()) fail("group state has no group id");
    // The range is tested before the lookup, so an index past the tree is reported as a blank leaf
    // and never reaches leaf().
    if (state.own_leaf >= state.tree.leaf_count() || state.tree.leaf(state.own_leaf) == nullptr) {
      fail("group state's own leaf is blank");
    }
    if (state.message_secrets.leaf_count() != state.tree.leaf_count()) {
      fail("group state's message secrets do not fit its tree");
    }
    return Group(std::move(state));
  });
}

}  // namespace vumo::core::mls
