#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/encryption_service.hpp"

namespace zub::encryption {

// Administrators' e-mail addresses at rest: AES-256-GCM with a fresh 12-byte nonce per
// address, stored as nonce || ciphertext || 16-byte tag with no associated data, plus an
// unkeyed SHA-256 hash (lower-case hex) by which a user is found. Shared by every thread;
// only the pool of keyed cipher contexts is guarded.
class EncryptionService final : public interfaces::EncryptionService {
 public:
  static constexpr std::size_t key_size = 32;
  static constexpr std::size_t nonce_size = 12;
  static constexpr std::size_t tag_size = 16;

  // Fails with "encryption key must be 32 bytes" for any other length.
  static std::expected<std::shared_ptr<EncryptionService>, std::string> NewEncryptionService(
      std::span<const std::uint8_t> key);
  // Start-up's form: the configured standard base64 text (with padding) of the key.
  static std::expected<std::shared_ptr<EncryptionService>, std::string> FromBase64Key(std::string_view key_text);

  ~EncryptionService() override;

  std::expected<std::vector<std::uint8_t>, std::string> Encrypt(std::string_view email) const override;
  std::expected<std::string, std::string> Decrypt(const std::vector<std::uint8_t>& stored) const override;
  std::string HashEmail(std::string_view email) const override;

 private:
  explicit EncryptionService(std::span<const std::uint8_t> key);

  class Contexts;
  // The key lives only here and in the keyed contexts, all wiped on destruction.
  std::vector<std::uint8_t> key_;
  std::unique_ptr<Contexts> sealing_;
  std::unique_ptr<Contexts> opening_;
};

}  // namespace zub::encryption
