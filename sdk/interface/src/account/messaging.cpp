/*
 * Exports the C calls that send messages and notifications for an account and open a sealed
 * notification that has arrived. A send takes the parts of the account core, gives them to Account
 * with a completion, and turns the result into a status, either by waiting in a frame or through
 * the caller's callback. Receiving asks nothing of Account: the payload text is decoded, the
 * exchange key pair comes from the local store, and the opened bytes are decoded into a
 * notification.
 */
#include <cstring>
#include <span>
#include <utility>

#include "account/async_calls.hpp"
#include "account/frames.hpp"
#include "account/handle.hpp"
#include "encoding/base64.hpp"
#include "encoding/utf8.hpp"
#include "event/notification.hpp"
#include "keypair/keypair.hpp"
#include "records/records.hpp"
#include "storage/identity_queries.hpp"

namespace {

using vumo::core::Result;
using vumo::core::SdkErrorKind;
using vumo::core::account::Account;
using vumo::core::keypair::ExchangeKeyPair;
using vumo::core::storage::Connection;

// Only an exchange key pair can open a box sealed to an exchange address: a signing pair
// stored at the same bytes is no key for it.
Result<ExchangeKeyPair> exchange_key_pair(Connection& connection, const vumo_bytes& address) {
  // The outer Result reports a store failure, the optional inside it a missing row. Both a missing
  // row and a row that is no exchange pair end as KeyPairNotFound.
  auto found = vumo::core::storage::query::keypair_exchange_by_address(connection, address);
  if (!found) return std::unexpected(found.error());
  // The order matters: the size test comes before the read of public_key[0], so a short or empty
  // key is refused without being indexed.
  if (!*found || (*found)->public_key.size() != vumo::core::keypair::kPublicKeySize ||
      (*found)->public_key[0] != static_cast<std::uint8_t>(vumo::core::keypair::KeyType::Exchange) ||
      (*found)->secret_key.size() != vumo::core::keypair::kExchangeSecretKeySize) {
    return vumo::core::fail(SdkErrorKind::KeyPairNotFound);
  }
  return std::move(**found);
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_status vumo_account_message_send(vumo_account* account, const vumo_signing_public_key* to_address,
                                                  vumo_message_content* content) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  // The lambda borrows the parameters by reference, which works because the result is awaited here
  // before they go out of scope.
  auto sent = vumo::interface::blocking_frame<void>([&](auto completion) {
    Account::message_send(parts, to_address->bytes, content->content, std::move(completion));
  });
  return vumo::interface::status_of(sent);
}

VUMO_EXPORT vumo_status vumo_account_notification_send(vumo_account* account,
                                                       const vumo_signing_public_key* to_address,
                                                       const vumo_message_content_summary* summary) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto sent = vumo::interface::blocking_frame<void>([&](auto completion) {
    Account::notification_send(parts, to_address->bytes, summary->summary, std::move(completion));
  });
  return vumo::interface::status_of(sent);
}

VUMO_EXPORT void vumo_account_notification_send_async(vumo_account* account,
                                                      const vumo_signing_public_key* to_address,
                                                      const vumo_message_content_summary* summary,
                                                      vumo_completion_status_cb* completion, void* user_data) {
  // The account goes in unchecked, so a null one is left to async_status_call.
  vumo::interface::async_status_call(account, completion, user_data, [&](auto& parts, auto done) {
    Account::notification_send(parts, to_address->bytes, summary->summary, std::move(done));
  });
}

VUMO_EXPORT vumo_status vumo_account_notification_receive(vumo_account* account,
                                                          const vumo_exchange_public_key* exchange_address,
                                                          const char* payload, vumo_notification** out) {
  // strlen reads up to the first NUL, so the payload has to be a terminated string.
  const std::string text = vumo::core::encoding::lossy_utf8(
      std::span(reinterpret_cast<const std::uint8_t*>(payload), std::strlen(payload)));
  auto sealed = vumo::core::encoding::base64url_decode(text);
  if (!sealed) return STATUS_MESSAGE_ENCODING_INVALID;
  // Tested after the payload is decoded: a malformed payload gives STATUS_MESSAGE_ENCODING_INVALID
  // even with a null account.
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // The key pair is moved out of the frame, so opening and decoding run after the store work has
  // ended.
  auto key_pair = vumo::interface::local_store_frame(
      *account, [&](Connection& connection) { return exchange_key_pair(connection, exchange_address->bytes); });
  if (!key_pair) return vumo::interface::status_of(key_pair);
  auto opened = key_pair->open_sealed(*sealed);
  if (!opened) return vumo::interface::status_of(opened);
  auto notification = vumo::core::event::Notification::decode(*opened);
  // From here nothing fails with a status; on the earlier returns *out keeps what the caller had
  // in it.
  if (!notification) return vumo::interface::status_of(notification);
  *out = new vumo_notification{std::move(*notification)};
  return STATUS_OK;
}

}  // extern "C"
