/*
 * Derives the secrets of an MLS epoch and the hashes that chain one commit to the next. The init
 * secret of the old epoch and the commit secret give the joiner secret, which yields the welcome
 * secret and, with the group context, the epoch secret from which the rest branch off. One of
 * these branches is the init secret for the following epoch. The functions keep no state, so the
 * caller must supply inputs of the right epoch.
 */
#include "mls/key_schedule.hpp"

namespace vumo::core::mls::key_schedule {
namespace {

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

Bytes zero_secret() { return Bytes(hash_length, 0); }

// The context is that of the epoch being entered, so members who disagree on its tree hash or
// transcript end up with different secrets.
Bytes joiner_secret(ByteView init_secret, ByteView commit_secret, const GroupContext& context) {
  return suite::expand_with_label(suite::extract(init_secret, commit_secret), "joiner", encode(context), hash_length);
}

Bytes welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  return suite::derive_secret(suite::extract(joiner_secret, psk_secret), "welcome");
}

// Starts at the joiner secret because a new member gets that from the welcome and never sees the
// old init secret. add_member and join both come through here, which keeps their results equal.
EpochSecrets from_joiner_secret(ByteView joiner, ByteView psk_secret, const GroupContext& context) {
  EpochSecrets s;
  s.joiner_secret.assign(joiner.begin(), joiner.end());
  auto member_prk = suite::extract(joiner, psk_secret);
  // Must stay the same derivation as welcome_secret(), which a joiner uses to open the group info
  // before it knows the context needed for the epoch secret.
  s.welcome_secret = suite::derive_secret(member_prk, "welcome");
  s.epoch_secret = suite::expand_with_label(member_prk, "epoch", encode(context), hash_length);
  s.sender_data_secret = suite::derive_secret(s.epoch_secret, "sender data");
  s.encryption_secret = suite::derive_secret(s.epoch_secret, "encryption");
  s.exporter_secret = suite::derive_secret(s.epoch_secret, "exporter");
  s.external_secret = suite::derive_secret(s.epoch_secret, "external");
  s.confirmation_key = suite::derive_secret(s.epoch_secret, "confirm");
  s.membership_key = suite::derive_secret(s.epoch_secret, "membership");
  s.resumption_psk = suite::derive_secret(s.epoch_secret, "resumption");
  s.epoch_authenticator = suite::derive_secret(s.epoch_secret, "authentication");
  s.init_secret = suite::derive_secret(s.epoch_secret, "init");
  return s;
}

EpochSecrets derive(ByteView init_secret, ByteView commit_secret, ByteView psk_secret, const GroupContext& context) {
  return from_joiner_secret(joiner_secret(init_secret, commit_secret, context), psk_secret, context);
}

Bytes welcome_key(ByteView welcome_secret) {
  return suite::expand_with_label(welcome_secret, "key", {}, aead_key_length);
}

Bytes welcome_nonce(ByteView welcome_secret) {
  return suite::expand_with_label(welcome_secret, "nonce", {}, aead_nonce_length);
}

Bytes external_public_key(ByteView external_secret) { return hpke::derive_key_pair(external_secret).public_key; }

// The label selects a separate secret first, and the context is hashed to a fixed size, so it may
// have any length.
Bytes export_secret(ByteView exporter_secret, std::string_view label, ByteView context, std::size_t length) {
  return suite::expand_with_label(suite::derive_secret(exporter_secret, label), "exported", suite::hash(context),
                                  length);
}

Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return suite::mac(confirmation_key, confirmed_transcript_hash);
}

// The confirmation tag cannot be part of this input, as it is computed from the resulting hash; it
// joins the chain in interim_transcript_hash.
Bytes confirmed_transcript_hash(ByteView interim_transcript_hash_before, const AuthenticatedContent& commit) {
  return suite::hash(concat(interim_transcript_hash_before, commit.confirmed_transcript_hash_input()));
}

Bytes interim_transcript_hash(ByteView confirmed_transcript_hash, ByteView confirmation_tag) {
  Writer w;
  // The tag goes through Writer so that it is hashed in its encoded form, not as bare bytes.
  w(Bytes(confirmation_tag.begin(), confirmation_tag.end()));
  return suite::hash(concat(confirmed_transcript_hash, w.out));
}

}  // namespace vumo::core::mls::key_schedule
