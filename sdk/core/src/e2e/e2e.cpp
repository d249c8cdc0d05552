#include "e2e/e2e.hpp"

#include <algorithm>
#include <exception>
#include <expected>
#include <string>

#include "e2e/mls_storage_provider.hpp"
#include "encoding/hex.hpp"
#include "log/log.hpp"
#include "mls/tree_math.hpp"
#include "time/ntp.hpp"

namespace vumo::core::crypto::e2e {
namespace {

using storage::transaction::mls_key_encode_bytes;
using storage::transaction::MlsStorageProvider;

constexpr std::string_view log_target = "vumo_sdk::crypto::e2e";
// Where the engine's own remarks go, apart from the operations' lines.
constexpr std::string_view engine_log_target = "vumo_sdk::mls::group";
constexpr std::uint16_t last_resort_extension = 0x000A;
constexpr std::uint64_t lifetime_before_now = 3600;
constexpr std::uint64_t lifetime_after_now = 7257600;  // 84 days

// Logs an engine failure, or a store failure met while the engine works, and gives the one
// error callers see for all of them.
std::unexpected<SdkError> mls_error(std::string_view description) {
  log::write(log::Level::Warn, log_target, std::string("mls error: ").append(description));
  return fail(SdkErrorKind::StorageUnknown);
}

void log_group_line(std::string_view text, ByteView group_address) {
  if (!log::enabled(log::Level::Debug)) return;
  log::write(log::Level::Debug, log_target, std::string(text).append(encoding::hex_encode(group_address)));
}

// Runs engine code that reports failures by throwing; the description comes back instead.
template <class F>
auto engine_call(F&& body) -> std::expected<decltype(body()), std::string> {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The host's clock, not the network-corrected one: lifetimes are checked against the peers'
// host clocks as well.
std::uint64_t system_now() { return static_cast<std::uint64_t>(time::ntp::unix_seconds(time::ntp::system_now())); }

mls::Lifetime lifetime_at(std::uint64_t now) { return {now - lifetime_before_now, now + lifetime_after_now}; }

struct MlsIdentity {
  mls::Credential credential;
  mls::SignatureKeyPair signer;
};

// The basic credential names the whole 33-byte address; the MLS signature key is the Ed25519
// key after the type byte, and the engine signs with the seed half of libsodium's secret key.
std::expected<MlsIdentity, std::string> identity_of(const keypair::SigningKeyPair& key_pair) {
  if (key_pair.public_key.size() < keypair::kPublicKeySize ||
      key_pair.secret_key.size() != keypair::kSigningSecretKeySize) {
    return std::unexpected(std::string("signing key pair has the wrong length"));
  }
  MlsIdentity identity;
  identity.credential.credential_type = mls::CredentialType::basic;
  identity.credential.identity = key_pair.public_key;
  identity.signer.public_key.assign(key_pair.public_key.begin() + 1, key_pair.public_key.begin() + 33);
  identity.signer.private_key.assign(key_pair.secret_key.begin(), key_pair.secret_key.begin() + 32);
  // libsodium's secret key is already the expanded form (seed, then public key); handing it
  // over spares a key derivation on every signature. Only when its public half is the key
  // the credential names, so a signature never mixes one key's seed with another's public key.
  if (std::equal(key_pair.secret_key.begin() + 32, key_pair.secret_key.end(), key_pair.public_key.begin() + 1,
                 key_pair.public_key.begin() + 33)) {
    identity.signer.expanded_private_key = key_pair.secret_key;
  }
  return identity;
}

// The HPKE key pairs the own member holds in the group's current epoch, leaf first.
std::expected<std::vector<EncryptionKeyPair>, std::string> own_key_pairs(const mls::GroupState& state) {
  return engine_call([&] {
    auto entries = state.private_keys.entries;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.node < b.node; });
    std::vector<EncryptionKeyPair> key_pairs;
    for (const auto& entry : entries) {
      key_pairs.push_back({mls::hpke::public_key_of(entry.private_key), entry.private_key});
    }
    return key_pairs;
  });
}

StoredGroup stored_group(const mls::GroupState& state, const MlsJoinConfig& config) {
  StoredGroup group;
  group.state = state;
  group.state.private_keys = {};  // kept as epoch key pairs instead
  group.join_config = config;
  group.group_state = MlsGroupState::operational;
  group.resumption_psks.max_number_of_psks = config.number_of_resumption_psks;
  return group;
}

Bytes signing_address_of(ByteView signature_key) {
  Bytes address;
  address.reserve(keypair::kPublicKeySize);
  address.push_back(static_cast<std::uint8_t>(keypair::KeyType::Signing));
  address.insert(address.end(), signature_key.begin(), signature_key.end());
  return address;
}

// The stored group that messages are sent and read in: a group that is not stored is
// KeyPairNotFound, one that has ended an engine failure.
Result<StoredGroup> load_active_group(MlsStorageProvider& store, ByteView group_address) {
  auto loaded = store.load_group_state(group_address);
  if (!loaded) return mls_error(loaded.error().text());
  if (!*loaded) return fail(SdkErrorKind::KeyPairNotFound);
  if ((*loaded)->group_state == MlsGroupState::inactive) return mls_error("the group is no longer active");
  return std::move(**loaded);
}

// Stops at the first store failure, which is reported the engine's way.
#define VUMO_E2E_STORE(call)                                      \
  do {                                                            \
    if (auto stored_ = (call); !stored_) return mls_error(stored_.error().text()); \
  } while (false)

}  // namespace

