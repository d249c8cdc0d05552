#pragma once

// The one way the core groups statements: an exclusive transaction that holds the
// connection's mutex from "BEGIN EXCLUSIVE;" until "COMMIT;" or "ROLLBACK;" has run. The lines
// its thread logs meanwhile, from whatever module, reach the application's log callback once
// the mutex is let go (see log::hold_lines): the callback may block, or exit the process, and
// every other thread of the account would then wait on the store for good.

#include <type_traits>
#include <utility>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"

namespace vumo::core::storage {

// A transaction ends on the thread that began it: the mutex it holds belongs to that thread.
class Transaction {
 public:
  // Whether a transaction goes on once its connection is sealed (`Connection::seal`). Only
  // one kind does: the retire of an inbox event whose callback has returned, so that the next
  // account on the store does not get it again.
  enum class OnSealed { Refuse, Proceed };

  // Takes the connection mutex and begins. While another connection to the same file holds
  // it locked, waits in 5 ms steps without limit (the mutex stays held). Any other error
  // releases the mutex and is returned; so does a sealed connection, with
  // AccountNotConfigured, unless `on_sealed` says to proceed.
  static Result<Transaction> begin(Connection& connection, OnSealed on_sealed = OnSealed::Refuse);

  // Commits and releases the mutex. When "COMMIT;" fails while the engine is still inside
  // the transaction, "ROLLBACK;" runs so the connection can begin again; the commit's error
  // is returned either way. Rolls back instead, with AccountNotConfigured, when the
  // connection was sealed meanwhile, unless the transaction began to proceed then.
  Result<void> commit() &&;

  // Rolls back after a failed body and releases the mutex. Gives the body's error, or the
  // rollback's error when the rollback itself fails.
  SdkError rollback(SdkError body_error) &&;

  // Runs `body(connection)` inside one transaction: commits when it succeeds, rolls back
  // when it fails. `body` returns a `Result<T>`; the transaction returns the same type.
  template <class Body>
  static auto run(Connection& connection, Body&& body)
      -> std::invoke_result_t<Body&, Connection&>;

  Connection& connection() const noexcept { return *connection_; }

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), on_sealed_(other.on_sealed_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // A transaction left neither committed nor rolled back (an exception in the body) is
  // rolled back here so that the mutex is never left held.
  ~Transaction();

 private:
  Transaction(Connection& connection, OnSealed on_sealed) noexcept : connection_(&connection), on_sealed_(on_sealed) {}
  void release() noexcept;

  Connection* connection_;
  OnSealed on_sealed_;
};

template <class Body>
auto Transaction::run(Connection& connection, Body&& body)
    -> std::invoke_result_t<Body&, Connection&> {
  using Out = std::invoke_result_t<Body&, Connection&>;
  auto transaction = begin(connection);
  if (!transaction) return Out(std::unexpect, std::move(transaction.error()));
  Out outcome = body(connection);
  if (!outcome) return Out(std::unexpect, std::move(*transaction).rollback(std::move(outcome.error())));
  if (auto committed = std::move(*transaction).commit(); !committed) {
    return Out(std::unexpect, std::move(committed.error()));
  }
  return outcome;
}

}  // namespace vumo::core::storage
