#include "account/inbox.hpp"

namespace vumo::core::account::inbox {

// Stands in until the account's inbox lands; nothing is stored for it to hand on yet.
void drain(const AccountParts&) {}

}  // namespace vumo::core::account::inbox
