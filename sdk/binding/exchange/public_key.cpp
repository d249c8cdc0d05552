#include "exchange/public_key.hpp"

#include <array>

#include "internal/defect.hpp"

namespace vumo::binding::exchange {

namespace {
constexpr std::size_t kTextLength = 66;
constexpr std::size_t kByteLength = 33;
}  // namespace

binding::Bytes PublicKey::Bytes() const {
  binding::Bytes bytes(kByteLength, 0);
  if (const vumo_status code = vumo_exchange_public_key_as_bytes(native(), bytes.data(), bytes.size());
      code != STATUS_OK) {
    internal::defect(vumo_status_message(code));
  }
  return bytes;
}

std::string PublicKey::String() const {
  std::array<char, kTextLength> buffer{};
  if (const vumo_status code = vumo_exchange_public_key_encode(native(), buffer.data(), buffer.size());
      code != STATUS_OK) {
    internal::defect(vumo_status_message(code));
  }
  return std::string(buffer.data(), buffer.size());
}

keypair::KeyType PublicKey::Type() const { return keypair::KeyTypeExchange; }

}  // namespace vumo::binding::exchange
