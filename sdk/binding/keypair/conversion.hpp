#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vumo.h>

#include "internal/convert.hpp"
#include "internal/defect.hpp"

namespace vumo::binding::keypair::detail {

// A key of this system is 33 bytes, but the flat interface wraps addresses that a peer sent
// whatever their length, so a key handle may hold more or fewer. A longer key must not stop
// the process, and the text of a shorter one must not carry the buffer's zero fill.
inline constexpr std::size_t kKeyByteLength = 33;
inline constexpr std::size_t kKeyTextLength = 2 * kKeyByteLength;
// No address of this system comes near this; a key that claims more is a broken handle.
inline constexpr std::size_t kLongestKeyText = std::size_t{1} << 30;

template <class Key>
using Encode = vumo_status (*)(const Key*, char*, std::size_t);
template <class Key>
using AsBytes = vumo_status (*)(const Key*, std::uint8_t*, std::size_t);

// The key's lower-case hexadecimal text: one call with the 66-character buffer for every key
// of the usual length, a larger buffer only for a longer key.
template <class Key>
std::string encodeKey(const Key* key, Encode<Key> encode) {
  std::size_t length = kKeyTextLength;
  for (;;) {
    std::string buffer(length, '\0');
    const vumo_status code = encode(key, buffer.data(), buffer.size());
    if (code == STATUS_OK) {
      // Hexadecimal digits are never NUL: the text ends where the zero fill begins.
      buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
      return buffer;
    }
    if (code != STATUS_INPUT_BUFFER_INSUFFICIENT || length >= kLongestKeyText) {
      internal::defect(vumo_status_message(code));
    }
    length *= 2;
  }
}

// The key's bytes: one call with the 33-byte buffer for every key of the usual length; a
// longer key is measured by its text first.
template <class Key>
binding::Bytes keyBytes(const Key* key, Encode<Key> encode, AsBytes<Key> asBytes, const char* defectMessage) {
  binding::Bytes bytes(kKeyByteLength, 0);
  vumo_status code = asBytes(key, bytes.data(), bytes.size());
  if (code == STATUS_INPUT_BUFFER_INSUFFICIENT) {
    bytes.assign(encodeKey(key, encode).size() / 2, 0);
    code = asBytes(key, bytes.data(), bytes.size());
  }
  if (code != STATUS_OK) internal::defect(defectMessage != nullptr ? defectMessage : vumo_status_message(code));
  return bytes;
}

}  // namespace vumo::binding::keypair::detail
