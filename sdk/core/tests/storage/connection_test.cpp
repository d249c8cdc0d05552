// The store file: its format, keying, migrations, locking and closing, on real files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <variant>

#include "storage/connection.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "store_test_support.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::storage;
using namespace storage_test;

// Page 1 is laid out as 16 bytes of salt, 4000 of ciphertext, 16 of IV and 64 of HMAC, 4096 in
// all.
constexpr std::size_t page_size = 4096;
constexpr std::size_t salt_size = 16;
constexpr std::size_t iv_size = 16;
constexpr std::size_t hmac_size = 64;

// Sorted, because directory iteration has no fixed order and the tests compare whole lists.
std::vector<std::string> directory_entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The output is 32 bytes because both uses need that: the AES-256 key and the HMAC key.
Bytes pbkdf2_sha512(const Bytes& password, const Bytes& salt, int iterations) {
  Bytes out(32);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                              salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha512(),
                              static_cast<int>(out.size()), out.data()),
            1);
  return out;
}

// Decrypts page 1 of a SQLCipher 4 file with its default settings, independently of the
// engine: PBKDF2-HMAC-SHA512 (256,000 rounds) over the salt in the first 16 bytes, AES-256-CBC
// with the IV kept in the page's reserved tail, HMAC-SHA512 over ciphertext, IV and the page
// number. Returns the plaintext of bytes 16 to the end of the encrypted area, or nothing when
// the page does not authenticate.
std::optional<Bytes> decrypt_first_page(const Bytes& file, const Bytes& passphrase) {
  if (file.size() < page_size) return std::nullopt;
  const Bytes salt(file.begin(), file.begin() + salt_size);
  const Bytes key = pbkdf2_sha512(passphrase, salt, 256000);
  // SQLCipher derives the HMAC key from the encryption key, not from the passphrase, using the
  // salt with each byte XORed with 0x3a and only 2 rounds. The encryption key must therefore be
  // ready first.
  Bytes hmac_salt = salt;
  for (auto& byte : hmac_salt) byte ^= 0x3a;
  const Bytes hmac_key = pbkdf2_sha512(key, hmac_salt, 2);

  const std::size_t reserve = iv_size + hmac_size;  // 80 bytes at the end of every page
  // 4096 - 16 - 80 = 4000 bytes, which is exactly 250 AES blocks, so the page needs no padding.
  // Only page 1 loses the 16 bytes at its start to the salt.
  const std::size_t encrypted_size = page_size - salt_size - reserve;
  // Offsets in the file: ciphertext from 16, IV from 4016, tag from 4032 up to the page end at
  // 4096.
  const std::uint8_t* encrypted = file.data() + salt_size;
  const std::uint8_t* iv = encrypted + encrypted_size;
  const std::uint8_t* tag = iv + iv_size;

  // Ciphertext and IV lie side by side, so one range of 4016 bytes covers both; the tag that
  // follows must stay out.
  Bytes authenticated(encrypted, encrypted + encrypted_size + iv_size);
  // Appends the page number as four little-endian bytes, 01 00 00 00 for page 1. The loop header
  // declares both variables, and only `i` advances.
  for (std::uint32_t page_number = 1, i = 0; i < 4; ++i) authenticated.push_back((page_number >> (8 * i)) & 0xFF);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha512(), hmac_key.data(), static_cast<int>(hmac_key.size()), authenticated.data(), authenticated.size(),
       mac, &mac_size);
  // A wrong passphrase ends here, since the HMAC key depends on it; nothing is decrypted before
  // the page authenticates.
  if (mac_size != hmac_size || std::memcmp(mac, tag, hmac_size) != 0) return std::nullopt;

  Bytes plain(encrypted_size);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv);
  // With padding on, OpenSSL would hold back the last block, and the update below would write 3984
  // bytes instead of 4000. With it off, the update yields everything and no final call is needed.
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_DecryptUpdate(context, plain.data(), &written, encrypted, static_cast<int>(encrypted_size));
  EVP_CIPHER_CTX_free(context);
  if (static_cast<std::size_t>(written) != encrypted_size) return std::nullopt;
  return plain;
}

