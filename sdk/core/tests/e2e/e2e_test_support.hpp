#pragma once

// Real store files for the end-to-end encryption tests, a dump of every mls_* row, and
// accounts whose stores stay open across a suite with each test inside a transaction that is
// rolled back afterwards (a store open costs a key derivation of ~130 ms).

#include <gtest/gtest.h>
#include <sqlcipher4/sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../storage/store_test_support.hpp"
#include "e2e/e2e.hpp"
#include "e2e/mls_storage_provider.hpp"
#include "encoding/hex.hpp"
#include "keypair/keypair.hpp"
#include "storage/connection.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"

namespace e2e_test {

using namespace vumo::core;
using storage::Connection;
using storage::Transaction;
using storage_test::LogCapture;
using storage_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

inline const std::vector<std::string>& mls_tables() {
  static const std::vector<std::string> tables = {
      "mls_groups",          "mls_group_join_configs",   "mls_trees",
      "mls_interim_transcript_hashes", "mls_group_contexts", "mls_confirmation_tags",
      "mls_group_states",    "mls_message_secrets",      "mls_resumption_psks",
      "mls_own_leaf_node_indexes", "mls_epoch_secrets",   "mls_epoch_key_pairs",
      "mls_encryption_key_pairs", "mls_key_packages",     "mls_psks",
      "mls_queued_proposals", "mls_own_leaf_nodes",       "mls_signature_key_pairs"};
  return tables;
}

// Every row of every mls_* table, each column as its type and value, in id order.
inline std::map<std::string, std::vector<std::string>> mls_rows(Connection& connection) {
  std::map<std::string, std::vector<std::string>> rows;
  for (const auto& table : mls_tables()) {
    auto& out = rows[table];
    auto prepared = storage::statement::prepare(connection, "SELECT * FROM " + table + " ORDER BY id;");
    EXPECT_TRUE(prepared) << table;
    if (!prepared) continue;
    sqlite3_stmt* handle = prepared->handle();
    while (sqlite3_step(handle) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(handle); ++column) {
        switch (sqlite3_column_type(handle, column)) {
          case SQLITE_INTEGER: row += "i" + std::to_string(sqlite3_column_int64(handle, column)); break;
          case SQLITE_NULL: row += "null"; break;
          default: {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(handle, column));
            row += "b" + encoding::hex_encode(std::span(data, static_cast<std::size_t>(sqlite3_column_bytes(handle, column))));
          }
        }
        row += "|";
      }
      out.push_back(row);
    }
  }
  return rows;
}

inline std::size_t mls_row_count(Connection& connection) {
  std::size_t count = 0;
  for (const auto& [table, rows] : mls_rows(connection)) count += rows.size();
  return count;
}

inline std::int64_t count_rows(Connection& connection, const std::string& sql) {
  return storage_test::query_integer(connection, sql);
}

inline Connection open_store(const std::string& path) {
  auto opened = Connection::open(path, storage_test::store_key());
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().name());
  return std::move(*opened);
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One account: its store, stays open, and a signing key pair of its inbox.
struct Account {
  std::string path;
  std::optional<Connection> connection;
  bool in_transaction = false;
  keypair::SigningKeyPair key_pair = keypair::SigningKeyPair::generate();

  Connection& store() { return *connection; }
  // A transaction of the engine's own, not a storage::Transaction, whose thread's log lines
  // would wait for its end: the tests read the lines of what they run inside it.
  void begin() {
    ASSERT_TRUE(storage::statement::execute(*connection, "BEGIN EXCLUSIVE;"));
    in_transaction = true;
  }
  void rollback() {
    if (in_transaction) {
      (void)storage::statement::execute(*connection, "ROLLBACK;");
      in_transaction = false;
    }
  }
};

// Two accounts whose stores are opened once per suite; every test runs inside a transaction
// on each that is rolled back when it ends, so tests see fresh stores and leave nothing.
class TwoAccounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    alice_ = new Account();
    bob_ = new Account();
    alice_->path = dir_->file("alice.db");
    bob_->path = dir_->file("bob.db");
    alice_->connection.emplace(open_store(alice_->path));
    bob_->connection.emplace(open_store(bob_->path));
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
    delete dir_;
  }
  void SetUp() override {
    alice_->begin();
    bob_->begin();
  }
  void TearDown() override {
    alice_->rollback();
    bob_->rollback();
  }

  Account& alice() { return *alice_; }
  Account& bob() { return *bob_; }

  // Bob's key package, Alice's group with it, Bob's join: the connected pair at epoch 1.
  Bytes connect() {
    auto key_package = crypto::e2e::mls_key_package_create(bob().store(), bob().key_pair);
    EXPECT_TRUE(key_package);
    Bytes group_address = keypair::SigningKeyPair::generate().public_key;
    auto created = crypto::e2e::mls_group_create_with_members(alice().store(), group_address, alice().key_pair,
                                                              key_package->key_package);
    EXPECT_TRUE(created);
    welcome_ = created->welcome;
    commit_ = created->commit;
    auto joined = crypto::e2e::mls_group_create_from_welcome(bob().store(), created->welcome);
    EXPECT_TRUE(joined);
    return group_address;
  }

  Bytes welcome_;
  Bytes commit_;

 private:
  static inline TempDir* dir_ = nullptr;
  static inline Account* alice_ = nullptr;
  static inline Account* bob_ = nullptr;
};

}  // namespace e2e_test
