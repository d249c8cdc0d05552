/*
 * Runs file encryption and decryption on real files in a directory of their own, and checks sizes,
 * contents, permissions, errors and logged warnings. The fixture's encrypt helper writes a
 * plaintext, encrypts it beside itself and returns the key record with the encrypted bytes, which
 * the tests then decrypt or damage. Warnings reach the tests through a log sink that the fixture
 * installs before each test and removes after it.
 */
#include "crypto/file_encryption.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/primitives.hpp"
#include "log/log.hpp"

namespace {

using namespace vumo::core;
using crypto::aead::decrypt_file;
using crypto::aead::encrypt_file;
using crypto::aead::FileKeyRecord;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so a comparison with expected content fails without
// an exception.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates an existing file, which lets one path be rewritten for case after case.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test a fresh directory and collects the warnings logged under the encryption target.
class FileEncryption : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; the removal below clears anything
    // left by an earlier process with the same id.
    dir_ = fs::temp_directory_path() / ("vumo-file-encryption-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log::reset_for_tests();
    // The sink captures `this`, so it must be gone before the fixture is destroyed. The lock
    // guards warnings_ in case a message is logged from another thread.
    log::install_sink(
        [this](log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          if (level == log::Level::Warn && target == "vumo_sdk::crypto::aead") warnings_.emplace_back(message);
        },
        log::Level::Warn);
  }
  void TearDown() override {
    // Logging is reset first, so that no later message reaches a sink pointing at this fixture.
    log::reset_for_tests();
    fs::remove_all(dir_);
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // The source's encryption, its key record and the encrypted bytes.
  std::pair<FileKeyRecord, Bytes> encrypt(const Bytes& plain, const std::string& name = "plain") {
    write_file(path(name), plain);
    // Encryption refuses an existing destination, so each call within a test needs a name of its
    // own.
    auto record = encrypt_file(path(name), path(name + ".enc"));
    EXPECT_TRUE(record.has_value());
    // On failure an empty record is returned, so the caller carries on to its own checks without
    // reading a missing value.
    return {record.value_or(FileKeyRecord{}), read_file(path(name + ".enc"))};
  }

  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

  fs::path dir_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(FileEncryption, ChunksRoundTripWithTheLastChunkAlwaysPresent) {
  struct Case {
    std::size_t plain;
    std::size_t encrypted;
  };
  // Each full chunk of 4096 bytes gains a 16-byte tag and becomes 4112. A final chunk shorter than
  // 4096 always follows, even when empty: 0 bytes give 16, 4096 give 4112 + 16, and 3 * 4096 + 5
  // give 3 * 4112 + 21.
  const Case cases[] = {{0, 16}, {1, 17}, {4095, 4111}, {4096, 4112 + 16}, {4097, 4112 + 17}, {3 * 4096 + 5, 3 * 4112 + 21}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const Bytes plain = crypto::random_bytes(c.plain);
    const auto name = "plain" + std::to_string(c.plain);
    auto [record, encrypted] = encrypt(plain, name);
    EXPECT_EQ(encrypted.size(), c.encrypted);
    ASSERT_TRUE(decrypt_file(path(name + ".enc"), path(name + ".dec"), record).has_value());
    EXPECT_EQ(read_file(path(name + ".dec")), plain);
    // The decrypted file may be read and written by its owner and nobody else.
    EXPECT_EQ(fs::status(path(name + ".dec")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(FileEncryption, EveryFileGetsItsOwnKeyAndNonce) {
  // Both sources hold the same bytes, so a difference in output can only come from the record
  // drawn for each file.
  const Bytes plain(5000, 'x');
  auto [first_record, first] = encrypt(plain, "a");
  auto [second_record, second] = encrypt(plain, "b");
  EXPECT_NE(first_record, second_record);
  EXPECT_NE(first, second);
}

// Every way a ciphertext can be wrong fails, and the plaintext written before the failure
// is taken away with the destination.
TEST_F(FileEncryption, DecryptionFailuresLeaveNoDestination) {
  // Three full chunks and a last one of 100 bytes, 3 * 4112 + 116 once encrypted, so that first,
  // middle and last chunks can be damaged separately.
  const Bytes plain = crypto::random_bytes(3 * 4096 + 100);
  auto [record, encrypted] = encrypt(plain);
  auto [other_record, unused] = encrypt(Bytes(10, 1), "other");
  (void)unused;

  struct Case {
    const char* name;
    Bytes ciphertext;
    FileKeyRecord record;
  };
  // Flips one bit in a copy, leaving the good ciphertext intact for the other cases.
  auto flipped = [&](std::size_t at) {
    Bytes copy = encrypted;
    copy[at] ^= 0x01;
    return copy;
  };
  // Cutting at 4112 leaves a whole chunk with an intact tag, which must still fail because the
  // final chunk is missing. Offset 4112 + 4111 is the last tag byte of the second chunk, and 3 *
  // 4112 + 10 leaves 10 bytes where a tag needs 16.
  const Case cases[] = {
      {"key of another file", encrypted, other_record},
      {"cut after the first chunk", Bytes(encrypted.begin(), encrypted.begin() + 4112), record},
      {"cut inside the last chunk's tag", Bytes(encrypted.begin(), encrypted.end() - 1), record},
      {"last chunk shorter than a tag", Bytes(encrypted.begin(), encrypted.begin() + 3 * 4112 + 10), record},
      {"empty", Bytes{}, record},
      {"flip in the first chunk", flipped(0), record},
      {"flip in a middle chunk", flipped(4112 + 4111), record},
      {"flip in the last chunk", flipped(encrypted.size() - 1), record},
      {"chunks swapped", [&] {
         Bytes copy = encrypted;
         // Both chunks stay intact and only their order changes, so this fails only if a chunk's
         // position is authenticated too.
         std::swap_ranges(copy.begin(), copy.begin() + 4112, copy.begin() + 4112);
         return copy;
       }(), record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("broken"), c.ciphertext);
    // The same destination serves every case. That works because each failure removes it; a
    // leftover file would turn the next error into StorageCantOpen.
    auto result = decrypt_file(path("broken"), path("broken.dec"), c.record);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SdkErrorKind::StorageIOError);
    EXPECT_FALSE(fs::exists(path("broken.dec")));
    ASSERT_FALSE(warnings().empty());
    // Searching backwards from position 0 can match only there, so this tests for a prefix.
    EXPECT_EQ(warnings().back().rfind("unable to decrypt source file: ", 0), 0u) << warnings().back();
  }
}

TEST_F(FileEncryption, NeverOpensOverAnExistingFileNorAMissingSource) {
  auto [record, encrypted] = encrypt(Bytes(100, 7));
  write_file(path("taken"), Bytes{1, 2, 3});

  EXPECT_EQ(encrypt_file(path("plain"), path("taken")).error(), SdkErrorKind::StorageCantOpen);
  // Source and destination are the same file: it must be refused before anything is truncated, as
  // the later read of "plain" confirms.
  EXPECT_EQ(encrypt_file(path("plain"), path("plain")).error(), SdkErrorKind::StorageCantOpen);
  EXPECT_EQ(decrypt_file(path("plain.enc"), path("taken"), record).error(), SdkErrorKind::StorageCantOpen);
  EXPECT_EQ(read_file(path("taken")), (Bytes{1, 2, 3}));
  EXPECT_EQ(read_file(path("plain")), Bytes(100, 7));
  EXPECT_EQ(warnings().back().rfind("unable to open destination file: ", 0), 0u);

  // A missing source must not leave an empty destination behind.
  EXPECT_EQ(encrypt_file(path("missing"), path("new")).error(), SdkErrorKind::StorageCantOpen);
  EXPECT_EQ(decrypt_file(path("missing"), path("new"), record).error(), SdkErrorKind::StorageCantOpen);
  EXPECT_FALSE(fs::exists(path("new")));
  EXPECT_EQ(warnings().back().rfind("unable to open source file: ", 0), 0u);
}

TEST_F(FileEncryption, ReadErrorsAreReported) {
  // A directory opens for reading but cannot be read.
  fs::create_directories(path("folder"));
  // The open succeeds and the read fails, hence StorageIOError where a missing source gives
  // StorageCantOpen.
  EXPECT_EQ(encrypt_file(path("folder"), path("out")).error(), SdkErrorKind::StorageIOError);
  EXPECT_EQ(warnings().back().rfind("unable to read source file: ", 0), 0u);
  EXPECT_EQ(decrypt_file(path("folder"), path("out.dec"), FileKeyRecord{}).error(), SdkErrorKind::StorageIOError);
  EXPECT_FALSE(fs::exists(path("out.dec")));
}

}  // namespace