TEST(StoreFormat, IsSqlCipher4WithDefaultSettingsAndRollbackJournal) {
  TempDir dir;
  // Under umask 022 a file created with SQLite's usual mode 0644 stays readable by everyone, so
  // the owner-only checks below pass only if the store narrows the mode itself. The umask belongs
  // to the whole process, so the old value is put back at the end.
  const mode_t umask_before = ::umask(022);
  const std::string path = dir.file("store.db");
  {
    // The connection lives in this inner block so that it is gone before the raw file is read
    // below.
    auto connection = Connection::open(path, store_key());
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_TRUE(query_text(*connection, "PRAGMA cipher_version;").starts_with("4."));
    EXPECT_EQ(query_integer(*connection, "PRAGMA cipher_page_size;"), 4096);
    EXPECT_EQ(query_integer(*connection, "PRAGMA kdf_iter;"), 256000);
    EXPECT_EQ(query_text(*connection, "PRAGMA cipher_kdf_algorithm;"), "PBKDF2_HMAC_SHA512");
    EXPECT_EQ(query_text(*connection, "PRAGMA cipher_hmac_algorithm;"), "HMAC_SHA512");
    EXPECT_EQ(query_integer(*connection, "PRAGMA cipher_plaintext_header_size;"), 0);
    EXPECT_EQ(query_integer(*connection, "PRAGMA cipher_use_hmac;"), 1);
    // In this mode the journal is deleted on commit, which is why the directory listings below
    // show the store alone.
    EXPECT_EQ(query_text(*connection, "PRAGMA journal_mode;"), "delete");
    EXPECT_EQ(query_integer(*connection, "PRAGMA synchronous;"), 1);  // NORMAL
    EXPECT_EQ(query_integer(*connection, "PRAGMA temp_store;"), 2);   // MEMORY
    // A negative cache size counts KiB, not pages.
    EXPECT_EQ(query_integer(*connection, "PRAGMA cache_size;"), -16384);  // 16 MiB of pages

    // The store and its journal are the owner's alone, whatever the process umask.
    const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits.
    const auto mode_of = [&](const std::string& name) {
      return std::filesystem::status(dir.file(name)).permissions() & std::filesystem::perms::all;
    };
    EXPECT_EQ(mode_of("store.db"), owner_only);
    // The journal exists only between the first write and the commit, so its mode has to be read
    // inside the transaction, after the insert.
    auto written = Transaction::run(*connection, [&](Connection& inside) {
      auto inserted = statement::execute(inside, "INSERT INTO addresses (address) VALUES (x'00aabb');");
      EXPECT_EQ(mode_of("store.db-journal"), owner_only);
      return inserted;
    });
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"store.db"});
  }
  EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"store.db"});

  const Bytes file = read_file(path);
  ASSERT_GE(file.size(), page_size);
  EXPECT_EQ(file.size() % page_size, 0u);
  // Sixteen bytes include the terminating NUL of the plain SQLite signature. An encrypted store
  // has its random salt in that place.
  EXPECT_NE(std::memcmp(file.data(), "SQLite format 3", 16), 0);

  const auto page = decrypt_first_page(file, store_key());
  ASSERT_TRUE(page) << "page 1 does not authenticate as SQLCipher 4 defaults";
  // The plaintext continues the engine's header at offset 16.
  const auto header_byte = [&](std::size_t offset) { return (*page)[offset - salt_size]; };
  // SQLite stores header numbers big-endian: 0x10 and 0x00 give 16 * 256 + 0 = 4096.
  EXPECT_EQ(header_byte(16) * 256 + header_byte(17), 4096);  // page size
  EXPECT_EQ(header_byte(18), 1);                             // write version 1: rollback journal, not WAL
  EXPECT_EQ(header_byte(19), 1);
  EXPECT_EQ(header_byte(20), 80);  // reserved bytes: IV and HMAC-SHA512
  // Four big-endian bytes at offset 60; 0, 0, 0, 3 give schema version 3.
  const std::uint32_t user_version = (header_byte(60) << 24) | (header_byte(61) << 16) | (header_byte(62) << 8) |
                                     header_byte(63);
  EXPECT_EQ(user_version, 3u);
  // The same file with another key must not authenticate, which shows that the success above
  // depends on the key.
  EXPECT_FALSE(decrypt_first_page(file, Bytes(32, 0x11)));
  ::umask(umask_before);
}

