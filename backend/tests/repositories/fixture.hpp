/*
 * Gives each database test its own migrated database file, an encryption service with a fixed key,
 * and the log lines the database writes. The constructor opens the file through the database
 * layer, while sql reads the same file through the sqlite3 shell, so a test can check stored rows
 * without using the repositories.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/domain/repositories/app_config_repository.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/domain/repositories/user_repository.hpp"
#include "internal/services/encryption/encryption_service.hpp"
#include "temp_dir.hpp"

namespace zub::test_support {

inline std::vector<std::uint8_t> key_of(std::uint8_t seed) { return std::vector<std::uint8_t>(32, seed); }

// A fresh console database file with every repository over it, and every log line kept.
class RepositoryTest : public ::testing::Test {
 protected:
  // Opened in the body, not in an initializer, because the log callback uses log_mutex and
  // log_lines, which are declared after db.
  RepositoryTest() {
    auto opened = database::open_and_migrate(
        dir.file("app.db"), [this](database::LogLevel, const std::string& message, const database::LogAttributes& attributes) {
          std::lock_guard lock(log_mutex);
          std::string line = message;
          for (const auto& [key, value] : attributes) line += " " + key + "=" + value;
          log_lines.push_back(line);
        });
    EXPECT_TRUE(opened.has_value());
    db = *opened;
    encryptor = *encryption::EncryptionService::NewEncryptionService(key_of(7));
  }

  std::string path() const { return dir.file("app.db"); }
  // The statement is put inside double quotes, so it may hold single quotes but no double ones.
  std::string sql(const std::string& statement) { return run("sqlite3 -list '" + path() + "' \"" + statement + "\""); }

  TempDir dir;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<encryption::EncryptionService> encryptor;
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
};

}  // namespace zub::test_support
