/*
 * Resolves identities, executes operations on them and validates credentials, keeping the local
 * store and the RPC service in step. Resolving and executing start with store work on the calling
 * thread, then hand over to a coroutine on the account's runtime for the network part; credential
 * validation does everything in its coroutine. Operations travel as lists in which the index is
 * the sequence number, so a list's length is also the next sequence to ask for. Fetched operations
 * are executed on the document before they are saved, and the stored sync time decides whether a
 * later call may skip the network.
 */
#include "account/identity_operations.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "account/account.hpp"
#include "account/rpc_await.hpp"
#include "encoding/hex.hpp"
#include "log/log.hpp"
#include "storage/identity_queries.hpp"
#include "storage/transaction.hpp"

namespace vumo::core::account {

namespace {

constexpr const char* kLogTarget = "vumo_sdk::account::operation";
constexpr std::int64_t kCachePeriodSeconds = 300;
// Marks a stored key pair as the document key of an identity it created; deliberately none of
// the document roles, which its own grant sets afterwards.
constexpr std::int64_t kDocumentKeyRoles = 256;
// The roles of an exchange key's grant.
constexpr std::uint64_t kExchangeGrantRoles = 32;

void debug(const std::string& text) { log::write(log::Level::Debug, kLogTarget, text); }

std::string hex(std::span<const std::uint8_t> bytes) { return encoding::hex_encode(bytes); }

// Gives Some(1000) for a stored time of 1000 and None for a missing one. The refresh log lines
// need this because an identity being refreshed may have no sync time yet.
std::string optional_seconds(std::optional<std::int64_t> seconds) {
  return seconds ? "Some(" + std::to_string(*seconds) + ")" : std::string("None");
}

// Stored state of one identity, read together.
struct CachedEntry {
  std::optional<std::int64_t> synced_at;
  // The position of an operation must equal its sequence number, because refresh_operations uses
  // the list's size as the first sequence to fetch.
  std::vector<Bytes> operations;
};

// Call this inside a transaction, as both callers do, so that the sync time and the operations
// describe the same moment.
Result<CachedEntry> read_cached(storage::Connection& connection, std::span<const std::uint8_t> address) {
  CachedEntry entry;
  auto synced = storage::query::identity_synced_at(connection, address);
  if (!synced) return fail(synced.error());
  entry.synced_at = *synced;
  auto stored = storage::query::identity_operations_by_address(connection, address);
  if (!stored) return fail(stored.error());
  entry.operations = std::move(*stored);
  return entry;
}

}  // namespace

// With a current cache, or on an early error, the completion runs on the calling thread before
// this returns; otherwise it runs later from the coroutine. Callers must cope with both.
void Account::identity_resolve(const AccountParts& parts, Bytes address, Completion<std::vector<Bytes>> completion) {
  // Taken before the store is read and later saved as the sync time, so the cache period counts
  // from the request and not from the reply. A fetch begun at second 1000 and answered at 1010
  // becomes stale at 1300.
  const auto resolve_time = time::ntp::network_now();
  auto storage = parts.storage->require();
  if (!storage) {
    completion(fail(storage.error()));
    return;
  }
  auto cached = storage::Transaction::run(**storage, [&](storage::Connection& connection) {
    return read_cached(connection, address);
  });
  if (!cached) {
    completion(fail(cached.error()));
    return;
  }
  const std::size_t count = cached->operations.size();
  if (operation::cached_operations_current(cached->synced_at, resolve_time)) {
    // The sync time can be dereferenced here because cached_operations_current returns false when
    // there is none.
    debug("identity_resolve: " + hex(address) + " using cached operations (" + std::to_string(count) +
          ") synced_at: " + std::to_string(*cached->synced_at));
    completion(std::move(cached->operations));
    return;
  }
  debug("identity_resolve: " + hex(address) + " refreshing cached operations (" + std::to_string(count) +
        ") synced_at: " + optional_seconds(cached->synced_at));
  // The coroutine takes its arguments by value, since this call has returned by the time the
  // network answers. The log line above has to precede the moves.
  boost::asio::co_spawn(parts.runtime,
                        operation::identity_resolve(parts, std::move(address), std::move(cached->operations),
                                                    resolve_time, std::move(completion)),
                        boost::asio::detached);
}

// Signs `operation` in place, so the caller's object gains the signatures, and keeps those already
// made if a later step fails. No network traffic happens until the transaction below has
// succeeded.
void Account::identity_execute(const AccountParts& parts, hashgraph::Operation& operation,
                               Completion<void> completion) {
  auto storage = parts.storage->require();
  if (!storage) {
    completion(fail(storage.error()));
    return;
  }
  const std::int64_t now = operation::network_now_seconds();
  // The first 33 bytes of the signing buffer serve as the identity's address, so the buffer must
  // hold at least that many.
  const Bytes document(operation.signing_buffer.begin(), operation.signing_buffer.begin() + 33);
  const std::uint32_t sequence = operation.sequence;

  // Yields the stored operations for the coroutine to build on. The list stays empty for sequence
  // 0, which creates the identity and has nothing before it.
  auto prepared = storage::Transaction::run(
      **storage, [&](storage::Connection& connection) -> Result<std::vector<Bytes>> {
        std::vector<Bytes> stored;
        if (sequence != 0) {
          auto read = storage::query::identity_operations_by_address(connection, document);
          if (!read) return fail(read.error());
          stored = std::move(*read);
          // An identity with nothing stored gets its row here, before any key is associated with
          // it. If the execution fails later, operation::identity_execute sets the row's sync time
          // back to 0.
          if (stored.empty()) {
            if (auto made = storage::query::identity_create(connection, document, now); !made) return fail(made.error());
          }
        } else {
          if (auto made = storage::query::identity_create(connection, document, now); !made) return fail(made.error());
          const bool signed_by_document = std::any_of(operation.signatures.begin(), operation.signatures.end(),
                                                      [&](const auto& entry) { return entry.signer == document; });
          if (!signed_by_document) {
            auto key = storage::query::keypair_signing_by_address(connection, document);
            if (!key) return fail(key.error());
            // A missing document key is not an error at this point, unlike a missing signer key
            // below. The creation then goes on with the signatures it has, and execute_steps
            // checks it against the document rules.
            if (*key) {
              if (auto updated = storage::query::keypair_roles_update(connection, document, kDocumentKeyRoles);
                  !updated) {
                return fail(updated.error());
              }
              debug("signing with " + hex(document));
              if (auto signed_now = operation.sign(**key); !signed_now) return fail(signed_now.error());
            }
          }
        }

        // Adds the signatures still lacking. Signers that have already signed are passed over, so
        // an operation may arrive partly signed by keys this store does not hold. The document's
        // own key is dealt with in the creation branch above.
        for (const auto& signer : operation.signers) {
          if (signer == document) continue;
          const bool already = std::any_of(operation.signatures.begin(), operation.signatures.end(),
                                           [&](const auto& entry) { return entry.signer == signer; });
          if (already) continue;
          auto key = storage::query::keypair_signing_by_address(connection, signer);
          if (!key) return fail(key.error());
          // A required signer that has neither signed nor left a key pair in the store ends the
          // whole call before anything is sent.
          if (!*key) return fail(SdkErrorKind::KeyPairNotFound);
          debug("signing with " + hex(signer));
          if (auto signed_now = operation.sign(**key); !signed_now) return fail(signed_now.error());
        }

        // Only granted keys whose key pair is in this store get roles and an association; a grant
        // to a key held elsewhere is logged and skipped. This loop must come after the creation
        // branch: if the document key is itself granted, its real roles have to replace the marker
        // set there, not the other way round.
        for (const auto& [roles, key] : operation.granted_keys) {
          const std::string skipping = "skipping associating key " + hex(key) + " with " + hex(document);
          // The comparison is with the whole value, not a bit test: roles of 32 select the
          // exchange key pairs, while 33 would be looked up among the signing ones.
          if (roles == kExchangeGrantRoles) {
            auto exchange = storage::query::keypair_exchange_by_address(connection, key);
            if (!exchange) return fail(exchange.error());
            if (!*exchange) {
              debug(skipping);
              continue;
            }
          }
          if (roles != kExchangeGrantRoles) {
            auto held = storage::query::keypair_signing_by_address(connection, key);
            if (!held) return fail(held.error());
            if (!*held) {
              debug(skipping);
              continue;
            }
          }
          if (auto updated = storage::query::keypair_roles_update(connection, key, static_cast<std::int64_t>(roles));
              !updated) {
            return fail(updated.error());
          }
          auto associated = storage::query::keypair_association_identities(connection, key);
          if (!associated) return fail(associated.error());
          // A key that already belongs to an identity keeps that association, and no second one is
          // added. The sequence stored with a new association is that of the granting operation.
          if (associated->empty()) {
            debug("associating key " + hex(key) + " with " + hex(document));
            if (auto made = storage::query::keypair_association_create(connection, document, key, sequence); !made) {
              return fail(made.error());
            }
          }
        }

        // A modification changes roles and nothing else; the association made at the grant is left
        // as it is.
        for (const auto& [roles, key] : operation.modified_keys) {
          if (auto updated = storage::query::keypair_roles_update(connection, key, static_cast<std::int64_t>(roles));
              !updated) {
            return fail(updated.error());
          }
        }
        return stored;
      });
  if (!prepared) {
    completion(fail(prepared.error()));
    return;
  }
  // Encoding happens here, after the transaction, so that the bytes submitted are those of the
  // signed operation.
  boost::asio::co_spawn(parts.runtime,
                        operation::identity_execute(parts, std::move(*prepared), document, operation.encode(),
                                                    sequence, now, std::move(completion)),
                        boost::asio::detached);
}

// Unlike the other two entry points this reads nothing on the calling thread, so even a missing
// store is reported from the coroutine.
void Account::credential_graph_valid_for(const AccountParts& parts,
                                         std::vector<credential::VerifiablePresentation> presentations,
                                         credential::Address subject, credential::TrustedIssuerRegistry registry,
                                         credential::RevokedCredentials revoked,
                                         Completion<std::vector<credential::VerifiableCredential>> completion) {
  boost::asio::co_spawn(parts.runtime,
                        operation::credential_graph_valid_for(parts, std::move(presentations), std::move(subject),
                                                              std::move(registry), std::move(revoked),
                                                              std::move(completion)),
                        boost::asio::detached);
}

// g++ 12 takes the frame of a large coroutine, which asio's frame allocator passes on to
// ::operator new, for one allocated by that allocator and warns of a mismatched delete that
// does not happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace operation {

namespace {

// Asks for the operations of `address` from sequence `from` onwards. The closure holds its own
// copy of the RPC pointer, so the client outlives the wait even if shutdown empties the slot
// meanwhile.
boost::asio::awaitable<Result<std::vector<Bytes>>> fetch_operations(std::shared_ptr<transport::rpc::Rpc> rpc,
                                                                    Bytes address, std::uint32_t from) {
  auto start = [rpc, address, from](transport::rpc::Completion<std::vector<Bytes>> done) {
    rpc->identity_resolve(address, from, std::move(done));
  };
  Result<std::vector<Bytes>> fetched = co_await await_rpc<std::vector<Bytes>>(start);
  co_return fetched;
}

boost::asio::awaitable<Result<void>> submit_operation(std::shared_ptr<transport::rpc::Rpc> rpc, Bytes address,
                                                      Bytes operation) {
  auto start = [rpc, address, operation](transport::rpc::Completion<void> done) {
    rpc->identity_execute(address, operation, std::move(done));
  };
  Result<void> submitted = co_await await_rpc<void>(start);
  co_return submitted;
}

// Builds the document of the trusted `stored` operations and executes `received` on it with
// every rule checked.
Result<hashgraph::Hashgraph> document_with(const std::vector<Bytes>& stored, const std::vector<Bytes>& received) {
  auto document = hashgraph::Hashgraph::from_operations(stored);
  if (!document) return fail(document.error());
  // Order matters, as each operation is checked against the document its predecessors left. The
  // first refusal fails the whole batch, and since callers save only after this succeeds, none of
  // the batch is stored.
  for (const auto& operation : received) {
    if (auto executed = document->execute(operation, true); !executed) return fail(executed.error());
  }
  return std::move(*document);
}

}  // namespace

bool cached_operations_current(std::optional<std::int64_t> synced_at, time::ntp::NetworkTime now) {
  if (!synced_at) return false;
  // The comparison is strict: at second 1000 the cutoff is 700, so a sync time of 701 is current
  // and 700 is stale. A sync time of 0 is therefore stale, which identity_execute relies on to
  // force a refresh.
  const std::int64_t cutoff = time::ntp::unix_seconds(now - std::chrono::seconds(kCachePeriodSeconds));
  return cutoff < *synced_at;
}

// Fetches what the store lacks, checks it, saves it and returns the full document along with the
// new operations. `stored` and `step` are not copied, so the caller must keep them alive until the
// await ends. `synced_time` should be a time from before the request, as it starts the cache
// period.
boost::asio::awaitable<Result<Refreshed>> refresh_operations(AccountParts parts, Bytes address,
                                                             const std::vector<Bytes>& stored,
                                                             std::int64_t synced_time, std::string_view step) {
  auto rpc = parts.rpc->require();
  if (!rpc) co_return fail(rpc.error());
  // Three stored operations have sequences 0, 1 and 2, so the fetch starts at 3.
  const auto from = static_cast<std::uint32_t>(stored.size());
  auto received = co_await fetch_operations(*rpc, address, from);
  if (!received) co_return fail(received.error());
  debug(std::string(step) + ": " + hex(address) + " operations (" + std::to_string(received->size()) + ") synced");

  auto document = document_with(stored, *received);
  if (!document) co_return fail(document.error());

  // The slot is read after the network wait because shutdown may have taken the store in the
  // meantime; the refresh then ends with an error instead of writing.
  auto storage = parts.storage->require();
  if (!storage) co_return fail(storage.error());
  auto saved = storage::Transaction::run(**storage, [&](storage::Connection& connection) -> Result<void> {
    // Another refresh of the same identity may have stored some of these since they were read
    // (a caller that gave up waiting and asked again): what is stored stays, the rest is added.
    auto present = storage::query::identity_operations_by_address(connection, address);
    if (!present) return fail(present.error());
    // Say the fetch began at 3 and brought two operations, while another refresh has already
    // stored sequence 3. Four are then present, so the first is skipped and the second is written
    // as sequence 4.
    for (std::size_t i = 0; i < received->size(); ++i) {
      const auto sequence = from + static_cast<std::uint32_t>(i);
      if (sequence < present->size()) continue;
      if (auto made = storage::query::identity_operation_create(connection, address, sequence, (*received)[i]);
          !made) {
        return made;
      }
    }
    // This also runs when the reply brought nothing new: learning that the stored list is complete
    // renews the cache period just as well.
    return storage::query::identity_synced_at_update(connection, address, synced_time);
  });
  if (!saved) co_return fail(saved.error());
  co_return Refreshed{std::move(*document), std::move(*received)};
}

boost::asio::awaitable<void> identity_resolve(AccountParts parts, Bytes address, std::vector<Bytes> stored,
                                              time::ntp::NetworkTime resolve_time,
                                              Completion<std::vector<Bytes>> completion) {
  auto refreshed =
      co_await refresh_operations(parts, address, stored, time::ntp::unix_seconds(resolve_time), "identity_resolve");
  // A failed refresh reports its error and does not fall back on the stale operations.
  if (!refreshed) {
    completion(fail(refreshed.error()));
    co_return;
  }
  // Appending keeps the index equal to the sequence number, because the received operations begin
  // where `stored` ends.
  stored.insert(stored.end(), std::make_move_iterator(refreshed->received.begin()),
                std::make_move_iterator(refreshed->received.end()));
  completion(std::move(stored));
}

namespace {

// Catches up with the network, tries the operation locally, submits it and then saves it. The
// reference parameters belong to the frame of identity_execute, which awaits this to the end.
boost::asio::awaitable<Result<void>> execute_steps(AccountParts parts, const std::vector<Bytes>& stored,
                                                   const Bytes& address, const Bytes& operation,
                                                   std::uint32_t sequence, std::int64_t time) {
  // Both slots are checked before any traffic, so a missing store cannot come to light only after
  // the service has accepted the operation.
  auto storage = parts.storage->require();
  if (!storage) co_return fail(storage.error());
  auto rpc = parts.rpc->require();
  if (!rpc) co_return fail(rpc.error());

  std::vector<Bytes> synced;
  const std::size_t known = stored.size();
  // With 2 operations known and a sequence of 5, operations 2, 3 and 4 are needed first, so the
  // fetch starts at 2. When the store already reaches the sequence, nothing is fetched and the
  // rules alone decide whether the operation fits.
  if (known < sequence) {
    auto received = co_await fetch_operations(*rpc, address, static_cast<std::uint32_t>(known));
    if (!received) co_return fail(received.error());
    synced = std::move(*received);
    debug("identity_execute: " + hex(address) + " operations (" + std::to_string(synced.size()) + ") synced");
  }
  auto document = document_with(stored, synced);
  if (!document) co_return fail(document.error());
  // Trying the operation locally first means one that breaks the rules is refused without being
  // sent.
  if (auto executed = document->execute(operation, true); !executed) co_return fail(executed.error());

  auto submitted = co_await submit_operation(*rpc, address, operation);
  if (!submitted) co_return fail(submitted.error());

  // Saved only once the service has accepted the operation. The entry may have made the identity's
  // row already, so identity_create has to accept a row that exists.
  co_return storage::Transaction::run(**storage, [&](storage::Connection& connection) -> Result<void> {
    if (auto made = storage::query::identity_create(connection, address, time); !made) return made;
    for (std::size_t i = 0; i < synced.size(); ++i) {
      if (auto made = storage::query::identity_operation_create(connection, address,
                                                                static_cast<std::uint32_t>(known + i), synced[i]);
          !made) {
        return made;
      }
    }
    // The sync time moves only when a fetch brought operations. Submitting one's own operation
    // does not show that the stored list matches the network.
    if (!synced.empty()) {
      if (auto updated = storage::query::identity_synced_at_update(connection, address, time); !updated) {
        return updated;
      }
    }
    return storage::query::identity_operation_create(connection, address, sequence, operation);
  });
}

}  // namespace

boost::asio::awaitable<void> identity_execute(AccountParts parts, std::vector<Bytes> stored, Bytes address,
                                              Bytes operation, std::uint32_t sequence, std::int64_t time,
                                              Completion<void> completion) {
  auto executed = co_await execute_steps(parts, stored, address, operation, sequence, time);
  if (!executed) {
    // The entry may have created the identity's row as freshly synced, and the service may
    // hold an operation the store lacks: either way the stored operations may no longer be
    // the whole document, so the next resolve must ask the network again.
    if (auto storage = parts.storage->load()) {
      // If shutdown has emptied the slot, load gives nothing and this step is skipped, as there is
      // no cache left to invalidate.
      auto invalidated = storage::Transaction::run(*storage, [&](storage::Connection& connection) {
        return storage::query::identity_synced_at_update(connection, address, 0);
      });
      // Failing to reset the time is only logged, so the caller still receives the error that
      // stopped the execution.
      if (!invalidated) {
        debug("identity_execute: " + hex(address) + " cache invalidation failed: " + invalidated.error().text());
      }
    }
  }
  // Called last, so a caller that resolves the identity again from inside its completion already
  // meets the reset sync time.
  completion(std::move(executed));
}

boost::asio::awaitable<void> credential_graph_valid_for(AccountParts parts,
                                                        std::vector<credential::VerifiablePresentation> presentations,
                                                        credential::Address subject,
                                                        credential::TrustedIssuerRegistry registry,
                                                        credential::RevokedCredentials revoked,
                                                        Completion<std::vector<credential::VerifiableCredential>> completion) {
  // Generic because it is given both bare failures and the final result. As it returns nothing,
  // `co_return finish(...)` can report and leave in one statement.
  auto finish = [&](auto result) { completion(std::move(result)); };
  auto storage = parts.storage->require();
  if (!storage) co_return finish(fail(storage.error()));

  std::vector<Bytes> addresses;
  // Only Ixom addresses have a document to load, so others are left out. Dropping duplicates means
  // an identity that is both holder and issuer is read and refreshed once.
  auto add = [&](const credential::Address& address) {
    if (address.method != credential::AddressMethod::Ixom) return;
    if (std::find(addresses.begin(), addresses.end(), address.address) == addresses.end()) {
      addresses.push_back(address.address);
    }
  };
  // One address that does not parse fails the whole validation, before the store or the network is
  // used.
  for (const auto& presentation : presentations) {
    auto holder = credential::Address::parse(presentation.holder);
    if (!holder) co_return finish(fail(holder.error()));
    add(*holder);
    for (const auto& credential : presentation.verifiable_credential) {
      auto subject_address = credential.subject_address();
      if (!subject_address) co_return finish(fail(subject_address.error()));
      auto issuer = credential::Address::parse(credential.issuer);
      if (!issuer) co_return finish(fail(issuer.error()));
      add(*subject_address);
      add(*issuer);
    }
  }

  // Entries are pushed in the order of `addresses`, and the loop below depends on the two lists
  // sharing an index.
  auto entries = storage::Transaction::run(**storage, [&](storage::Connection& connection) -> Result<std::vector<CachedEntry>> {
    std::vector<CachedEntry> read;
    read.reserve(addresses.size());
    for (const auto& address : addresses) {
      auto entry = read_cached(connection, address);
      if (!entry) return fail(entry.error());
      read.push_back(std::move(*entry));
    }
    return read;
  });
  if (!entries) co_return finish(fail(entries.error()));

  // A single time serves the cache checks, the saved sync times and the validation, so a slow
  // refresh cannot make them disagree.
  const auto now = time::ntp::network_now();
  const std::int64_t now_seconds = time::ntp::unix_seconds(now);
  // Checked even if every identity turns out to be cached, so an account without an RPC client
  // gets the same error whatever the state of its cache. The client itself is fetched from the
  // slot again by refresh_operations.
  if (!parts.rpc->load()) co_return finish(fail(SdkErrorKind::AccountNotConfigured));

  credential::GraphDocuments documents;
  // Identities are handled one after another. A failure ends the validation, but those refreshed
  // before it stay saved and can be served from the cache next time.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const Bytes& address = addresses[i];
    auto& entry = (*entries)[i];
    const std::string count = std::to_string(entry.operations.size());
    std::optional<hashgraph::Hashgraph> document;
    if (cached_operations_current(entry.synced_at, now)) {
      debug("credential_graph_valid_for: " + hex(address) + " using cached operations (" + count +
            ") synced_at: " + std::to_string(*entry.synced_at));
      auto built = hashgraph::Hashgraph::from_operations(entry.operations);
      if (!built) co_return finish(fail(built.error()));
      document.emplace(std::move(*built));
    } else {
      debug("credential_graph_valid_for: " + hex(address) + " refreshing cached operations (" + count +
            ") synced_at: " + optional_seconds(entry.synced_at));
      auto refreshed =
          co_await refresh_operations(parts, address, entry.operations, now_seconds, "credential_graph_valid_for");
      if (!refreshed) co_return finish(fail(refreshed.error()));
      document.emplace(std::move(refreshed->document));
    }
    auto key = credential::Address::ixom(address);
    // On a map, emplace leaves an existing entry in place, so erasing first makes the newest
    // document win. The key is moved only after this use.
    documents.erase(key);
    documents.emplace(std::move(key), std::move(*document));
  }

  finish(credential::graph::validate(presentations, subject, registry, documents, revoked, now_seconds));
}

}  // namespace operation

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vumo::core::account
