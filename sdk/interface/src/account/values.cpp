// The value store exports: byte values under text keys, each call one store transaction on
// the calling thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "account/frames.hpp"
#include "account/handle.hpp"
#include "records/text_arguments.hpp"
#include "records/values.hpp"
#include "storage/value_queries.hpp"

namespace {

using vumo::core::Result;
using vumo::core::storage::Connection;
using vumo::interface::status_of;
using vumo::interface::utf8_argument;
namespace query = vumo::core::storage::query;

// A NULL value is bound as SQL NULL, which the store refuses.
std::optional<std::span<const std::uint8_t>> value_argument(const uint8_t* value, size_t value_len) {
  // The pointer alone decides: null gives no value whatever value_len says, while a non-null
  // pointer with length 0 gives an empty value, which is something else than SQL NULL.
  if (value == nullptr) return std::nullopt;
  return std::span<const std::uint8_t>(value, value_len);
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_status vumo_account_value_store(vumo_account* account, const char* key, const uint8_t* value,
                                                 size_t value_len) {
  // The key is checked before the account, here and in the other calls, so a malformed key with a
  // null account gives STATUS_PARAMETER_INVALID_UTF8.
  const auto text = utf8_argument(key);
  if (!text) return STATUS_PARAMETER_INVALID_UTF8;
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto stored = vumo::interface::local_store_frame_at_network_now(*account, [&](Connection& connection, std::int64_t now) {
    // The value is passed as a view of the caller's bytes, which must stay unchanged until the
    // frame is done.
    return query::user_value_store(connection, *text, value_argument(value, value_len), now);
  });
  return status_of(stored);
}

// Writes the value and its expiry in one frame, both with the same now, so the two carry one time.
VUMO_EXPORT vumo_status vumo_account_value_store_with_expiry(vumo_account* account, const char* key,
                                                             const uint8_t* value, size_t value_len,
                                                             int64_t expires) {
  const auto text = utf8_argument(key);
  if (!text) return STATUS_PARAMETER_INVALID_UTF8;
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto stored = vumo::interface::local_store_frame_at_network_now(
      *account, [&](Connection& connection, std::int64_t now) -> Result<void> {
        // A refused value, such as a null one, returns here and no expiry is created.
        if (auto written = query::user_value_store(connection, *text, value_argument(value, value_len), now);
            !written) {
          return written;
        }
        // expires is passed on as given; it is not compared with now in this function.
        return query::user_value_expiry_create(connection, *text, now, expires);
      });
  return status_of(stored);
}

VUMO_EXPORT vumo_status vumo_account_value_lookup(vumo_account* account, const char* key, vumo_bytes_buffer** out) {
  const auto text = utf8_argument(key);
  if (!text) return STATUS_PARAMETER_INVALID_UTF8;
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto found = vumo::interface::local_store_frame(
      *account, [&](Connection& connection) { return query::user_value_lookup(connection, *text); });
  // Two layers are tested: the first for a store failure, the second for a key without a value. An
  // empty value that is stored counts as found and gives an empty buffer.
  if (!found) return status_of(found);
  if (!*found) return STATUS_VALUE_NOT_FOUND;
  *out = new vumo_bytes_buffer{std::move(**found)};
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_account_value_keys(vumo_account* account, const char* prefix,
                                                vumo_collection_value_key** out) {
  // A null prefix leaves this unset, and the query gets no prefix at all. An empty string is a
  // prefix that is present, with length 0.
  std::optional<std::string_view> text;
  if (prefix != nullptr) {
    text = utf8_argument(prefix);
    if (!text) return STATUS_PARAMETER_INVALID_UTF8;
  }
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto keys = vumo::interface::local_store_frame(
      *account, [&](Connection& connection) { return query::user_value_keys(connection, text); });
  if (!keys) return status_of(keys);
  // A key holding a NUL byte (stored by other means) has no C text: the listing refuses it
  // rather than hand out a shortened key.
  for (const auto& key : *keys) {
    // All keys are tested before the collection is allocated, so this return leaves nothing to
    // free, and one bad key fails the listing as a whole.
    if (key.find('\0') != std::string::npos) return STATUS_STORAGE_TEXT_UTF8_INVALID;
  }
  auto* collection = new vumo_collection_value_key{};
  // Moves the keys, which is why the NUL test needs a loop of its own ahead of this one. No keys
  // give an empty collection.
  for (auto& key : *keys) collection->push(std::move(key));
  *out = collection;
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_account_value_remove(vumo_account* account, const char* key) {
  const auto text = utf8_argument(key);
  if (!text) return STATUS_PARAMETER_INVALID_UTF8;
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // The status is that of user_value_remove; unlike the look-up, this call has no not-found test
  // of its own.
  auto removed = vumo::interface::local_store_frame(
      *account, [&](Connection& connection) { return query::user_value_remove(connection, *text); });
  return status_of(removed);
}

}  // extern "C"
