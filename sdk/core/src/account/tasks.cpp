#include "account/tasks.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "encoding/hex.hpp"
#include "hashgraph/operation.hpp"
#include "log/log.hpp"
#include "message/codec.hpp"
#include "message/summary.hpp"
#include "storage/inbox_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/task.hpp"
#include "storage/transaction.hpp"

namespace vumo::core::account {

namespace {

constexpr std::string_view target = "vumo_sdk::account::account";

bool contains(const std::vector<Bytes>& addresses, const Bytes& address) {
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// Whether the response comes from the peer the task's request went to, when the store lets
// that be known. An account pairing task keeps its request, whose address is our member in
// the conversation's group: the response must arrive in that group from its other member.
// A discovery task's request travelled out of band to whoever holds it, so its peer is not
// known; nor is one for a task whose state holds no request.
Result<bool> from_task_peer(storage::Connection& connection, const storage::Task& task, const TaskContext& context) {
  if (task.type != kTaskTypeAccountPairing || !task.state) return true;
  auto request = message::decode_content(message::kind_code_of(message::ContentKind::AccountPairingRequest), *task.state);
  if (!request) return true;
  const auto* pairing = request->get_if<message::AccountPairingRequest>();
  if (pairing == nullptr || pairing->address.empty()) return true;
  auto members = storage::query::group_members(connection, context.recipient);
  if (!members) return fail(members.error());
  return context.sender != pairing->address && contains(*members, pairing->address) &&
         contains(*members, context.sender);
}

// After a discovery response: an account pairing request from our member of the group the
// response arrived in, sent back to the responder and waited for as a new task.
Result<void> follow_discovery(storage::Connection& connection, const storage::Task& done, TaskContext& context) {
  if (context.kind != message::ContentKind::DiscoveryResponse) return fail(SdkErrorKind::TaskTypeInvalid);
  if ((done.flags & kTaskFlagAutomatic) == 0) return {};
  auto member = storage::query::group_member_by_group(connection, context.recipient);
  if (!member) return fail(member.error());
  // Not a group of ours (or one without our member): nothing to ask from.
  if (!*member) return fail(SdkErrorKind::KeyPairNotFound);

  message::AccountPairingRequestBuilder builder;
  builder.address(**member);
  builder.expires(std::numeric_limits<std::int64_t>::max());
  auto request = builder.finish();
  if (!request) return fail(request.error());
  const auto id = request->id();

  auto task = storage::Task::create(kTaskTypeAccountPairing);
  task.visibility = 0;
  task.flags = kTaskFlagAutomatic;
  task.reference = Bytes(id.begin(), id.end());
  task.state = message::proto::Content::encode(*request);
  task.add_parent(done.id);
  if (auto moved = task.transition(kTaskStatusWaiting); !moved) return moved;
  if (auto created = storage::query::task_create(connection, task); !created) return created;

  context.reply.emplace(TaskReply{context.sender, std::move(*request)});
  return {};
}

// After an account pairing response: an accepted pairing hands back the identity operation
// and the presentations it carries.
Result<void> follow_account_pairing(TaskContext& context) {
  const auto* response = context.response.get_if<message::AccountPairingResponse>();
  if (context.kind != message::ContentKind::AccountPairingResponse || response == nullptr) {
    return fail(SdkErrorKind::TaskTypeInvalid);
  }
  const auto status = message::account_pairing_response_status(*response);
  if (status != message::ResponseStatus::Accepted && status != message::ResponseStatus::Created) {
    log::write(log::Level::Warn, target, "pairing request rejected");
    return fail(SdkErrorKind::TaskTransitionInvalid);
  }
  auto operation = hashgraph::Operation::decode(response->document_address, response->operation);
  if (!operation) return fail(operation.error());
  auto presentations = message::account_pairing_response_presentations(*response);
  if (!presentations) return fail(presentations.error());
  context.operation.emplace(message::DocumentOperation{response->document_address, std::move(*operation)});
  context.presentations = std::move(*presentations);
  return {};
}

}  // namespace

Result<void> process_task(storage::Connection& connection, TaskContext& context) {
  auto processed = storage::Transaction::run(connection, [&](storage::Connection& held) -> Result<void> {
    auto found = storage::query::task_by_reference(held, context.reference);
    if (!found) return fail(found.error());
    if (!*found) return {};
    storage::Task& task = **found;

    auto from_peer = from_task_peer(held, task, context);
    if (!from_peer) return fail(from_peer.error());
    if (!*from_peer) {
      log::write(log::Level::Warn, target,
                 "task: response from " + encoding::hex_encode(context.sender) + " is not from the task's peer");
      return {};
    }

    if (task.status != kTaskStatusWaiting) return fail(SdkErrorKind::TaskTransitionInvalid);
    if (auto moved = task.transition(kTaskStatusDone); !moved) return moved;
    if (context.content) task.result = context.content;
    if (auto updated = storage::query::task_update(held, task); !updated) return updated;

    switch (task.type) {
      case kTaskTypeDiscovery: return follow_discovery(held, task, context);
      case kTaskTypeAccountPairing: return follow_account_pairing(context);
      default: return {};
    }
  });
  if (!processed) {
    // Rolled back: nothing of it may be acted on.
    context.reply.reset();
    context.operation.reset();
    context.presentations.clear();
  }
  return processed;
}

}  // namespace vumo::core::account
