// One message event from the relay, stored by the account's inbox on a real store and handed
// to the messaging event handler: the first byte picks the body table (commit, welcome, group
// message, key package), the rest is the event's content. A welcome that reaches the
// application is joined from the store with the account's key package, as accepting it does.
// Every input starts from the same stores. Whatever the content, nothing crashes, and a group
// message that was not delivered leaves the group's state as it was: the peer's next message
// still decrypts.
#include <sqlcipher4/sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "account/callbacks.hpp"
#include "account/inbox.hpp"
#include "inbox_fixture.hpp"

namespace {

using namespace inbox_fuzz;

const Fixture& fixture() {
  static const Fixture instance =
      build(std::filesystem::temp_directory_path() / ("vumo-inbox-fuzz-" + std::to_string(::getpid())));
  return instance;
}

void exec(sqlite3* handle, const std::string& sql) {
  if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// `text` as an SQL string literal.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The account's store, open once. The store at rest stays attached as "pristine", and every
// table an input changed is copied back from it before the next input.
struct WorkingStore {
  account::SharedSlot<Connection> storage = account::make_slot<Connection>();
  std::vector<std::string> tables;

  WorkingStore() {
    const Fixture& f = fixture();
    const auto work = f.directory / "work.db";
    std::filesystem::copy_file(f.directory / "account.db", work, std::filesystem::copy_options::overwrite_existing);
    auto opened = Connection::open(work.string(), store_key());
    if (!opened) std::abort();
    // Wiping every buffer the engine frees costs more than the rest of an input.
    exec(opened->handle(), "PRAGMA cipher_memory_security = OFF;");
    const Bytes key = store_key();
    exec(opened->handle(), "ATTACH DATABASE " + quoted((f.directory / "account.db").string()) + " AS pristine KEY " +
                               quoted(std::string(key.begin(), key.end())) + ";");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(opened->handle(), "SELECT name FROM pristine.sqlite_master WHERE type = 'table';", -1,
                           &statement, nullptr) != SQLITE_OK) {
      std::abort();
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    storage->store(std::make_shared<Connection>(std::move(*opened)));
  }

  // Rewriting a table re-encrypts its pages; only the few an input changed are rewritten.
  void reset() {
    std::string sql = "BEGIN IMMEDIATE;";
    for (const auto& table : tables) {
      const std::string main = "main.\"" + table + "\"", pristine = "pristine.\"" + table + "\"";
      sql += "DELETE FROM " + main + " WHERE (SELECT EXISTS (SELECT * FROM " + main + " EXCEPT SELECT * FROM " +
             pristine + ") OR EXISTS (SELECT * FROM " + pristine + " EXCEPT SELECT * FROM " + main + "));";
      sql += "INSERT INTO " + main + " SELECT * FROM " + pristine + " WHERE NOT EXISTS (SELECT * FROM " + main + ");";
    }
    exec(storage->load()->handle(), sql + "COMMIT;");
  }
};

WorkingStore& working_store() {
  static WorkingStore* instance = new WorkingStore;  // open until the process ends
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
  WorkingStore& store = working_store();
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