TEST(StoreOpen, WrongKeyFailsWithNotADatabaseAndLeavesTheFileUnchanged) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  // The opened connection is a temporary and is destroyed at the end of this statement, so
  // `before` is read from a store nobody holds open.
  ASSERT_TRUE(Connection::open(path, store_key()));
  const Bytes before = read_file(path);

  // The failed open reports on standard output. It is captured because the exact line is part of
  // what is tested; 26 is SQLITE_NOTADB.
  testing::internal::CaptureStdout();
  auto wrong = Connection::open(path, Bytes(32, 0x42));
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), SdkErrorKind::StorageNotADB);
  EXPECT_EQ(printed, "sqlite error: status -> 26 message: file is not a database\n");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"store.db"});

  Bytes last_byte_differs = store_key();
  // Flipping one bit in the last byte shows that the whole key counts, not just its beginning.
  last_byte_differs.back() ^= 1;
  testing::internal::CaptureStdout();
  auto near_miss = Connection::open(path, last_byte_differs);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(near_miss);
  EXPECT_EQ(near_miss.error(), SdkErrorKind::StorageNotADB);
  EXPECT_EQ(read_file(path), before);
}

TEST(StoreOpen, RefusesWhatCannotBeAStoreBeforeTouchingTheDisk) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    Bytes key;
  };
  // The NUL case matters because a C string ends there: passed on as it is, the path would name
  // the file "a". The empty-directory check at the end would reveal such a file, or a plaintext
  // one made with the empty key.
  const std::vector<Case> cases = {
      {"empty key would write a plaintext file", dir.file("plain.db"), Bytes{}},
      {"missing directory", dir.file("missing/store.db"), store_key()},
      {"NUL inside the path", dir.file("a") + std::string(1, '\0') + "b", store_key()},
      {"empty path", "", store_key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    auto opened = Connection::open(c.path, c.key);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), SdkErrorKind::StorageCantOpen);
  }
  EXPECT_TRUE(directory_entries(dir).empty());
}

