#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "keypair/keypair.hpp"

namespace vumo::core::token {

// The account's network identity: its identity signing key pair and the registration token
// the network gave it. Shared by the account and its clients; each cell is replaced as a
// whole by one atomic store, so readers never see half of a value and take no lock.
class Authenticator {
 public:
  void set_keypair(std::optional<keypair::SigningKeyPair> pair);
  void set_registration_token(std::optional<keypair::Bytes> token);

  // Empty when not set.
  std::shared_ptr<const keypair::SigningKeyPair> keypair() const { return keypair_.load(); }
  std::shared_ptr<const keypair::Bytes> registration_token() const { return registration_token_.load(); }

 private:
  std::atomic<std::shared_ptr<const keypair::SigningKeyPair>> keypair_;
  std::atomic<std::shared_ptr<const keypair::Bytes>> registration_token_;
};

}  // namespace vumo::core::token
