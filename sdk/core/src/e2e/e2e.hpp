#pragma once

// End-to-end encryption of an account's conversations: key packages, two-member MLS groups
// created from a peer's key package or joined from a welcome, and application messages.
//
// Every operation runs synchronously on the caller's thread, on the caller's connection,
// inside an exclusive transaction the caller has begun (`storage::Transaction`); it never
// begins, commits or rolls back, and keeps nothing between calls. When it fails the caller
// rolls back, so an operation's MLS state changes land together or not at all.
//
// Conventions: a failure of the MLS engine, or of the store while the engine works, is logged
// at warn level under "vumo_sdk::crypto::e2e" as "mls error: " followed by its description and
// reported as `StorageUnknown`; a group address with no stored group gives `KeyPairNotFound`
// without a log line. Group operations log a debug line ending in the group address in
// lower-case hexadecimal.
//
// Settings: MLS 1.0, cipher suite 0x0001 (X25519, AES-128-GCM, SHA-256, Ed25519); the signer
// is the account's Ed25519 key pair, whose 33-byte address is the basic credential's identity
// and whose last 32 bytes are the MLS signature key; a group's id is its 33-byte address.

#include <cstdint>
#include <string_view>
#include <vector>

#include "e2e/mls_state.hpp"
#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"
#include "storage/connection.hpp"

namespace vumo::core::crypto::e2e {

struct KeyPackageCreated {
  // The key package reference in the store's key encoding (0x20 and the 32-byte
  // KeyPackageRef): byte for byte the `mls_key_packages.hash_ref` of the stored bundle.
  Bytes reference;
  // The RFC 9420 KeyPackage encoding alone, not wrapped in an MLSMessage: what the peer gets.
  Bytes key_package;
};

struct GroupCreated {
  Bytes commit;   // MLSMessage, PrivateMessage framed in epoch 0
  Bytes welcome;  // MLSMessage, Welcome whose GroupInfo carries the ratchet tree
};

struct GroupJoined {
  Bytes group_address;                  // 33 bytes, type byte 0
  std::vector<Bytes> member_addresses;  // per occupied leaf in leaf order: 0x00 + signature key
};

struct DecryptedMessage {
  Bytes plaintext;
  // Who sent it, so a caller can hold it against the relay's sender: the leaf, and its
  // address (0x00 followed by the leaf's 32-byte signature key, which verified the message).
  std::uint32_t sender_leaf = 0;
  Bytes sender_address;
};

// The join settings every group of this system is created and joined with.
MlsJoinConfig default_join_config();

// A fresh single-use key package for the key pair's address; its bundle (with both private
// keys) is stored under its reference.
Result<KeyPackageCreated> mls_key_package_create(storage::Connection& connection,
                                                 const keypair::SigningKeyPair& signing_key_pair);

// Creates the group named `group_address` with the creator at leaf 0, adds the member of
// `member_key_package` (bytes after the key package are ignored) with a commit that carries an
// update path, merges it and saves epoch 1. A group already stored at the address is refused:
// its state would otherwise be overwritten.
Result<GroupCreated> mls_group_create_with_members(storage::Connection& connection, ByteView group_address,
                                                   const keypair::SigningKeyPair& creator,
                                                   ByteView member_key_package);

// Joins from a welcome (an MLSMessage) made for one of the stored key packages, which it then
// deletes. The group id must be a signing address (33 bytes, type byte 0) that names no group
// already stored; everything is checked before the store is written.
Result<GroupJoined> mls_group_create_from_welcome(storage::Connection& connection, ByteView welcome);

// Encrypts an application message with empty authenticated data and saves the advanced
// sending ratchet.
Result<Bytes> mls_group_encrypt(storage::Connection& connection, ByteView group_address,
                                const keypair::SigningKeyPair& signing_key_pair, ByteView plaintext);

// Decrypts an application message of the group and saves the advanced receiving ratchet, so
// its key is gone (a replay fails) and the window of accepted generations moves with the
// conversation. Proposals and commits are refused without being applied.
Result<DecryptedMessage> mls_group_decrypt(storage::Connection& connection, ByteView group_address,
                                           ByteView mls_message);

}  // namespace vumo::core::crypto::e2e
