// Task processing on a real store: which waiting task a response completes, what each task
// type does next, and that every failure leaves the store as it was.

#include <limits>

#include "../hashgraph/operation_builder.hpp"
#include "account/tasks.hpp"
#include "inbox_test_support.hpp"
#include "storage/task.hpp"

namespace inbox_test {
namespace {

using account::TaskContext;
using message::ResponseStatus;

// Each test stores a task under a reference, builds a response whose response_to is that
// reference, and passes it to process_task in a TaskContext. The outcome is then read from two
// places: the reply and operation left in the context, and the task rows in the store.
class TaskProcessing : public AccountInbox {
 public:
  void SetUp() override {
    AccountInbox::SetUp();
    connect_group();
  }

  // Status 1 is a waiting task, the state from which a response can complete it. The status is set
  // after create, so a test can also store a task that is not waiting. If the row gets no id the
  // result is -1, which matches no row in later queries.
  std::int64_t store_task(std::int64_t type, std::int64_t flags, const Bytes& reference, std::uint8_t status = 1,
                          std::optional<Bytes> state = {}) {
    auto task = storage::Task::create(type);
    task.flags = flags;
    task.status = status;
    task.reference = reference;
    task.state = std::move(state);
    EXPECT_TRUE(in_transaction([&](Connection& c) { return storage::query::task_create(c, task); }));
    return task.id.value_or(-1);
  }
  // Every task row, for comparing the store before and after.
  std::string tasks() {
    // Rows are joined in id order as id:type:status:result, with the result in lower-case
    // hexadecimal to match hex_encode. The outer ifnull turns the NULL that group_concat gives for
    // an empty table into an empty string. Flags, state and parents are not included, so a change
    // to those alone would not show here.
    return text("SELECT ifnull(group_concat(id || ':' || type || ':' || status || ':' || ifnull(lower(hex(result)), '-'), ' '), '') "
                "FROM (SELECT * FROM tasks ORDER BY id);");
  }

  Result<void> process(TaskContext& context) { return account::process_task(store(), context); }

  static message::Content discovery_response(const Bytes& response_to) { return discovery_response_to(response_to); }
  // With valid_operation false the response carries operation bytes that do not decode, while its
  // status can still say accepted.
  message::Content pairing_response(const Bytes& response_to, ResponseStatus status, bool valid_operation = true,
                                    account::Bytes document = {}) {
    return pairing_response_from(peer_, response_to, status, valid_operation, std::move(document));
  }
  // A response as it arrives from `sender` in `recipient`.
  static TaskContext context_for(const message::Content& response, const Bytes& sender, const Bytes& recipient) {
    // Points into the response, at the id of the message being answered. The response must be a
    // discovery or a pairing response, because any other kind leaves this null and it is
    // dereferenced below.
    const Bytes* reference = nullptr;
    if (const auto* discovery = response.get_if<message::DiscoveryResponse>()) reference = &discovery->header.response_to;
    if (const auto* pairing = response.get_if<message::AccountPairingResponse>()) reference = &pairing->header.response_to;
    return TaskContext{message::proto::Content::encode(response), *reference, response.kind(), recipient, sender,
                       response, {}, {}, {}};
  }
  TaskContext from_peer(const message::Content& response) { return context_for(response, peer_.public_key, group_); }
};

TEST_F(TaskProcessing, AResponseThatNamesNoStoredTaskChangesNothing) {
  const auto response = discovery_response(Bytes(20, 0x01));
  auto context = from_peer(response);
  // An unknown reference is not an error: processing succeeds and has nothing to do.
  ASSERT_TRUE(process(context));
  EXPECT_FALSE(context.reply || context.operation);
  EXPECT_EQ(tasks(), "");
}

TEST_F(TaskProcessing, ADiscoveryTaskWithoutTheAutomaticFlagIsOnlyCompleted) {
  const Bytes reference(20, 0x02);
  const auto id = store_task(1, 0, reference);
  const auto response = discovery_response(reference);
  auto context = from_peer(response);
  ASSERT_TRUE(process(context));
  EXPECT_FALSE(context.reply || context.operation);
  // Status 3 is completed, and the stored result is the response's encoded content byte for byte.
  EXPECT_EQ(tasks(), std::to_string(id) + ":1:3:" + encoding::hex_encode(*context.content));
}

TEST_F(TaskProcessing, AnAutomaticDiscoveryTaskAsksForPairingAndWaitsForTheAnswer) {
  const Bytes reference(20, 0x03);
  const auto parent = store_task(1, 1, reference);
  const auto response = discovery_response(reference);
  auto context = from_peer(response);
  ASSERT_TRUE(process(context));

  // The next step is handed back as a reply in the context, addressed to the sender of the
  // response.
  ASSERT_TRUE(context.reply);
  EXPECT_EQ(context.reply->recipient, peer_.public_key);
  const auto* request = context.reply->content.get_if<message::AccountPairingRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->address, own_.public_key) << "our member of the group the response came in";
  EXPECT_EQ(request->header.expires, std::numeric_limits<std::int64_t>::max());

