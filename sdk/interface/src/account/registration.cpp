/*
 * Exports the blocking and the asynchronous C call that register an address through Account and
 * hand out the token that may come of it. Both need an account whose core has an integrity object,
 * and both keep three outcomes apart: an error status, STATUS_OK with a token, and STATUS_OK with
 * a null token.
 */
#include <optional>
#include <utility>

#include "account/frames.hpp"
#include "account/handle.hpp"
#include "records/records.hpp"

namespace {

using vumo::core::Result;
using vumo::core::account::Account;
using vumo::core::account::Bytes;
using Registered = std::optional<vumo::core::token::Token>;

}  // namespace

extern "C" {

VUMO_EXPORT vumo_status vumo_account_sdk_register(vumo_account* account, const vumo_signing_public_key* address,
                                                  vumo_token** out) {
  // A caller that reads *out after STATUS_OK without a token must not find its own garbage.
  *out = nullptr;
  // The null test has to come first, as the second operand dereferences the account.
  if (account == nullptr || account->core->integrity() == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto registered = vumo::interface::blocking_frame_5s<Registered>([&](auto completion) {
    Account::sdk_register(parts, Bytes(address->bytes), std::move(completion));
  });
  if (!registered) return vumo::interface::status_of(registered);
  // A registration without a token is a success, and *out then keeps the null set at the start.
  if (*registered) *out = new vumo_token{std::move(**registered)};
  return STATUS_OK;
}

VUMO_EXPORT void vumo_account_sdk_register_async(vumo_account* account, const vumo_signing_public_key* address,
                                                 vumo_completion_token_cb* completion, void* user_data) {
  const vumo_completion_token_cb call = completion == nullptr ? nullptr : *completion;
  if (call == nullptr) return;
  if (account == nullptr || account->core->integrity() == nullptr) {
    // Answered on the calling thread, with no registration started.
    return call(user_data, STATUS_ACCOUNT_NOT_CONFIGURED, nullptr);
  }
  auto parts = account->core->parts();
  vumo::interface::async_frame<Registered>(
      *account, [&](auto done) { Account::sdk_register(parts, Bytes(address->bytes), std::move(done)); },
      [call, user_data](Result<Registered> registered) {
        if (!registered) return call(user_data, vumo::interface::status_of(registered), nullptr);
        // The same rule as in the blocking call: the callback must expect a null token together
        // with STATUS_OK.
        call(user_data, STATUS_OK, *registered ? new vumo_token{std::move(**registered)} : nullptr);
      });
}

}  // extern "C"