MlsJoinConfig default_join_config() { return MlsJoinConfig{}; }


Result<KeyPackageCreated> mls_key_package_create(storage::Connection& connection,
                                                 const keypair::SigningKeyPair& signing_key_pair) {
  auto identity = identity_of(signing_key_pair);
  if (!identity) return mls_error(identity.error());
  auto bundle = mls::create_key_package(identity->credential, identity->signer, mls::default_capabilities(),
                                        lifetime_at(system_now()));
  if (!bundle) return mls_error(bundle.error().message);
  auto reference = engine_call([&] { return bundle->key_package.reference(); });
  if (!reference) return mls_error(reference.error());

  MlsStorageProvider store(connection);
  VUMO_E2E_STORE(store.write_key_package(*reference, *bundle));

  auto encoded = engine_call([&] { return mls::encode(bundle->key_package); });
  if (!encoded) return mls_error("failed to encode key package");
  // The reference handed out is computed from the very bytes the peer will hash.
  auto handed_out = engine_call([&] { return mls::suite::ref_hash("MLS 1.0 KeyPackage Reference", *encoded); });
  if (!handed_out) return mls_error(handed_out.error());
  return KeyPackageCreated{mls_key_encode_bytes(*handed_out), std::move(*encoded)};
}

Result<GroupCreated> mls_group_create_with_members(storage::Connection& connection, ByteView group_address,
                                                   const keypair::SigningKeyPair& creator,
                                                   ByteView member_key_package) {
  log_group_line("mls_group_create_with_members group_address: ", group_address);
  MlsStorageProvider store(connection);
  auto identity = identity_of(creator);
  if (!identity) return mls_error(identity.error());

  // Saving a new group over a stored one would destroy that conversation's keys.
  auto exists = store.group_exists(group_address);
  if (!exists) return mls_error(exists.error().text());
  if (*exists) return mls_error("a group with this id is already stored");

  const auto now = system_now();
  const auto config = default_join_config();
  auto group = mls::Group::create(Bytes(group_address.begin(), group_address.end()), identity->credential,
                                  identity->signer, mls::default_capabilities(), lifetime_at(now),
                                  config.group_config());
  if (!group) return mls_error(group.error().message);
  const std::uint32_t own_leaf = group->own_leaf();

  auto stored = stored_group(group->state(), config);
  VUMO_E2E_STORE(store.save_group_state(stored));
  auto first_keys = own_key_pairs(group->state());
  if (!first_keys) return mls_error(first_keys.error());
  VUMO_E2E_STORE(store.write_epoch_key_pairs(group_address, group->epoch(), own_leaf, *first_keys));
  if (auto interned = store.group_create(group_address); !interned) return fail(interned.error());

  // One KeyPackage from the start of the bytes; whatever follows it is not looked at.
  auto used = engine_call([&] {
    std::size_t length = 0;
    mls::decode_prefix<mls::KeyPackage>(member_key_package, length);
    return length;
  });
  if (!used) return mls_error(used.error());
  const std::uint64_t previous_epoch = group->epoch();
  auto added = group->add_member(member_key_package.first(*used), identity->signer, now);
  if (!added) return mls_error(added.error().message);

  // The engine stages and merges the commit in one step; the stored state passes through
  // the same stages all the same.
  VUMO_E2E_STORE(store.write_group_state(group_address, MlsGroupState::pending_commit));
  VUMO_E2E_STORE(store.write_group_state(group_address, MlsGroupState::operational));
  (void)store.read_epoch_key_pairs(group_address, previous_epoch, own_leaf);
  const auto& s = group->state();
  VUMO_E2E_STORE(
      store.write_group_epoch_data(group_address, s.tree, s.confirmation_tag, s.context, s.interim_transcript_hash));
  VUMO_E2E_STORE(store.write_epoch_secrets(group_address, s.epoch_secrets));
  VUMO_E2E_STORE(store.write_message_secrets(group_address, s.message_secrets));
  auto keys = own_key_pairs(s);
  if (!keys) return mls_error(keys.error());
  VUMO_E2E_STORE(store.write_epoch_key_pairs(group_address, s.context.epoch, own_leaf, *keys));
  VUMO_E2E_STORE(store.delete_epoch_key_pairs(group_address, previous_epoch, own_leaf));
  const auto* own_leaf_node = s.tree.leaf(own_leaf);
  if (own_leaf_node == nullptr) return mls_error("own leaf is blank after the commit");
  VUMO_E2E_STORE(store.delete_encryption_key_pair(own_leaf_node->encryption_key));
  VUMO_E2E_STORE(store.clear_proposal_queue(group_address));
  stored.resumption_psks.add(s.context.epoch, s.epoch_secrets.resumption_psk);
  VUMO_E2E_STORE(store.write_resumption_psk_store(group_address, stored.resumption_psks));
  VUMO_E2E_STORE(store.delete_own_leaf_nodes(group_address));
  return GroupCreated{std::move(added->commit), std::move(added->welcome)};
}

