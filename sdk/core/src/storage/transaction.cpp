#include "storage/transaction.hpp"

#include <sqlcipher4/sqlite3.h>

#include "halt/halt.hpp"
#include "log/log.hpp"
#include "storage/busy_wait.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage {

namespace {

// The engine leaves a transaction open after a failed "COMMIT;", and ends it on its own
// after some errors of the body (a full disk, an I/O error, a ROLLBACK conflict clause).
bool inside_transaction(Connection& connection) {
  return sqlite3_get_autocommit(connection.handle()) == 0;
}

}  // namespace

Result<Transaction> Transaction::begin(Connection& connection, OnSealed on_sealed) {
  if (connection.handle() == nullptr) return fail(SdkErrorKind::StorageMisuse);
  if (on_sealed == OnSealed::Refuse && connection.sealed()) return fail(SdkErrorKind::AccountNotConfigured);
  // Not stopped once it holds the store: a halted thread stops before it takes it.
  { const halt::Pass pass; }
  sqlite3_mutex_enter(sqlite3_db_mutex(connection.handle()));
  // The application hears nothing from this thread while it holds the store: not even a failed
  // "BEGIN" of its own.
  log::hold_lines();
  Transaction transaction(connection, on_sealed);
  if (auto begun = detail::execute_waiting_while_busy(connection, "BEGIN EXCLUSIVE;"); !begun) {
    transaction.release();
    return fail(begun.error());
  }
  return transaction;
}

Result<void> Transaction::commit() && {
  Connection& connection = *connection_;
  // Sealed while its body ran (on a thread the application held meanwhile, say): none of it
  // stays.
  if (on_sealed_ == OnSealed::Refuse && connection.sealed()) {
    return fail(std::move(*this).rollback(SdkErrorKind::AccountNotConfigured));
  }
  auto committed = statement::execute(connection, "COMMIT;");
  if (!committed && inside_transaction(connection)) {
    // A failed commit (a deferred constraint, a busy reader) leaves the transaction open;
    // ending it here keeps every later transaction on this connection from failing.
    (void)statement::execute(connection, "ROLLBACK;");
  }
  release();
  return committed;
}

SdkError Transaction::rollback(SdkError body_error) && {
  Connection& connection = *connection_;
  auto rolled_back = statement::execute(connection, "ROLLBACK;");
  release();
  if (!rolled_back) return rolled_back.error();
  return body_error;
}

Transaction::~Transaction() {
  if (connection_ == nullptr) return;
  if (inside_transaction(*connection_)) (void)statement::execute(*connection_, "ROLLBACK;");
  release();
}

void Transaction::release() noexcept {
  sqlite3_mutex_leave(sqlite3_db_mutex(connection_->handle()));
  connection_ = nullptr;
  log::release_lines();
}

}  // namespace vumo::core::storage
