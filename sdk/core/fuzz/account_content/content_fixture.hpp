#pragma once

// The inbox target's account and peer (see ../inbox/inbox_fixture.hpp: one MLS group with one
// member each, made the same in every process), with tasks waiting in the account's store as
// the pairing flows leave them, each under a reference of its own that a response may name.
// The store also knows a second group, of our member and a stranger, that has no MLS state.

#include <filesystem>
#include <limits>
#include <optional>

#include "../inbox/inbox_fixture.hpp"
#include "account/tasks.hpp"
#include "message/builders.hpp"
#include "storage/task.hpp"

namespace content_fuzz {

using namespace inbox_fuzz;

// The references of the stored tasks.
inline const Bytes kAutomaticDiscovery(20, 0xa1);  // discovery, answered with a pairing request
inline const Bytes kManualDiscovery(20, 0xa2);     // discovery, only completed
inline const Bytes kPairing(20, 0xa3);             // pairing whose request names our member
inline const Bytes kPairingWithoutRequest(20, 0xa4);
inline const Bytes kDoneDiscovery(20, 0xa5);       // already answered
inline const Bytes kOtherType(20, 0xa6);           // a type that has no follow-up

// Where a decrypted message comes from, picked by the target's first byte.
struct Origin {
  Bytes sender;
  Bytes recipient;
};

inline Bytes stranger() { return Bytes(33, 0x51); }
inline Bytes other_group() { return Bytes(33, 0x52); }

// The peer in the conversation's group; a stranger in the second group; the peer in the
// second group; the peer in a group that is none of ours.
inline std::vector<Origin> origins(const Fixture& f) {
  return {{f.peer.public_key, f.group},
          {stranger(), other_group()},
          {f.peer.public_key, other_group()},
          {f.peer.public_key, Bytes(33, 0x53)}};
}

inline Fixture build_with_tasks(const std::filesystem::path& directory) {
  Fixture f = inbox_fuzz::build(directory);
  auto account = Connection::open((directory / "account.db").string(), store_key());
  if (!account) std::abort();
  message::AccountPairingRequestBuilder builder;
  builder.address(f.own.public_key);
  builder.expires(std::numeric_limits<std::int64_t>::max());
  auto request = builder.finish();
  if (!request) std::abort();
  in_transaction(*account, [&](Connection& c) -> Result<void> {
    const auto add = [&](std::int64_t type, std::int64_t flags, const Bytes& reference, std::optional<Bytes> state,
                         bool done) -> Result<void> {
      auto task = storage::Task::create(type);
      task.flags = flags;
      task.reference = reference;
      task.state = std::move(state);
      if (auto moved = task.transition(account::kTaskStatusWaiting); !moved) return moved;
      if (done) {
        if (auto moved = task.transition(account::kTaskStatusDone); !moved) return moved;
      }
      return storage::query::task_create(c, task);
    };
    using account::kTaskFlagAutomatic, account::kTaskTypeDiscovery, account::kTaskTypeAccountPairing;
    if (auto added = add(kTaskTypeDiscovery, kTaskFlagAutomatic, kAutomaticDiscovery, {}, false); !added) return added;
    if (auto added = add(kTaskTypeDiscovery, 0, kManualDiscovery, {}, false); !added) return added;
    if (auto added = add(kTaskTypeAccountPairing, kTaskFlagAutomatic, kPairing, message::proto::Content::encode(*request),
                         false);
        !added) {
      return added;
    }
    if (auto added = add(kTaskTypeAccountPairing, kTaskFlagAutomatic, kPairingWithoutRequest, {}, false); !added) {
      return added;
    }
    if (auto added = add(kTaskTypeDiscovery, kTaskFlagAutomatic, kDoneDiscovery, {}, true); !added) return added;
    if (auto added = add(4, 0, kOtherType, {}, false); !added) return added;
    if (auto made = storage::query::group_create(c, other_group()); !made) return made;
    if (auto made = storage::query::member_create(c, other_group(), f.own.public_key); !made) return made;
    return storage::query::member_create(c, other_group(), stranger());
  });
  Connection::close(std::move(*account));
  return f;
}

}  // namespace content_fuzz