// The key check tells a store made with another key from every other reason a file does not
// open, and changes nothing on the disk: no file made, none written, no journal left.
TEST(StoreOpen, KeyCheckTellsAnotherKeyFromEveryOtherFailureWithoutWriting) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  ASSERT_TRUE(Connection::open(store, store_key()));
  const Bytes made = read_file(store);
  // With more than two pages, damage to the last page and a cut of half a page both leave page 1
  // whole, which the cases below rely on.
  ASSERT_GT(made.size(), 2 * page_size) << "the check needs a store of several pages";
  const auto write = [&](const std::string& name, Bytes bytes) {
    std::ofstream(dir.file(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
  };
  // Inverts eight bytes in a copy of the store. Offset 2000 falls into the ciphertext of page 1,
  // which runs from 16 to 4015; size - 4096 + 100 is byte 100 of the last page.
  const auto damaged = [&](std::size_t offset) {
    Bytes bytes = made;
    for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] ^= 0xFF;
    return bytes;
  };
  write("first-page-damaged.db", damaged(2000));
  write("last-page-damaged.db", damaged(made.size() - page_size + 100));
  // Drops the last 2048 bytes, so the size is no longer a multiple of the page size.
  write("cut-short.db", Bytes(made.begin(), made.end() - page_size / 2));
  write("text.db", Bytes{'h', 'e', 'l', 'l', 'o'});
  write("empty.db", Bytes{});
  // Same content as the store. In a URI, ? starts the query, # the fragment, and %41 stands for A,
  // so an unescaped name would lead to another file.
  write("a name with ?, # and %41.db", made);
  {
    // No key is set here, so this is an ordinary unencrypted database.
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("plain.db").c_str(), &plain), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(plain, "CREATE TABLE t (a); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(plain);
  }
  // The store as a writer killed mid-transaction leaves it: pages of the transaction already in
  // the file, the journal that undoes them beside it, no lock held.
  {
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &writer), SQLITE_OK);
    const Bytes key = store_key();
    ASSERT_EQ(sqlite3_key(writer, key.data(), static_cast<int>(key.size())), SQLITE_OK);
    // 64 rows of 3000 bytes are 192,000 bytes, far more than a cache of 2 pages holds, so SQLite
    // must write changed pages to the file before any commit. The transaction is left open on
    // purpose.
    ASSERT_EQ(sqlite3_exec(writer,
                           "PRAGMA cache_size = 2; BEGIN; CREATE TABLE spill (b); "
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
                           "INSERT INTO spill SELECT randomblob(3000) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(std::filesystem::exists(store + "-journal"));
    // Copied while the transaction is open, so the pair holds both the spilled pages and the
    // journal that undoes them. Locks belong to the original file and do not come along with a
    // copy.
    std::filesystem::copy_file(store, dir.file("hot.db"));
    std::filesystem::copy_file(store + "-journal", dir.file("hot.db-journal"));
    // Brings the original back to its committed state, since the cases below use it as the intact
    // store.
    ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    ASSERT_GT(std::filesystem::file_size(dir.file("hot.db")), made.size()) << "nothing reached the file";
    // The journal is hot: an ordinary open plays it back and removes it.
    TempDir replay;
    // Played back in a directory of its own, because a replay removes the journal and `hot.db`
    // must keep its own for the cases below.
    std::filesystem::copy_file(dir.file("hot.db"), replay.file("hot.db"));
    std::filesystem::copy_file(dir.file("hot.db-journal"), replay.file("hot.db-journal"));
    ASSERT_TRUE(Connection::open(replay.file("hot.db"), store_key()));
    EXPECT_FALSE(std::filesystem::exists(replay.file("hot.db-journal")));
    // The playback also cuts off the pages the transaction had added, so the size returns to that
    // of the original store.
    EXPECT_EQ(std::filesystem::file_size(replay.file("hot.db")), made.size());
  }
  // The journal lies beside the file a link leads to, not beside the link.
  std::filesystem::create_symlink("hot.db", dir.file("hot-link.db"));
  Bytes last_byte_differs = store_key();
  last_byte_differs.back() ^= 1;

  struct Case {
    const char* name;
    const char* file;
    Bytes key;
    // A bool is the answer to whether the key fits; an error kind means the check must fail with
    // that error instead of answering.
    std::variant<bool, SdkErrorKind> expected;
  };
  // The rows for the damaged first page differ only in the key: another key gives false, the
  // store's own key gives StorageNotADB. Damage is thus never reported as a wrong key here. Damage
  // to the last page goes unnoticed, and an empty file accepts a key.
  const std::vector<Case> cases = {
      {"made with this key", "store.db", store_key(), true},
      {"made with another key", "store.db", Bytes(32, 0x42), false},
      {"key differs in its last byte", "store.db", last_byte_differs, false},
      {"another key over a damaged first page", "first-page-damaged.db", Bytes(32, 0x42), false},
      {"another key over a copy cut short", "cut-short.db", Bytes(32, 0x42), false},
      {"a name that means more in a URI", "a name with ?, # and %41.db", store_key(), true},
      {"another key, a name that means more in a URI", "a name with ?, # and %41.db", Bytes(32, 0x42), false},
      {"made with this key, a hot journal beside it", "hot.db", store_key(), true},
      {"another key, a hot journal beside it", "hot.db", Bytes(32, 0x42), false},
      {"made with this key, a hot journal beside it, through a link", "hot-link.db", store_key(), true},
      {"first page damaged", "first-page-damaged.db", store_key(), SdkErrorKind::StorageNotADB},
      {"only the last page damaged: the first opens", "last-page-damaged.db", store_key(), true},
      {"plaintext database", "plain.db", store_key(), SdkErrorKind::StorageNotADB},
      {"no database at all", "text.db", store_key(), SdkErrorKind::StorageNotADB},
      {"empty file, as a new store begins", "empty.db", store_key(), true},
      {"missing file", "missing.db", store_key(), SdkErrorKind::StorageCantOpen},
      {"empty key", "store.db", Bytes{}, SdkErrorKind::StorageCantOpen},
  };
  // Every file's name and content, taken once before the cases. A file added, removed or altered
  // by any check makes the later snapshot differ.
  std::map<std::string, Bytes> before;
  for (const auto& name : directory_entries(dir)) before[name] = read_file(dir.file(name));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    const auto checked = Connection::opens_with_key(dir.file(c.file), c.key);
    // Unlike a failed open, the check must print nothing, even where it returns an error.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    if (std::holds_alternative<bool>(c.expected)) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(*checked, std::get<bool>(c.expected));
    } else {
      ASSERT_FALSE(checked) << *checked;
      EXPECT_EQ(checked.error(), std::get<SdkErrorKind>(c.expected)) << checked.error();
    }
    std::map<std::string, Bytes> after;
    for (const auto& name : directory_entries(dir)) after[name] = read_file(dir.file(name));
    // Compared inside EXPECT_TRUE, so a mismatch does not print whole database files.
    EXPECT_TRUE(after == before);
  }
}