Result<GroupJoined> mls_group_create_from_welcome(storage::Connection& connection, ByteView welcome_bytes) {
  log::write(log::Level::Debug, log_target, "mls_group_create_from_welcome");
  auto message = engine_call([&] { return mls::decode<mls::MlsMessage>(welcome_bytes); });
  if (!message) return mls_error(message.error());
  const auto* welcome = std::get_if<mls::Welcome>(&message->body);
  if (welcome == nullptr) return fail(SdkErrorKind::StorageUnknown);

  MlsStorageProvider store(connection);
  std::optional<mls::KeyPackageBundle> bundle;
  for (const auto& entry : welcome->secrets) {
    auto found = store.read_key_package(entry.new_member);
    if (!found) return mls_error(found.error().text());
    if (*found) {
      bundle = std::move(**found);
      break;
    }
  }
  if (!bundle) return mls_error("no key package is stored for any entry of the welcome");

  const auto config = default_join_config();
  auto group = mls::Group::join(welcome_bytes, *bundle, config.group_config());
  if (!group) return mls_error(group.error().message);
  const auto& s = group->state();

  // Everything the join accepts is checked before the store is written: the group id names
  // the group in the account's tables and on the relay, so it must be a signing address, and
  // it must not replace a conversation the account already has.
  auto address = keypair::SigningPublicKey::from_bytes(s.context.group_id);
  if (!address) return fail(address.error());
  GroupJoined joined;
  joined.group_address = address->bytes();
  for (std::uint32_t leaf = 0; leaf < s.tree.leaf_count(); ++leaf) {
    const auto* node = s.tree.leaf(leaf);
    if (node == nullptr) continue;
    if (node->signature_key.size() != keypair::kPublicKeySize - 1) {
      return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
    }
    joined.member_addresses.push_back(signing_address_of(node->signature_key));
  }
  auto exists = store.group_exists(joined.group_address);
  if (!exists) return mls_error(exists.error().text());
  if (*exists) return mls_error("a group with this id is already stored");
  auto keys = own_key_pairs(s);
  if (!keys) return mls_error(keys.error());

  const bool last_resort =
      std::any_of(bundle->key_package.extensions.begin(), bundle->key_package.extensions.end(),
                  [](const mls::Extension& e) { return e.extension_type == last_resort_extension; });
  if (last_resort) {
    log::write(log::Level::Debug, engine_log_target, "Key package has last resort extension, not deleting");
  } else {
    auto reference = engine_call([&] { return bundle->key_package.reference(); });
    if (!reference) return mls_error(reference.error());
    VUMO_E2E_STORE(store.delete_key_package(*reference));
  }
  const ByteView group_id = joined.group_address;
  VUMO_E2E_STORE(
      store.write_group_epoch_data(group_id, s.tree, s.confirmation_tag, s.context, s.interim_transcript_hash));
  VUMO_E2E_STORE(store.write_epoch_key_pairs(group_id, s.context.epoch, s.own_leaf, *keys));
  VUMO_E2E_STORE(store.save_group_state(stored_group(s, config)));
  if (auto interned = store.group_create(group_id); !interned) return fail(interned.error());

  log_group_line("mls_group_create_from_welcome group_address: ", group_id);
  return joined;
}

