#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/tls.hpp"
#include "keypair/keypair.hpp"

namespace vumo::devnet {

// The devnet's `rpc.Api`: identity documents kept in memory, every submitted operation
// validated by the SDK's own document execution before it is kept.
//
// DocumentScan is a small deterministic scanner: it takes the referenced object from the
// object source, decrypts it with the referenced key and reads the plaintext as UTF-8 lines
// "key=value" (a line without "=" is a key with an empty value, blank lines are skipped).
// The first "document_type" line names the document type; every other line becomes a field,
// in order. Unknown object: 404; a reference that is not a 32-byte id and a 44-byte key, a
// key that does not open the object or a plaintext that is not UTF-8: 400.
//
// Registration tokens are issued by the devnet's own key to every attested caller.
class RpcServer {
 public:
  struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: an ephemeral port
    std::optional<TlsIdentity> tls;
    // Where DocumentScan finds the ciphertext of an object id; every scan is 404 without one.
    std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> object_source;
    // The key that signs registration tokens; a fresh one for every start when absent.
    std::optional<core::keypair::SigningKeyPair> issuer;
    // Identity documents there from the start, each its 33-byte address and the signed
    // operation that creates it, validated as a submitted one is.
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> identities;

    // What an earlier run kept, taken as it was then validated: documents (address ->
    // operations in sequence) and backups. An identity above whose document is among them is
    // not executed again.
    struct Backup {
      std::string holder;  // DID text
      std::vector<std::uint8_t> key;
      std::vector<std::string> credentials;  // JSON
    };
    std::map<std::vector<std::uint8_t>, std::vector<std::vector<std::uint8_t>>> documents;
    std::vector<Backup> backups;
    // Told of each accepted operation and backup, under the lock that orders them, so that a
    // keeper sees them in the order they took effect. False: it could not be kept, and the
    // request fails with 500 and leaves nothing behind.
    std::function<bool(std::span<const std::uint8_t> address, std::span<const std::uint8_t> operation)> on_operation;
    std::function<bool(const Backup&)> on_backup;
  };

  // Listening when it returns; the text says why it could not.
  static std::expected<std::unique_ptr<RpcServer>, std::string> start(const Settings& settings);
  ~RpcServer();

  std::uint16_t port() const;
  // How many IdentityResolve calls were answered, so tests can tell a cached answer.
  std::uint64_t identity_resolve_calls() const;

  // What it was asked to push, in arrival order, for tests to open as the receiver would.
  struct PushNotification {
    std::string payload;                           // base64url text of the sealed notification
    std::vector<std::vector<std::uint8_t>> tokens;  // as the request listed them
  };
  std::vector<PushNotification> push_notifications() const;

  // Every backup restore request as it arrived: its encoded content and its attestation.
  struct BackupRestoreCall {
    std::vector<std::uint8_t> content;
    bool play_integrity = false;  // else DeviceCheck
    std::vector<std::uint8_t> application;
    std::vector<std::uint8_t> attestation_token;
  };
  std::vector<BackupRestoreCall> backup_restores() const;

  // The public key that registration tokens name as their issuer.
  const std::vector<std::uint8_t>& issuer_public_key() const;

  // Test hooks. The identity tokens of the last 1024 Register requests received, oldest first
  // (empty for a request without one).
  std::vector<std::vector<std::uint8_t>> register_identity_tokens() const;
  // Fault injection: changes every registration token after it is issued; empty: none.
  void set_registration_tamper(std::function<void(std::vector<std::uint8_t>& token)> tamper);

 private:
  struct Impl;
  explicit RpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::devnet