// Expected schema: every table with its columns (PK: INTEGER PRIMARY KEY AUTOINCREMENT,
// NN: NOT NULL) and its indexes, in the order the migrations create them.
struct ExpectedTable {
  const char* name;
  // The schema version whose migration creates the table; it decides the table's place in the
  // expected order.
  int migration;
  // One string in the form that actual_columns builds, such as "id INTEGER PK, name TEXT NN".
  const char* columns;
  std::vector<std::string> indexes;
};

// The rows are spliced in from the include file and built once, on the first call; callers that
// reorder them must work on a copy.
const std::vector<ExpectedTable>& expected_schema() {
  static const std::vector<ExpectedTable> tables = {
#include "expected_schema.inc"
  };
  return tables;
}

// Joins the columns into one string in table order, so a single comparison covers names, types,
// constraints and order.
std::string actual_columns(Connection& connection, const std::string& table) {
  auto prepared = statement::prepare(connection, "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1);");
  EXPECT_TRUE(prepared);
  EXPECT_TRUE(statement::bind_text(*prepared, 1, table));
  std::string text;
  while (*statement::step_row(*prepared)) {
    if (!text.empty()) text += ", ";
    text += reinterpret_cast<const char*>(sqlite3_column_text(prepared->handle(), 0));
    text += " ";
    text += reinterpret_cast<const char*>(sqlite3_column_text(prepared->handle(), 1));
    // SQLite gives the column's position within the primary key, counted from 1, or 0 if it is not
    // part of it. PK takes precedence, so a key column that is also NOT NULL is still written as
    // PK.
    if (sqlite3_column_int(prepared->handle(), 3) != 0) {
      text += " PK";
    } else if (sqlite3_column_int(prepared->handle(), 2) != 0) {
      text += " NN";
    }
  }
  return text;
}

// "unique name(col, col COLLATE X)" for every index of `table`, in creation order.
std::vector<std::string> actual_indexes(Connection& connection, const std::string& table) {
  auto prepared = statement::prepare(
      connection,
      "SELECT m.name, l.\"unique\" FROM sqlite_master AS m JOIN pragma_index_list(?1) AS l ON l.name = m.name "
      "WHERE m.type = 'index' AND m.tbl_name = ?1 AND m.name NOT LIKE 'sqlite_%' ORDER BY m.rowid;");
  EXPECT_TRUE(prepared);
  EXPECT_TRUE(statement::bind_text(*prepared, 1, table));
  std::vector<std::string> indexes;
  while (*statement::step_row(*prepared)) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(prepared->handle(), 0));
    std::string text = (sqlite3_column_int(prepared->handle(), 1) ? "unique " : "") + name + "(";
    auto columns = statement::prepare(connection,
                                      "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno;");
    EXPECT_TRUE(statement::bind_text(*columns, 1, name));
    bool first = true;
    while (*statement::step_row(*columns)) {
      if (!first) text += ", ";
      first = false;
      text += reinterpret_cast<const char*>(sqlite3_column_text(columns->handle(), 0));
      const std::string collation = reinterpret_cast<const char*>(sqlite3_column_text(columns->handle(), 1));
      // BINARY is SQLite's default collation, so only a different one is spelled out.
      if (collation != "BINARY") text += " COLLATE " + collation;
    }
    indexes.push_back(text + ")");
  }
  return indexes;
}

std::vector<std::string> names_of(Connection& connection, const char* type) {
  auto prepared = statement::prepare(connection,
                                     "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
                                     "ORDER BY rowid;");
  EXPECT_TRUE(statement::bind_text(*prepared, 1, type));
  std::vector<std::string> names;
  while (*statement::step_row(*prepared)) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(prepared->handle(), 0)));
  }
  return names;
}