Result<Bytes> mls_group_encrypt(storage::Connection& connection, ByteView group_address,
                                const keypair::SigningKeyPair& signing_key_pair, ByteView plaintext) {
  log_group_line("mls_group_encrypt group_address: ", group_address);
  MlsStorageProvider store(connection);
  auto loaded = load_active_group(store, group_address);
  if (!loaded) return fail(loaded.error());
  auto& stored = *loaded;
  if (!stored.queued_proposals.empty()) return mls_error("the group has pending proposals");
  auto identity = identity_of(signing_key_pair);
  if (!identity) return mls_error(identity.error());

  auto group = mls::Group::from_state(std::move(stored.state));
  if (!group) return mls_error(group.error().message);
  auto message = group->encrypt(plaintext, identity->signer);
  if (!message) return mls_error(message.error().message);
  VUMO_E2E_STORE(store.write_message_secrets(group_address, group->state().message_secrets));
  return std::move(*message);
}

Result<DecryptedMessage> mls_group_decrypt(storage::Connection& connection, ByteView group_address,
                                           ByteView mls_message) {
  log_group_line("mls_group_decrypt group_address: ", group_address);
  auto message = engine_call([&] { return mls::decode<mls::MlsMessage>(mls_message); });
  if (!message) return mls_error(message.error());
  const auto* private_message = std::get_if<mls::PrivateMessage>(&message->body);
  if (private_message == nullptr) return fail(SdkErrorKind::StorageUnknown);

  MlsStorageProvider store(connection);
  auto loaded = load_active_group(store, group_address);
  if (!loaded) return fail(loaded.error());
  auto& stored = *loaded;
  // Membership and epoch never change after creation or join: a proposal or commit of this
  // group and epoch is refused without being applied. One for another group or epoch fails
  // in the engine like any stray message.
  if (private_message->content_type != mls::ContentType::application &&
      private_message->group_id == stored.state.context.group_id &&
      private_message->epoch == stored.state.context.epoch) {
    return fail(SdkErrorKind::StorageUnknown);
  }

  auto group = mls::Group::from_state(std::move(stored.state));
  if (!group) return mls_error(group.error().message);
  auto received = group->decrypt(mls_message);
  if (!received) return mls_error(received.error().message);
  if (received->sender_signature_key.size() != keypair::kPublicKeySize - 1) {
    return mls_error("sender signature key has the wrong length");
  }
  // The used key is gone from the saved ratchet, and the next message is measured from here.
  VUMO_E2E_STORE(store.write_message_secrets(group_address, group->state().message_secrets));

  DecryptedMessage out;
  out.plaintext = std::move(received->application_data);
  out.sender_leaf = received->sender_leaf;
  out.sender_address = signing_address_of(received->sender_signature_key);
  return out;
}

}  // namespace vumo::core::crypto::e2e
