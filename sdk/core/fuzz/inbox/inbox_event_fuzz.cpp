// One message event from the relay, stored by the account's inbox on a real store and handed
// to the messaging event handler: the first byte picks the body table (commit, welcome, group
// message, key package), the rest is the event's content. A welcome that reaches the
// application is joined from the store with the account's key package, as accepting it does.
// Every input starts from the same stores. Whatever the content, nothing crashes, and a group
// message that was not delivered leaves the group's state as it was: the peer's next message
// still decrypts.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../working_store.hpp"
#include "account/callbacks.hpp"
#include "account/inbox.hpp"
#include "inbox_fixture.hpp"

namespace {

using namespace inbox_fuzz;

const Fixture& fixture() {
  static const Fixture instance = build(fuzz_store::process_directory("vumo-inbox-fuzz"));
  return instance;
}

// The account's store, open until the process ends.
fuzz_store::WorkingStore& working_store() {
  static auto* instance =
      new fuzz_store::WorkingStore(fixture().directory / "account.db", fixture().directory / "work.db", store_key());
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)working_store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  constexpr std::uint8_t kTypes[] = {kCommit, kWelcome, kMessage, kKeyPackage};
  const std::uint8_t type = kTypes[data[0] % 4];
  fuzz_store::WorkingStore& store = working_store();
  store.reset();
  const auto& slot = store.storage;

  bool delivered = false;
  auto callbacks = std::make_shared<account::AccountCallbacks>();
  callbacks->on_message = [&](account::ReceivedMessage) { delivered = true; };
  callbacks->on_welcome = [&](account::Welcome welcome) {
    (void)storage::Transaction::run(*slot->load(), [&](Connection& c) -> Result<void> {
      auto joined = crypto::e2e::mls_group_create_from_welcome(c, welcome.welcome);
      if (!joined) return fail(joined.error());
      if (joined->group_address.size() != 33 || joined->member_addresses.empty()) std::abort();
      return {};
    });
  };
  boost::asio::io_context context;
  account::AccountParts parts{context.get_executor(), slot, account::make_slot<transport::websocket::Websocket>(),
                              account::make_slot<transport::rpc::Rpc>(), nullptr, callbacks,
                              std::make_shared<account::inbox::InboxState>()};

  const Bytes& recipient = type == kMessage ? f.group : f.own.public_key;
  transport::websocket::InboundMessage message{f.peer.public_key, recipient, Bytes(data + 1, data + size),
                                               1'750'000'000, 1, type};
  auto outcome = account::inbox::enqueue(*slot->load(), *parts.inbox, message);
  if (outcome && *outcome == account::inbox::EnqueueOutcome::Next) account::inbox::drain(parts);

  if (type == kMessage && !delivered) {
    auto probe = storage::Transaction::run(*slot->load(), [&](Connection& c) {
      return crypto::e2e::mls_group_decrypt(c, f.group, f.probe);
    });
    if (!probe) std::abort();
  }
  return 0;
}