void expect_complete_schema(Connection& connection) {
  std::vector<ExpectedTable> in_creation_order = expected_schema();
  // A stable sort keeps the listed order within one migration, so the result matches the rowid
  // order in which names_of returns the real tables.
  std::stable_sort(in_creation_order.begin(), in_creation_order.end(),
                   [](const ExpectedTable& a, const ExpectedTable& b) { return a.migration < b.migration; });
  std::vector<std::string> expected_tables;
  std::size_t expected_index_count = 0;
  for (const auto& table : in_creation_order) {
    expected_tables.emplace_back(table.name);
    expected_index_count += table.indexes.size();
    SCOPED_TRACE(table.name);
    EXPECT_EQ(actual_columns(connection, table.name), table.columns);
    EXPECT_EQ(actual_indexes(connection, table.name), table.indexes);
  }
  // The totals are fixed numbers, so a table or index dropped from the expected list and the
  // migrations alike still fails.
  EXPECT_EQ(expected_tables.size(), 41u);
  EXPECT_EQ(expected_index_count, 51u);
  EXPECT_EQ(names_of(connection, "table"), expected_tables);
  EXPECT_EQ(names_of(connection, "index").size(), 51u);
  EXPECT_EQ(query_integer(connection, "PRAGMA user_version;"), 3);
}

TEST(StoreSchema, NewStoreHoldsEveryTableColumnAndIndexAtVersion3) {
  TempDir dir;
  auto connection = Connection::open(dir.file("store.db"), store_key());
  ASSERT_TRUE(connection) << connection.error();
  expect_complete_schema(*connection);
  // Only the engine's own sequence table besides the 41.
  EXPECT_EQ(query_integer(*connection,
                          "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'sqlite_%';"),
            1);
}

TEST(StoreMigration, BringsEveryOlderVersionForwardAndRefusesNewerOnes) {
  struct Case {
    const char* name;
    std::optional<int> version;  // absent: no file yet
    // Absent means that the open must succeed.
    std::optional<SdkErrorKind> failure;
    // The exact messages expected at each level; an empty list means that none may be logged.
    std::vector<std::string> info;
    std::vector<std::string> warn;
  };
  // A negative version is refused with the same error and wording as one that is too new. Version
  // 3 logs nothing, since there is nothing to migrate.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, std::nullopt, {"storage: migrating from schema version 0 to 3"}, {}},
      {"version 1", 1, std::nullopt, {"storage: migrating from schema version 1 to 3"}, {}},
      {"version 2", 2, std::nullopt, {"storage: migrating from schema version 2 to 3"}, {}},
      {"version 3", 3, std::nullopt, {}, {}},
      {"version 4",
       4,
       SdkErrorKind::StorageAbort,
       {},
       {"storage: current schema version (4) is greater than is supported by this library (3)"}},
      {"negative version",
       -1,
       SdkErrorKind::StorageAbort,
       {},
       {"storage: current schema version (-1) is greater than is supported by this library (3)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("store.db");
    if (c.version) {
      // A row written by the older library must survive its migration.
      build_store_at_version(path, store_key(), *c.version,
                             *c.version >= 1 ? "INSERT INTO addresses (address) VALUES (x'0102');" : "");
    }
    const Bytes before = c.version ? read_file(path) : Bytes{};

    // Created after the older store is built, so that the messages compared are those of the open
    // under test.
    LogCapture log;
    auto opened = Connection::open(path, store_key());
    EXPECT_EQ(log.messages_at(log::Level::Info), c.info);
    EXPECT_EQ(log.messages_at(log::Level::Warn), c.warn);
    if (c.failure) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.failure);
      // A refused store must keep its bytes exactly, so that a newer library can still use it.
      EXPECT_EQ(read_file(path), before);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    expect_complete_schema(*opened);
    if (c.version) {
      EXPECT_EQ(query_integer(*opened, "SELECT count(*) FROM addresses WHERE address = x'0102';"), 1);
    }
    // Closed explicitly before the file is compared below, so that no open connection is left on
    // it.
    Connection::close(std::move(*opened));
    // Opening a current store writes nothing at all.
    if (c.version == 3) {
      EXPECT_EQ(read_file(path), before);
    }
  }
}

