#pragma once

// The account's local copies of objects: `objects` keeps a plaintext under its own hash,
// `object_keys` maps an object id (the hash of its ciphertext) to that plaintext row along
// with the object key. None begins a transaction: the caller runs them inside its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"

namespace vumo::core::storage::query {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct StoredObject {
  std::string mime;
  Bytes data;
};

struct StoredObjectKey {
  Bytes plaintext_hash;
  Bytes key;
};

// A plaintext already stored under `hash` is left as it is.
Result<void> object_create(Connection& connection, ByteView hash, ByteView data, std::string_view mime);
Result<std::optional<StoredObject>> object_lookup(Connection& connection, ByteView hash);

// Ties `object_id` to the plaintext stored under `plaintext_hash`; an id already tied is left
// as it is, and so is the call when no plaintext is stored under that hash: nothing is written.
Result<void> object_key_create(Connection& connection, ByteView plaintext_hash, ByteView object_id, ByteView key);
Result<std::optional<StoredObjectKey>> object_key_lookup(Connection& connection, ByteView object_id);

}  // namespace vumo::core::storage::query
