#pragma once

// An account whose storage slot holds a real store in a temporary directory, without the
// network: what the local-store exports of the keychain, identities, tokens and values need.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "account/handle.hpp"
#include "storage/connection.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"

namespace vumo::interface::testing {

class StoredAccount {
 public:
  explicit StoredAccount(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("vumo_identity_" + std::to_string(::getpid()) + "_" + name)) {
    std::filesystem::remove(path_);
    const std::vector<std::uint8_t> key(32, 0x5a);
    auto opened = core::storage::Connection::open(path_.string(), key);
    if (!opened) std::abort();
    connection_ = std::make_shared<core::storage::Connection>(std::move(*opened));
    account_.core->storage()->store(connection_);
  }
  ~StoredAccount() {
    account_.core->storage()->take();
    core::storage::Connection::close(std::move(*connection_));
    std::filesystem::remove(path_);
  }
  StoredAccount(const StoredAccount&) = delete;
  StoredAccount& operator=(const StoredAccount&) = delete;

  vumo_account* account() { return &account_; }
  core::storage::Connection& store() { return *connection_; }

  // Runs `work(connection)` in one transaction of the store, as a test's own setup.
  template <class Work>
  auto in_transaction(Work&& work) {
    return core::storage::Transaction::run(*connection_, work);
  }

  // The one integer `sql` yields; -1 when it yields no row or fails.
  std::int64_t integer(const std::string& sql) {
    auto read = in_transaction([&](core::storage::Connection& held) -> core::Result<std::int64_t> {
      auto statement = core::storage::statement::prepare(held, sql);
      if (!statement) return std::unexpected(statement.error());
      auto row = core::storage::statement::step_row(*statement);
      if (!row) return std::unexpected(row.error());
      if (!*row) return -1;
      auto value = core::storage::statement::column_integer_optional(*statement, 0);
      if (!value) return std::unexpected(value.error());
      return value->value_or(-1);
    });
    return read.value_or(-1);
  }

  // The one text `sql` yields (NULL and no row read as empty).
  std::string text(const std::string& sql) {
    auto read = in_transaction([&](core::storage::Connection& held) -> core::Result<std::string> {
      auto statement = core::storage::statement::prepare(held, sql);
      if (!statement) return std::unexpected(statement.error());
      auto row = core::storage::statement::step_row(*statement);
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::string();
      auto value = core::storage::statement::column_text_optional(*statement);
      if (!value) return std::unexpected(value.error());
      return value->value_or(std::string());
    });
    return read.value_or("<failed>");
  }

  // Runs `sql` (no parameters) as a test's own change to the store.
  bool execute(const std::string& sql) {
    return in_transaction([&](core::storage::Connection& held) {
             return core::storage::statement::execute(held, sql);
           }).has_value();
  }

 private:
  std::filesystem::path path_;
  vumo_account account_;
  std::shared_ptr<core::storage::Connection> connection_;
};

}  // namespace vumo::interface::testing
