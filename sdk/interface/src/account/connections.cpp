/*
 * C entry points for connecting two addresses and for finding the group address that results. A
 * blocking export runs the core operation in a frame that hands its outcome back as a `Result`,
 * which becomes a status and, on success, a newly allocated handle in `out`. The `_async` twins
 * start the same core operations but leave the outcome to the caller's completion. The two group
 * lookups and the out-of-band negotiation work on the account's store instead, through a store
 * frame. The helpers at the top keep the error mapping and the handle creation the same across
 * these paths.
 */
#include <optional>
#include <utility>

#include "account/async_calls.hpp"
#include "account/frames.hpp"
#include "account/handle.hpp"
#include "account/out_of_band.hpp"
#include "records/records.hpp"
#include "storage/messaging_queries.hpp"

namespace {

using vumo::core::Result;
using vumo::core::SdkErrorKind;
using vumo::core::account::Account;
using vumo::core::account::Bytes;
using vumo::core::storage::Connection;

// Group lookups: no row is "no key pair", an address too short to be one a broken store.
Result<Bytes> found_address(Result<std::optional<Bytes>> row) {
  // The row has two layers: a failed query is passed on with its own error, while a query that
  // worked but found nothing becomes KeyPairNotFound.
  if (!row) return std::unexpected(row.error());
  if (!*row) return vumo::core::fail(SdkErrorKind::KeyPairNotFound);
  // The bound is exclusive: 32 bytes are refused, 33 are the shortest address let through.
  if ((*row)->size() <= 32) return vumo::core::fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  return std::move(**row);
}

// Shared end of the blocking exports that answer with an address. `*out` is written only on
// success, so after an error the caller finds its pointer as it was; on success the new handle
// belongs to the caller.
vumo_status write_address(const Result<Bytes>& address, vumo_signing_public_key** out) {
  if (!address) return vumo::interface::status_of(address);
  *out = new vumo_signing_public_key{*address};
  return STATUS_OK;
}

// The handle of the two _async twins that complete with a group address.
Result<vumo_signing_public_key*> address_key(Result<Bytes> address) {
  // An error passes through before anything is allocated, so a failed call leaves no handle to
  // release.
  if (!address) return std::unexpected(address.error());
  return new vumo_signing_public_key{std::move(*address)};
}

}  // namespace

