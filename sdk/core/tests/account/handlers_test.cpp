// The relay answer handlers on a real store: what the application hears, and which outbox and
// subscription rows an answer removes.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "account/handlers.hpp"
#include "account/inbox.hpp"
#include "storage/connection.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/statement.hpp"

namespace vumo::core::account {
namespace {

namespace ws = transport::websocket;
using Bytes = std::vector<std::uint8_t>;

// Each test calls the handlers directly and then checks two places: the vectors filled by the
// callbacks, and the rows left in an on-disk store. GoogleTest builds a new fixture for each test,
// so sequences and addresses can repeat between tests without clashing.
class RelayAnswerHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vumo-handlers-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the pattern must be a mutable string;
    // afterwards it holds the real directory name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    auto opened = storage::Connection::open((directory_ / "store.db").string(), Bytes(32, 0x5A));
    ASSERT_TRUE(opened) << opened.error();
    storage_->store(std::make_shared<storage::Connection>(std::move(*opened)));
    for (const Bytes* address : {&own_, &group_, &inbox_, &other_inbox_})
      ASSERT_TRUE(storage::query::address_create(connection(), *address));

    auto callbacks = std::make_shared<AccountCallbacks>();
    // Both callbacks capture the fixture by pointer, so the handlers may only be called while the
    // fixture is alive.
    callbacks->on_acknowledgement = [this](Bytes reference) { acknowledged_.push_back(std::move(reference)); };
    callbacks->on_error = [this](Bytes reference, SdkError error) {
      refused_.emplace_back(std::move(reference), error.kind());
    };
    AccountParts parts;
    // No test runs this context, so the effects the tests check have to happen inside the handler
    // call itself.
    parts.runtime = context_.get_executor();
    // The handlers receive the slot rather than a connection, which is how emptying it in a test
    // reaches handlers that were built earlier.
    parts.storage = storage_;
    parts.websocket = make_slot<transport::websocket::Websocket>();
    parts.rpc = make_slot<transport::rpc::Rpc>();
    parts.callbacks = callbacks;
    handlers_ = make_websocket_handlers(parts);
  }
  void TearDown() override {
    // The slot gives up its connection before the directory holding the database file is deleted.
    storage_->take();
    std::filesystem::remove_all(directory_);
  }

  // The slot must be filled when this is called: a test that takes the store has to put it back
  // before reading rows.
  storage::Connection& connection() { return *storage_->load(); }

  // Returns the first column of the first row as text, with NULL read as an empty string. The
  // statement must yield at least one row.
  std::string query(const std::string& sql) {
    auto statement = storage::statement::prepare(connection(), sql);
    EXPECT_TRUE(statement);
    auto row = storage::statement::step_row(*statement);
    EXPECT_TRUE(row && *row);
    auto text = storage::statement::column_text_optional(*statement);
    return text && *text ? **text : "";
  }
  // Lists the queued sequences in id order, so rows 1 and 2 give "1 2". group_concat yields NULL
  // over no rows, which ifnull turns into an empty string; the inner ORDER BY fixes the order
  // being joined.
  std::string outbox() { return query("SELECT ifnull(group_concat(sequence, ' '), '') FROM (SELECT * FROM outbox ORDER BY id);"); }

  ws::EventReceipt receipt(std::uint64_t sequence, std::optional<Bytes> reference) {
    return ws::EventReceipt{own_, group_, std::move(reference), sequence, 2};
  }

  Bytes own_ = Bytes(33, 0x01);
  Bytes group_ = Bytes(33, 0x02);
  Bytes inbox_ = Bytes(33, 0x03);
  Bytes other_inbox_ = Bytes(33, 0x04);
  std::filesystem::path directory_;
  boost::asio::io_context context_;
  SharedSlot<storage::Connection> storage_ = make_slot<storage::Connection>();
  std::shared_ptr<const ws::WebsocketHandlers> handlers_;
  std::vector<Bytes> acknowledged_;
  std::vector<std::pair<Bytes, SdkErrorKind>> refused_;
};