TEST(StoreMigration, FailingStatementLeavesTheFileAtItsVersion) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  // Migration 2 creates this table without IF NOT EXISTS, so it must fail.
  build_store_at_version(path, store_key(), 1, "CREATE TABLE user_values (x INTEGER);");
  testing::internal::CaptureStdout();
  auto opened = Connection::open(path, store_key());
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), SdkErrorKind::StorageUnknown);
  // Status 1 is SQLITE_ERROR, SQLite's generic code, and the open reports it as StorageUnknown.
  EXPECT_EQ(printed, "sqlite error: status -> 1 message: table user_values already exists\n");

  // Looks at the file without Connection::open, which would try the migration again and fail the
  // same way.
  Connection raw = open_raw(path, store_key());
  // The failed open may leave neither a raised version nor a `tasks` table behind.
  EXPECT_EQ(query_integer(raw, "PRAGMA user_version;"), 1);
  EXPECT_EQ(query_integer(raw, "SELECT count(*) FROM sqlite_master WHERE name = 'tasks';"), 0);
}

TEST(StoreLocking, OpenAndBeginWaitWhileAnotherConnectionHoldsTheFile) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  auto first = Connection::open(path, store_key());
  ASSERT_TRUE(first);

  // The holder begins and commits on its own thread: a transaction holds the connection's
  // mutex, which belongs to the thread that took it.
  const auto hold_for_a_moment = [&](std::atomic<bool>& released) {
    // A local of this call, although the thread outlives the call. The wait below returns only
    // after the thread has set it, and the thread does not touch it again.
    std::atomic<bool> held{false};
    std::thread holder([&] {
      auto transaction = Transaction::begin(*first);
      EXPECT_TRUE(transaction);
      // Set only once the transaction has begun, so the caller starts its own attempt while the
      // file is really held.
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Set before the commit, while the lock is still held. Set afterwards, a waiting connection
      // could get in first and find it false, and the test would fail by chance.
      released = true;
      EXPECT_TRUE(std::move(*transaction).commit());
    });
    while (!held) std::this_thread::yield();
    return holder;
  };

  // Opening runs pragmas and the migration's exclusive begin: both wait for the lock.
  std::atomic<bool> released_during_open{false};
  std::thread releaser = hold_for_a_moment(released_during_open);
  auto second = Connection::open(path, store_key());
  releaser.join();
  ASSERT_TRUE(second) << second.error();
  // Still false if the open had finished while the first connection held the file.
  EXPECT_TRUE(released_during_open);

  // A transaction of the second connection begins only once the first one has committed.
  std::atomic<bool> released_before_begin{false};
  // The thread object can be reused because it was joined above; assigning to one that is still
  // joinable would end the program.
  releaser = hold_for_a_moment(released_before_begin);
  testing::internal::CaptureStdout();
  auto waited = Transaction::run(*second, [&](Connection& inside) -> Result<void> {
    // Runs inside the second connection's transaction, so it sees the flag as it was once that
    // transaction had begun.
    EXPECT_TRUE(released_before_begin);
    return statement::execute(inside, "INSERT INTO addresses (address) VALUES (x'01');");
  });
  // Busy answers while waiting are expected and leave no trace.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  releaser.join();
  EXPECT_TRUE(waited) << waited.error();
}

TEST(StoreClose, WaitsUntilStatementsOfOtherThreadsAreFinalised) {
  TempDir dir;
  auto connection = Connection::open(dir.file("store.db"), store_key());
  ASSERT_TRUE(connection);
  // The variable has the same name as the namespace, yet `statement::` still finds the namespace,
  // since a name before :: is never looked up as a variable.
  auto statement = statement::prepare(*connection, "SELECT count(*) FROM addresses;");
  ASSERT_TRUE(statement);
  std::atomic<bool> finalised{false};
  // The thread takes ownership of the statement; the lambda is mutable so that the statement can
  // be moved out again at its end.
  std::thread holder([&, held = std::move(*statement)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Set before the statement is dropped, so a close that truly waits for the statement cannot
    // return while this is false.
    finalised = true;
    // Moved into a local so that the statement is destroyed as the lambda body ends.
    Statement dropped = std::move(held);
  });
  Connection::close(std::move(*connection));
  // The thread sleeps for 25 ms first, so a close that did not wait would normally get here with
  // the flag still false.
  EXPECT_TRUE(finalised);
  holder.join();
}

}  // namespace
