// What the account does with a peer's content once its group message has decrypted: the first
// byte picks where the message comes from (see content_fixture.hpp), the rest is the
// plaintext, the message envelope as the peer's account encoded it, handed to the messaging
// event handler as the inbox hands on a decrypted group message. A response that names a stored task completes it (a discovery
// response may send a pairing request back into the group, an accepted pairing response
// executes its identity operation and stores its presentations); anything else reaches
// on_message. Every input starts from the same store, and the work the handler hands to the
// account's runtime runs too (with no relay or rpc service, it fails at once). Whatever the
// content, nothing crashes.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../working_store.hpp"
#include "account/callbacks.hpp"
#include "account/inbox.hpp"
#include "account/messaging_event.hpp"
#include "content_fixture.hpp"

namespace {

using namespace content_fuzz;

const Fixture& fixture() {
  static const Fixture instance = build_with_tasks(fuzz_store::process_directory("vumo-content-fuzz"));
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
  static const std::vector<Origin> from = origins(fixture());
  const Origin& origin = from[data[0] % from.size()];
  fuzz_store::WorkingStore& store = working_store();
  store.reset();

  auto callbacks = std::make_shared<account::AccountCallbacks>();
  callbacks->on_message = [](account::ReceivedMessage) {};
  boost::asio::io_context context;
  account::AccountParts parts{context.get_executor(), store.storage, account::make_slot<transport::websocket::Websocket>(),
                              account::make_slot<transport::rpc::Rpc>(), nullptr, callbacks,
                              std::make_shared<account::inbox::InboxState>()};
  const storage::InboxMessage message{storage::InboxEventKind::DecryptedMessage, origin.sender, origin.recipient,
                                      Bytes(data + 1, data + size), 1'750'000'000, 1};
  account::handle_messaging_event(parts, message);
  context.run();
  return 0;
}
