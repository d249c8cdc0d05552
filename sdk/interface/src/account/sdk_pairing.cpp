/*
 * Exports the blocking C call that asks Account for a pairing code and hands it out as a string
 * buffer; when there is no code, the call still returns STATUS_OK and sets *out to null.
 */
#include <optional>
#include <string>
#include <utility>

#include "account/frames.hpp"
#include "account/handle.hpp"
#include "records/records.hpp"

extern "C" {

VUMO_EXPORT vumo_status vumo_account_sdk_pairing_code(vumo_account* account, vumo_string_buffer** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto code = vumo::interface::blocking_frame_5s<std::optional<std::string>>([&](auto completion) {
    vumo::core::account::Account::sdk_pairing_code(parts, std::move(completion));
  });
  if (!code) return vumo::interface::status_of(code);
  *out = *code ? vumo::interface::string_buffer_from_text(std::move(**code)) : nullptr;
  return STATUS_OK;
}

}  // extern "C"
