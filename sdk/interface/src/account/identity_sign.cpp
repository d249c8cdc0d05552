// Signing an identity operation with the keychain's keys, without publishing it: one store
// transaction on the calling thread.

#include "account/frames.hpp"
#include "account/handle.hpp"
#include "account/identity_sign.hpp"
#include "records/values.hpp"

extern "C" {

VUMO_EXPORT vumo_status vumo_account_identity_sign(vumo_account* account, vumo_identity_operation* operation) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto signed_operation = vumo::interface::local_store_frame(*account, [&](vumo::core::storage::Connection& connection) {
    return vumo::core::account::identity_sign(connection, operation->operation);
  });
  return vumo::interface::status_of(signed_operation);
}

}  // extern "C"