TEST_F(RelayAnswerHandlers, AnAnsweredEventLeavesTheOutboxAndAReferenceIsReported) {
  // One row is queued for each combination tried below: acknowledged or refused, with or without a
  // reference.
  for (std::int64_t sequence : {1, 2, 3, 4})
    ASSERT_TRUE(storage::query::outbox_create(connection(), 2, std::nullopt, own_, group_, Bytes{1}, 50, sequence));

  handlers_->acknowledgement(receipt(1, Bytes{0xAA}));
  handlers_->acknowledgement(receipt(2, std::nullopt));
  handlers_->error(ws::EventError{SdkErrorKind::WebsocketProtocolRequestInvalid, receipt(3, Bytes{0xBB})});
  handlers_->error(ws::EventError{SdkErrorKind::WebsocketProtocolPayloadTooLarge, receipt(4, std::nullopt)});
  // All four rows go, so removal does not depend on the reference; only the callbacks do.
  EXPECT_EQ(outbox(), "");
  EXPECT_EQ(acknowledged_, std::vector<Bytes>{Bytes{0xAA}});
  // The size is asserted fatally because the next lines index the first element.
  ASSERT_EQ(refused_.size(), 1u);
  EXPECT_EQ(refused_[0].first, Bytes{0xBB});
  EXPECT_EQ(refused_[0].second, SdkErrorKind::WebsocketProtocolRequestInvalid);

  // An answer whose row is already gone is still reported and changes nothing.
  handlers_->acknowledgement(receipt(1, Bytes{0xAA}));
  EXPECT_EQ(acknowledged_.size(), 2u);
}

TEST_F(RelayAnswerHandlers, AClosedInboxLosesItsSubscriptionsAndTheRowsQueuedForIt) {
  ASSERT_TRUE(storage::query::outbox_create(connection(), 2, std::nullopt, own_, inbox_, Bytes{1}, 50, 1));
  ASSERT_TRUE(storage::query::outbox_create(connection(), 2, std::nullopt, own_, inbox_, Bytes{1}, 50, 2));
  ASSERT_TRUE(storage::query::outbox_create(connection(), 2, std::nullopt, own_, other_inbox_, Bytes{1}, 50, 3));
  // The offsets 10, 20 and 30 differ so that the surviving subscription can be recognised by its
  // offset alone.
  ASSERT_TRUE(storage::query::subscription_create(connection(), inbox_, own_, 10));
  ASSERT_TRUE(storage::query::subscription_create(connection(), inbox_, group_, 20));
  ASSERT_TRUE(storage::query::subscription_create(connection(), other_inbox_, own_, 30));

  // There is no receipt here, so the rows to remove can only be found through the inbox named in
  // the error. Both subscriptions to that inbox go, the one under own_ and the one under group_.
  handlers_->error(ws::EventError{SdkError::websocket_protocol_inbox_closed(own_, inbox_), std::nullopt});
  EXPECT_EQ(query("SELECT group_concat(offset, ' ') FROM subscriptions;"), "30");
  EXPECT_EQ(outbox(), "3");
  EXPECT_TRUE(refused_.empty());
}

TEST_F(RelayAnswerHandlers, AnswersAfterShutdownTookTheStoreAreDropped) {
  ASSERT_TRUE(storage::query::outbox_create(connection(), 2, std::nullopt, own_, group_, Bytes{1}, 50, 1));
  // The local variable keeps the connection open while the slot is empty, so the same store can be
  // examined afterwards.
  auto store = storage_->take();
  handlers_->acknowledgement(receipt(1, Bytes{0xAA}));
  handlers_->error(ws::EventError{SdkErrorKind::WebsocketProtocolRequestInvalid, receipt(1, Bytes{0xAA})});
  EXPECT_TRUE(acknowledged_.empty());
  EXPECT_TRUE(refused_.empty());
  storage_->store(std::move(store));
  // Row 1 is still queued, which shows that neither answer touched the store while the slot was
  // empty.
  EXPECT_EQ(outbox(), "1");
}

}  // namespace
}  // namespace vumo::core::account
