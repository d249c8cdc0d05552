#include "account/account.hpp"

namespace vumo::core::account {

// Stands in for message sending until it lands, so that everything that sends links.
void Account::message_send(const AccountParts&, Bytes, message::Content&, Completion<void> completion) {
  completion(fail(SdkErrorKind::AccountNotConfigured));
}

}  // namespace vumo::core::account