extern "C" {

// Blocks until the frame has the outcome of the negotiation. There is nothing to hand out, hence
// the `void` frame: success or the error is all the status carries.
VUMO_EXPORT vumo_status vumo_account_connection_negotiate(vumo_account* account,
                                                          const vumo_signing_public_key* as_address,
                                                          const vumo_signing_public_key* with_address,
                                                          int64_t expires) {
  // Has to come before `account->core` is read. The address handles are dereferenced without such
  // a check, so they must not be null.
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto sent = vumo::interface::blocking_frame<void>([&](auto completion) {
    Account::connection_negotiate(parts, as_address->bytes, with_address->bytes, expires, std::move(completion));
  });
  return vumo::interface::status_of(sent);
}

// The account goes to async_status_call unchecked, and the outcome reaches `completion` with
// `user_data`. The lambda refers to this function's own parameters, so it may run only before this
// export returns.
VUMO_EXPORT void vumo_account_connection_negotiate_async(vumo_account* account,
                                                         const vumo_signing_public_key* as_address,
                                                         const vumo_signing_public_key* with_address, int64_t expires,
                                                         vumo_completion_status_cb* completion, void* user_data) {
  vumo::interface::async_status_call(account, completion, user_data, [&](auto& parts, auto done) {
    Account::connection_negotiate(parts, as_address->bytes, with_address->bytes, expires, std::move(done));
  });
}

VUMO_EXPORT vumo_status vumo_account_connection_negotiate_out_of_band(vumo_account* account,
                                                                      const vumo_signing_public_key* as_address,
                                                                      int64_t expires, vumo_key_package** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // The frame supplies `now` together with the connection, so `expires` is handled against the
  // frame's time and not a clock read here. No completion is involved: the key package is the
  // direct result, and passing it to the other side is left to the caller.
  auto made = vumo::interface::local_store_frame_at_network_now(
      *account, [&](Connection& connection, std::int64_t now) {
        return vumo::core::account::negotiate_out_of_band(connection, as_address->bytes, expires, now);
      });
  if (!made) return vumo::interface::status_of(made);
  *out = new vumo_key_package{std::move(*made)};
  return STATUS_OK;
}

// Answers with the address of the group, as accept does on the other side; the key package is read
// through its handle and stays the caller's.
VUMO_EXPORT vumo_status vumo_account_connection_establish(vumo_account* account,
                                                          const vumo_signing_public_key* as_address,
                                                          const vumo_key_package* key_package,
                                                          vumo_signing_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto group = vumo::interface::blocking_frame<Bytes>([&](auto completion) {
    Account::connection_establish(parts, as_address->bytes, key_package->key_package, std::move(completion));
  });
  return write_address(group, out);
}

// Same operation as the blocking export, but address_key turns the group address into the handle
// given to `completion`, where write_address would have filled `out`.
VUMO_EXPORT void vumo_account_connection_establish_async(vumo_account* account,
                                                         const vumo_signing_public_key* as_address,
                                                         const vumo_key_package* key_package,
                                                         vumo_completion_signing_public_key_cb* completion,
                                                         void* user_data) {
  vumo::interface::async_handle_call<Bytes>(
      account, completion, user_data,
      [&](auto& parts, auto done) {
        Account::connection_establish(parts, as_address->bytes, key_package->key_package, std::move(done));
      },
      address_key);
}

VUMO_EXPORT vumo_status vumo_account_connection_accept(vumo_account* account,
                                                       const vumo_signing_public_key* as_address,
                                                       const vumo_welcome* welcome, vumo_signing_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  // The frame returns the group address or the error of the accept; write_address then makes a
  // handle or a status of it.
  auto group = vumo::interface::blocking_frame<Bytes>([&](auto completion) {
    Account::connection_accept(parts, as_address->bytes, welcome->welcome, std::move(completion));
  });
  return write_address(group, out);
}

// The welcome and the address are read when the lambda starts the operation, through references to
// this function's parameters, so the lambda must not be kept beyond this call.
VUMO_EXPORT void vumo_account_connection_accept_async(vumo_account* account, const vumo_signing_public_key* as_address,
                                                      const vumo_welcome* welcome,
                                                      vumo_completion_signing_public_key_cb* completion,
                                                      void* user_data) {
  vumo::interface::async_handle_call<Bytes>(
      account, completion, user_data,
      [&](auto& parts, auto done) {
        Account::connection_accept(parts, as_address->bytes, welcome->welcome, std::move(done));
      },
      address_key);
}

VUMO_EXPORT vumo_status vumo_account_group_member_as(vumo_account* account,
                                                     const vumo_signing_public_key* group_address,
                                                     vumo_signing_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // found_address runs inside the frame, so a missing row or a short address is already an error
  // when the frame returns, and write_address needs no case of its own for it.
  auto member = vumo::interface::local_store_frame(*account, [&](Connection& connection) {
    return found_address(vumo::core::storage::query::group_member_by_group(connection, group_address->bytes));
  });
  return write_address(member, out);
}

// The counterpart of the lookup above: it starts from a member's address and answers with the
// group, with the same errors for no row and for a short address.
VUMO_EXPORT vumo_status vumo_account_group_with(vumo_account* account, const vumo_signing_public_key* address,
                                                vumo_signing_public_key** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto group = vumo::interface::local_store_frame(*account, [&](Connection& connection) {
    return found_address(vumo::core::storage::query::group_by_member_and_purpose(connection, address->bytes));
  });
  return write_address(group, out);
}

}  // extern "C"
