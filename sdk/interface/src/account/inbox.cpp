/*
 * Opens, closes and lists the account's inboxes, each named by a signing public key. Opening and
 * closing start an operation in the core and block the caller until it ends; opening also has a
 * twin that reports through a completion. Listing stays local: it selects the stored signing key
 * pairs by the inbox role and returns their public keys.
 */
#include <utility>

#include "account/async_calls.hpp"
#include "account/frames.hpp"
#include "account/handle.hpp"
#include "account/inbox_operations.hpp"
#include "records/records.hpp"
#include "storage/identity_queries.hpp"

namespace {

using vumo::core::Result;
using vumo::core::account::Account;
using vumo::core::account::Bytes;

}  // namespace

extern "C" {

// Has no 5 s limit, so call it from a thread that can afford to wait. The expiry goes to the core
// unchanged, with no range check here.
VUMO_EXPORT vumo_status vumo_account_inbox_open(vumo_account* account, int64_t expires,
                                                vumo_signing_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto opened = vumo::interface::blocking_frame<Bytes>(
      [&](auto completion) { Account::inbox_open(parts, expires, std::move(completion)); });
  if (!opened) return vumo::interface::status_of(opened);
  *out = new vumo_signing_public_key{std::move(*opened)};
  return STATUS_OK;
}

VUMO_EXPORT void vumo_account_inbox_open_async(vumo_account* account, int64_t expires,
                                               vumo_completion_signing_public_key_cb* completion, void* user_data) {
  vumo::interface::async_handle_call<Bytes>(
      account, completion, user_data,
      [&](auto& parts, auto done) { Account::inbox_open(parts, expires, std::move(done)); },
      [](Result<Bytes> opened) -> Result<vumo_signing_public_key*> {
        // An error is passed on before any handle exists; on success the key bytes are moved into
        // a new one.
        if (!opened) return std::unexpected(opened.error());
        return new vumo_signing_public_key{std::move(*opened)};
      });
}

VUMO_EXPORT vumo_status vumo_account_inbox_close(vumo_account* account, const vumo_signing_public_key* address) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto closed = vumo::interface::blocking_frame<void>([&](auto completion) {
    Account::inbox_close(parts, address->bytes, std::move(completion));
  });
  return vumo::interface::status_of(closed);
}

VUMO_EXPORT vumo_status vumo_account_inbox_list(vumo_account* account, vumo_collection_signing_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto pairs = vumo::interface::local_store_frame(*account, [](vumo::core::storage::Connection& connection) {
    return vumo::core::storage::query::keypair_signing_by_roles(connection, vumo::core::account::inbox_key_role);
  });
  if (!pairs) return vumo::interface::status_of(pairs);
  auto* collection = new vumo_collection_signing_public_key{};
  // Only the public key of each pair goes out; the rest is dropped with the local result when the
  // function returns.
  for (auto& pair : *pairs) collection->push(std::move(pair.public_key));
  *out = collection;
  return STATUS_OK;
}

}  // extern "C"
