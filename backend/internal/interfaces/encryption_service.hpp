#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zub::interfaces {

// E-mail encryption at rest as the user repository sees it. Implementations are safe to call
// from many threads at once.
class EncryptionService {
 public:
  virtual ~EncryptionService() = default;
  // The stored form of `email` (nonce, ciphertext, tag).
  virtual std::expected<std::vector<std::uint8_t>, std::string> Encrypt(std::string_view email) const = 0;
  virtual std::expected<std::string, std::string> Decrypt(const std::vector<std::uint8_t>& stored) const = 0;
  // Deterministic lookup key: 64 lower-case hex digits of SHA-256 of the unchanged bytes.
  virtual std::string HashEmail(std::string_view email) const = 0;
};

}  // namespace zub::interfaces
