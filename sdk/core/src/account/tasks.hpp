#pragma once

// Persisted tasks that wait for a response: a response naming the request of a waiting task
// completes it, and the task's type decides what follows.

#include <cstdint>
#include <optional>
#include <vector>

#include "credential/presentation.hpp"
#include "error/sdk_error.hpp"
#include "message/content.hpp"
#include "storage/connection.hpp"

namespace vumo::core::account {

using Bytes = std::vector<std::uint8_t>;

// Task types and statuses that task processing gives a meaning to.
inline constexpr std::int64_t kTaskTypeDiscovery = 1;       // waits for a discovery response
inline constexpr std::int64_t kTaskTypeAccountPairing = 3;  // waits for an account pairing response
inline constexpr std::uint8_t kTaskStatusWaiting = 1;
inline constexpr std::uint8_t kTaskStatusDone = 3;
// Bit 0 of a discovery task's flags: answer a discovery response with an account pairing
// request on our own.
inline constexpr std::int64_t kTaskFlagAutomatic = 1;

// A message the caller is to send for the task.
struct TaskReply {
  Bytes recipient;
  message::Content content;
};

// One received response and what processing it produced.
struct TaskContext {
  std::optional<Bytes> content;  // the response's encoded content: the done task's result
  Bytes reference;               // the id of the request it answers
  message::ContentKind kind;
  Bytes recipient;  // where the response arrived: a connection group
  Bytes sender;
  const message::Content& response;

  // Outputs, empty on entry.
  std::optional<TaskReply> reply;
  std::optional<message::DocumentOperation> operation;
  std::vector<credential::VerifiablePresentation> presentations;
};

// In one exclusive transaction: finds the waiting task whose reference is the response's,
// marks it done with the response as its result and runs its type's follow-up. No such task
// (or a response from someone other than the task's known peer) is success with no outputs.
// Any failure leaves the store as it was.
Result<void> process_task(storage::Connection& connection, TaskContext& context);

}  // namespace vumo::core::account
