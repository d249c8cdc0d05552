// The pairing code through vumo.h against the devnet: the export of the 5 s blocking frame.

#include <string>

#include "devnet_accounts.hpp"

namespace vumo::interface::testing {
namespace {

using AccountPairing = DevnetAccounts;

// EXPECT_EQ records a failure without stopping, so a failed call that leaves the pointer null
// yields an empty string.
std::string pairing_code(vumo_account* account) {
  vumo_string_buffer* code = nullptr;
  EXPECT_EQ(vumo_account_sdk_pairing_code(account, &code), STATUS_OK);
  if (code == nullptr) return {};
  // Copies the text while the buffer still exists; the returned string outlives the destroy below.
  std::string text = vumo_string_buffer_ptr(code);
  vumo_string_buffer_destroy(code);
  return text;
}

TEST_F(AccountPairing, TheCodeIsMadeOnceAndAnsweredAgain) {
  Seen seen;
  vumo_account* account = connected("store", seen);
  const std::string first = pairing_code(account);
  EXPECT_FALSE(first.empty());
  // The first buffer is already destroyed, so this compares text from two separate calls, not
  // pointers.
  EXPECT_EQ(pairing_code(account), first);
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
}

TEST_F(AccountPairing, UnconfiguredAccountAnswers4AndLeavesTheOutParameter) {
  vumo_account* account = vumo_account_init();
  // A non-null marker, never dereferenced, tells an untouched out parameter from one set to null.
  auto* untouched = reinterpret_cast<vumo_string_buffer*>(0x1);
  EXPECT_EQ(vumo_account_sdk_pairing_code(account, &untouched), STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_EQ(untouched, reinterpret_cast<vumo_string_buffer*>(0x1));
  EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
  vumo_string_buffer_destroy(nullptr);
}

}  // namespace
}  // namespace vumo::interface::testing