  // The new task is stored under the id of the request. The peer's answer will carry that id in
  // response_to, which is how it finds this task.
  auto follow_up = in_transaction([&](Connection& c) { return storage::query::task_by_reference(c, request->header.id); });
  ASSERT_TRUE(follow_up && *follow_up);
  const auto& task = **follow_up;
  EXPECT_EQ(task.type, 3);
  EXPECT_EQ(task.status, 1);
  EXPECT_EQ(task.flags, 1);
  EXPECT_EQ(task.visibility, 0);
  // The state keeps the whole encoded request, from which the peer allowed to answer is later
  // worked out.
  EXPECT_EQ(task.state, message::proto::Content::encode(context.reply->content));
  // Links the pairing task to the discovery task that caused it.
  EXPECT_EQ(task.parents, std::vector<std::int64_t>{parent});
  EXPECT_EQ(task.result, std::nullopt);
  EXPECT_EQ(task.expires, std::nullopt);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM tasks;"), 2);

  // The same response again: the task is done, nothing changes.
  const auto before = tasks();
  // A new context, because the first one already holds a reply and could not show whether the
  // second run made another. The discovery task now has status 3, so the repeat fails before a
  // second pairing request can be stored.
  auto again = from_peer(response);
  auto second = process(again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), SdkErrorKind::TaskTransitionInvalid);
  EXPECT_FALSE(again.reply);
  EXPECT_EQ(tasks(), before);
}

TEST_F(TaskProcessing, AnAcceptedPairingHandsBackItsOperation) {
  for (auto status : {ResponseStatus::Accepted, ResponseStatus::Created}) {
    // The status is part of the reference, so each pass has a task of its own and does not meet
    // the one completed before it.
    const Bytes reference(20, static_cast<std::uint8_t>(0x10 + static_cast<int>(status)));
    // Stored without a state, so there is no request to derive the peer from, and the response
    // still completes the task.
    store_task(3, 1, reference);
    const auto response = pairing_response(reference, status);
    auto context = from_peer(response);
    ASSERT_TRUE(process(context)) << static_cast<int>(status);
    ASSERT_TRUE(context.operation);
    EXPECT_EQ(context.operation->document_address, peer_.public_key);
    // Encoding the decoded operation again must give exactly the bytes that were received.
    EXPECT_EQ(context.operation->operation.encode(), response.get_if<message::AccountPairingResponse>()->operation);
    EXPECT_TRUE(context.presentations.empty());
    EXPECT_FALSE(context.reply);
  }
}

TEST_F(TaskProcessing, FailuresLeaveTheStoreAsItWas) {
  struct Case {
    std::string name;
    std::int64_t type;
    std::int64_t flags;
    std::uint8_t status;
    // A function rather than a finished response, because the reference it must answer is chosen
    // only inside the loop.
    std::function<message::Content(TaskProcessing&, const Bytes&)> response;
    SdkErrorKind error;
    Bytes recipient_override;  // empty: the group
  };
  // A new key that no stored group has. The automatic step needs our member of the recipient
  // group, so the last case fails there, after the response has already been matched to its task.
  const Bytes elsewhere = keypair::SigningKeyPair::generate().public_key;
  const Case cases[] = {
      {"discovery task answered by a pairing response", 1, 1, 1,
       [](TaskProcessing& t, const Bytes& r) { return t.pairing_response(r, ResponseStatus::Accepted); },
       SdkErrorKind::TaskTypeInvalid, {}},
      {"pairing task answered by a discovery response", 3, 1, 1,
       [](TaskProcessing&, const Bytes& r) { return discovery_response(r); }, SdkErrorKind::TaskTypeInvalid, {}},
      {"pairing not found", 3, 1, 1,
       [](TaskProcessing& t, const Bytes& r) { return t.pairing_response(r, ResponseStatus::NotFound); },
       SdkErrorKind::TaskTransitionInvalid, {}},
      {"pairing of unknown status", 3, 1, 1,
       [](TaskProcessing& t, const Bytes& r) { return t.pairing_response(r, ResponseStatus::Unknown); },
       SdkErrorKind::TaskTransitionInvalid, {}},
      {"accepted pairing whose operation does not decode", 3, 1, 1,
       [](TaskProcessing& t, const Bytes& r) { return t.pairing_response(r, ResponseStatus::Accepted, false); },
       SdkErrorKind::HashgraphOperationInvalid, {}},
      {"task built but never stored as waiting", 1, 0, 0,
       [](TaskProcessing&, const Bytes& r) { return discovery_response(r); }, SdkErrorKind::TaskTransitionInvalid, {}},
      {"automatic discovery task answered outside a group of ours", 1, 1, 1,
       [](TaskProcessing&, const Bytes& r) { return discovery_response(r); }, SdkErrorKind::KeyPairNotFound, elsewhere},
  };
  // Tasks from earlier cases stay in the store, so each case needs a reference of its own, from
  // 0x40 to 0x46.
  std::uint8_t next_reference = 0x40;
  for (const auto& test : cases) {
    LogCapture log;
    const Bytes reference(20, next_reference++);
    store_task(test.type, test.flags, reference, test.status);
    // Taken after the task is stored, so the comparison covers the new row as well as those left
    // by earlier cases.
    const auto before = tasks();
    const auto response = test.response(*this, reference);
    auto context = context_for(response, peer_.public_key, test.recipient_override.empty() ? group_ : test.recipient_override);
    auto processed = process(context);
    ASSERT_FALSE(processed) << test.name;
    EXPECT_EQ(processed.error(), test.error) << test.name << ": " << processed.error().name();
    // A failure late in processing must also undo the completion: the row still has its old status
    // and no new result.
    EXPECT_EQ(tasks(), before) << test.name;
    EXPECT_FALSE(context.reply || context.operation) << test.name;
    // Only the not found and unknown statuses are logged as rejections. The task that was never
    // waiting fails with the same error, but it has type 1 and logs nothing.
    const bool rejected = test.error == SdkErrorKind::TaskTransitionInvalid && test.type == 3;
    EXPECT_EQ(log.messages_at(log::Level::Warn),
              rejected ? std::vector<std::string>{"pairing request rejected"} : std::vector<std::string>{})
        << test.name;
  }
}

