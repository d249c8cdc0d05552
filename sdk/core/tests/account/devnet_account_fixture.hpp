#pragma once

// Blocking callers of the inbox operations over the shared devnet fixture, as the flat
// interface waits for them.

#include "account/account.hpp"
#include "devnet_fixture.hpp"

namespace account_test {

using namespace vumo::core;
using namespace std::chrono_literals;
using vumo::core::account::testing::log_recorder;
using vumo::core::account::testing::Seen;
using vumo::core::account::testing::store_key;
using Bytes = std::vector<std::uint8_t>;

class DevnetAccount : public account::testing::DevnetFixture {
 protected:
  // Runs `body` in one transaction on the account's own store connection.
  template <class Body>
  auto in_store(account::Account& account, Body body) {
    return storage::Transaction::run(*account.storage()->load(), body);
  }
};

inline Result<Bytes> open_inbox(account::Account& account, std::int64_t expires) {
  auto [completion, receiver] = account::deliver_result<Bytes>();
  account::Account::inbox_open(account.parts(), expires, std::move(completion));
  return receiver.wait();
}

inline Result<void> close_inbox(account::Account& account, const Bytes& address) {
  auto [completion, receiver] = account::deliver_result<void>();
  account::Account::inbox_close(account.parts(), address, std::move(completion));
  return receiver.wait();
}

}  // namespace account_test
