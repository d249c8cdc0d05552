#pragma once

// An account's inbox on a real store, and a peer on a second real store that shares an MLS
// group with it, made the same in every process: the randomness comes from the MLS targets'
// fixed stream and the host clock stands still at one instant (key packages carry their
// lifetime), so the group messages the seed writer encrypts decrypt in the target's store.
// The account also holds a spare key package, so that a welcome made for it can be joined.

#include <boost/asio/io_context.hpp>
#include <flatbuffers/flatbuffers.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "../../tests/account/relay_bodies.hpp"
#include "../mls/mls_fixture.hpp"
#include "account/parts.hpp"
#include "e2e/e2e.hpp"
#include "keypair/keypair.hpp"
#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "storage/connection.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/transaction.hpp"
#include "time/ntp.hpp"
#include "transport/relay_generated.h"

namespace inbox_fuzz {

using namespace vumo::core;
using Bytes = std::vector<std::uint8_t>;
using storage::Connection;
using relay_bodies::chat;
using relay_bodies::envelope_of;
using relay_bodies::finished;
using relay_bodies::message_body;

// The relay's payload types of the four body tables.
inline constexpr std::uint8_t kCommit = 0, kWelcome = 1, kMessage = 2, kKeyPackage = 4;

inline Bytes store_key() { return Bytes(32, 0x5a); }

template <class Body>
auto in_transaction(Connection& connection, Body body) {
  auto result = storage::Transaction::run(connection, body);
  if (!result) std::abort();
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return std::move(*result);
}

struct Fixture {
  std::filesystem::path directory;
  keypair::SigningKeyPair own;
  keypair::SigningKeyPair peer;
  Bytes group;
  Bytes spare_key_package;  // the account's unused key package, as a peer receives it
  Bytes welcome;            // the peer's welcome that made the account a member
  Bytes commit;             // the peer's commit that added it
  std::vector<Bytes> group_messages;  // MLS messages of the peer, in the order it sent them
  Bytes probe;              // the peer's message after all of those: never handed to the target
  Bytes second_welcome;     // a welcome of a second group of the peer, for the spare key package
};

// Builds both stores under `directory`; the account's store is closed again, at rest in
// "account.db", to be copied for each input.
inline Fixture build(const std::filesystem::path& directory) {
  randombytes_set_implementation(&mls_fuzz::detail::fixed_stream);
  if (sodium_init() < 0) std::abort();
  time::ntp::testing::freeze_system(std::chrono::sys_seconds(std::chrono::seconds(mls_fuzz::fixed_now)));
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  Fixture f;
  f.directory = directory;
  f.own = keypair::SigningKeyPair::generate();
  f.peer = keypair::SigningKeyPair::generate();
  f.group = keypair::SigningKeyPair::generate().public_key;
  auto account = Connection::open((directory / "account.db").string(), store_key());
  auto peer = Connection::open((directory / "peer.db").string(), store_key());
  if (!account || !peer) std::abort();
  in_transaction(*account, [&](Connection& c) { return storage::query::keypair_signing_create(c, f.own, 128, 1); });
  in_transaction(*peer, [&](Connection& c) { return storage::query::keypair_signing_create(c, f.peer, 128, 1); });
  auto package = in_transaction(*account, [&](Connection& c) { return crypto::e2e::mls_key_package_create(c, f.own); });
  auto spare = in_transaction(*account, [&](Connection& c) { return crypto::e2e::mls_key_package_create(c, f.own); });
  f.spare_key_package = spare.key_package;
  auto created = in_transaction(*peer, [&](Connection& c) {
    return crypto::e2e::mls_group_create_with_members(c, f.group, f.peer, package.key_package);
  });
  f.welcome = created.welcome;
  f.commit = created.commit;
  in_transaction(*account, [&](Connection& c) -> Result<void> {
    auto joined = crypto::e2e::mls_group_create_from_welcome(c, f.welcome);
    if (!joined) return fail(joined.error());
    if (auto made = storage::query::group_create(c, f.group); !made) return made;
    if (auto made = storage::query::member_create(c, f.group, f.own.public_key); !made) return made;
    if (auto made = storage::query::member_create(c, f.group, f.peer.public_key); !made) return made;
    // Every pair the target writes through starts with nothing received yet.
    for (const Bytes* recipient : {&f.group, &f.own.public_key}) {
      if (auto interned = storage::query::address_create(c, f.peer.public_key); !interned) return interned;
      if (auto interned = storage::query::address_create(c, *recipient); !interned) return interned;
      if (auto made = storage::query::metrics_create(c, f.peer.public_key, *recipient, 1, 0); !made) return made;
    }
    return {};
  });
  for (const char* text : {"hello", "a second message", "third"}) {
    f.group_messages.push_back(in_transaction(*peer, [&](Connection& c) {
      return crypto::e2e::mls_group_encrypt(c, f.group, f.peer, envelope_of(chat(text)));
    }));
  }
  f.probe = in_transaction(*peer, [&](Connection& c) {
    return crypto::e2e::mls_group_encrypt(c, f.group, f.peer, Bytes{});
  });
  const Bytes second_group = keypair::SigningKeyPair::generate().public_key;
  f.second_welcome = in_transaction(*peer, [&](Connection& c) {
    return crypto::e2e::mls_group_create_with_members(c, second_group, f.peer, f.spare_key_package);
  }).welcome;
  Connection::close(std::move(*account));
  Connection::close(std::move(*peer));
  return f;
}

}  // namespace inbox_fuzz