TEST_F(TaskProcessing, StoredTasksOutOfRangeFailToLoad) {
  struct Case {
    std::string column;
    int value;
    SdkErrorKind error;
  };
  // Values just outside what is accepted: type 2 is refused although it lies between the valid 1
  // and 3, and status 4 is one past completed.
  const Case cases[] = {{"type", 2, SdkErrorKind::TaskTypeInvalid},
                        {"type", 5, SdkErrorKind::TaskTypeInvalid},
                        {"status", 4, SdkErrorKind::TaskStatusInvalid},
                        {"visibility", 2, SdkErrorKind::TaskVisibilityInvalid}};
  std::uint8_t next_reference = 0x60;
  for (const auto& [column, value, error] : cases) {
    const Bytes reference(20, next_reference++);
    const auto id = store_task(1, 0, reference);
    // The task is stored with valid values and then altered directly in the table, so the error
    // must come from loading the row during processing.
    ASSERT_TRUE(storage::statement::execute(store(), "UPDATE tasks SET " + column + " = " + std::to_string(value) +
                                                         " WHERE id = " + std::to_string(id) + ";"));
    const auto response = discovery_response(reference);
    auto context = from_peer(response);
    auto processed = process(context);
    ASSERT_FALSE(processed) << column;
    EXPECT_EQ(processed.error(), error) << column << " " << value;
  }
}

// A pairing task knows its peer from its request: our member of a group is in it, and the
// answer must come from the other member of that group, in that group.
TEST_F(TaskProcessing, APairingResponseCompletesItsTaskOnlyFromTheTasksPeer) {
  message::AccountPairingRequestBuilder builder;
  builder.address(own_.public_key);
  auto request = builder.finish(1'700'000'000);
  ASSERT_TRUE(request);
  // Same arrangement as an automatic follow-up task: the request's id is the reference and the
  // encoded request is the state.
  const Bytes reference(request->id().begin(), request->id().end());
  const auto id = store_task(3, 1, reference, 1, message::proto::Content::encode(*request));
  const auto response = pairing_response(reference, ResponseStatus::Accepted);

  const Bytes stranger = keypair::SigningKeyPair::generate().public_key;
  const Bytes other_group = keypair::SigningKeyPair::generate().public_key;
  // We are a member of the other group too. The peer's answer arriving there is therefore not
  // refused for lack of a member of ours, but because that group's other member is the stranger.
  ASSERT_TRUE(in_transaction([&](Connection& c) -> Result<void> {
    if (auto made = storage::query::group_create(c, other_group); !made) return made;
    if (auto made = storage::query::member_create(c, other_group, stranger); !made) return made;
    return storage::query::member_create(c, other_group, own_.public_key);
  }));
  struct Case {
    std::string name;
    Bytes sender;
    Bytes recipient;
  };
  const Case not_the_peer[] = {
      {"a stranger in our group", stranger, group_},
      {"the peer in another group", peer_.public_key, other_group},
      {"our own member", own_.public_key, group_},
  };
  // All three use the same response and the same task, and differ only in sender and recipient.
  // Processing succeeds each time, but the task keeps status 1 and one warning is logged.
  for (const auto& [name, sender, recipient] : not_the_peer) {
    LogCapture log;
    auto context = context_for(response, sender, recipient);
    ASSERT_TRUE(process(context)) << name;
    EXPECT_FALSE(context.operation) << name;
    EXPECT_EQ(integer("SELECT status FROM tasks WHERE id = " + std::to_string(id) + ";"), 1) << name;
    EXPECT_EQ(log.messages_at(log::Level::Warn).size(), 1u) << name;
  }
  // The mismatched answers did not use up the task, so the real peer can still complete it.
  auto context = from_peer(response);
  ASSERT_TRUE(process(context));
  EXPECT_TRUE(context.operation);
  EXPECT_EQ(integer("SELECT status FROM tasks WHERE id = " + std::to_string(id) + ";"), 3);
}

}  // namespace
}  // namespace inbox_test
