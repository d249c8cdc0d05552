#pragma once

// The epoch key schedule (RFC 9420 §8) and the transcript hashes (§8.2).

#include "mls/messages.hpp"

namespace vumo::core::mls {

struct EpochSecrets {
  Bytes joiner_secret;
  Bytes welcome_secret;
  Bytes epoch_secret;
  Bytes sender_data_secret;
  Bytes encryption_secret;
  Bytes exporter_secret;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  Bytes epoch_authenticator;
  Bytes init_secret;  // the next epoch's

  template <class S>
  void fields(S& s) {
    s(joiner_secret);
    s(welcome_secret);
    s(epoch_secret);
    s(sender_data_secret);
    s(encryption_secret);
    s(exporter_secret);
    s(external_secret);
    s(confirmation_key);
    s(membership_key);
    s(resumption_psk);
    s(epoch_authenticator);
    s(init_secret);
  }
};

namespace key_schedule {

Bytes zero_secret();

// From the previous epoch's init secret and this epoch's commit secret.
Bytes joiner_secret(ByteView init_secret, ByteView commit_secret, const GroupContext& context);
// Everything else in the epoch follows from the joiner secret (a joining member starts here).
EpochSecrets from_joiner_secret(ByteView joiner_secret, ByteView psk_secret, const GroupContext& context);
EpochSecrets derive(ByteView init_secret, ByteView commit_secret, ByteView psk_secret, const GroupContext& context);

Bytes welcome_secret(ByteView joiner_secret, ByteView psk_secret);
Bytes welcome_key(ByteView welcome_secret);
Bytes welcome_nonce(ByteView welcome_secret);

Bytes external_public_key(ByteView external_secret);
Bytes export_secret(ByteView exporter_secret, std::string_view label, ByteView context, std::size_t length);

Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);
Bytes confirmed_transcript_hash(ByteView interim_transcript_hash_before, const AuthenticatedContent& commit);
Bytes interim_transcript_hash(ByteView confirmed_transcript_hash, ByteView confirmation_tag);

}  // namespace key_schedule
}  // namespace vumo::core::mls
