/*
 * Stores administrators with their e-mail address encrypted and hashed, and gives them back with
 * the plain address restored. Writes seal a copy of the caller's record and hand it back only on
 * success, so a failed write leaves the caller's object as it was. Single lookups pass through
 * `opened`, which decrypts what was found, while `List` decrypts row by row so that it can skip
 * failures.
 */
#include "internal/domain/repositories/user_repository.hpp"

#include "internal/domain/repositories/records.hpp"

namespace zub::repositories {

namespace {

// Fills the two stored columns from the plain address; the plain address is never written.
database::Result<void> seal_email(const interfaces::EncryptionService& encryptor, models::User& user) {
  // Encryption comes first, so if it fails neither stored column has been touched. Its error
  // carries code 0 because no SQLite call produced it.
  auto sealed = encryptor.Encrypt(user.Email);
  if (!sealed) return std::unexpected(database::Error{sealed.error(), 0});
  user.EncryptedEmail = std::move(*sealed);
  user.EmailHash = encryptor.HashEmail(user.Email);
  return {};
}

// Errors and empty results pass through unchanged. A row that exists but cannot be decrypted
// becomes an error, not "not found".
database::Result<std::optional<models::User>> opened(const interfaces::EncryptionService& encryptor,
                                                     database::Result<std::optional<models::User>> found) {
  if (!found || !*found) return found;
  auto email = encryptor.Decrypt((*found)->EncryptedEmail);
  if (!email) return std::unexpected(database::Error{email.error(), 0});
  (*found)->Email = std::move(*email);
  return found;
}

}  // namespace

database::Result<void> UserRepository::Create(models::User& user) {
  models::User sealed = user;
  if (auto done = seal_email(*encryptor, sealed); !done) return done;
  detail::Table table(*db, "users");
  // The lookup and the write that depends on it share one transaction, so the row cannot change
  // between them. The lookup includes deleted rows, because a deleted holder of the same hash
  // decides between inserting and reviving.
  auto result = db->transaction([&]() -> database::Result<void> {
    auto rows = table.select({{"email_hash", detail::text_value(sealed.EmailHash)}}, detail::Order::by_id, 1, true);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty() || rows->front().is_null("deleted_at")) {
      // A live holder of the address makes the insert fail on the unique hash, as it should.
      return detail::create_record(table, sealed);
    }
    // The address belonged to a deleted administrator: bring that row back as the new one.
    sealed.ID = rows->front().uuid("id");
    // The ID supplied by the caller has just been replaced by the old row's. A creation time set
    // by the caller is kept, otherwise it becomes now; the old row's creation time is not read.
    const models::Time now = models::now();
    if (!models::is_set(sealed.CreatedAt)) sealed.CreatedAt = now;
    sealed.UpdatedAt = now;
    sealed.DeletedAt.reset();
    detail::Fields set = detail::fields_of(sealed);
    // The id is the key in the WHERE clause and stays as it is, so it is left out of the SET list.
    std::erase_if(set, [](const auto& field) { return field.first == "id"; });
    // Deleted rows must be included: the row is still marked deleted at this point, and a
    // live-only update would match nothing.
    auto changed = table.update(set, "id", detail::uuid_value(sealed.ID), true);
    if (!changed) return std::unexpected(changed.error());
    return {};
  });
  if (result) user = std::move(sealed);
  return result;
}

database::Result<std::optional<models::User>> UserRepository::GetByID(const models::Uuid& id) {
  detail::Table table(*db, "users");
  return opened(*encryptor, detail::first_record<models::User>(table, "id", detail::uuid_value(id)));
}

// The address is sealed again on each save, so `Email` must hold the plain address; an empty one
// would be encrypted and hashed as empty text.
database::Result<void> UserRepository::Update(models::User& user) {
  models::User sealed = user;
  if (auto done = seal_email(*encryptor, sealed); !done) return done;
  detail::Table table(*db, "users");
  auto result = detail::save_record(table, sealed);
  if (result) user = std::move(sealed);
  return result;
}

// The row stays in the table with its hash, which is what lets `Create` find and revive it later.
database::Result<void> UserRepository::Delete(const models::Uuid& id) {
  detail::Table table(*db, "users");
  return table.soft_delete(id);
}

// The encrypted form contains a nonce and cannot serve as a search key, so the lookup goes through
// the deterministic hash.
database::Result<std::optional<models::User>> UserRepository::GetByEmail(std::string_view email) {
  detail::Table table(*db, "users");
  return opened(*encryptor,
                detail::first_record<models::User>(table, "email_hash", detail::text_value(encryptor->HashEmail(email))));
}

database::Result<std::vector<models::User>> UserRepository::List() {
  detail::Table table(*db, "users");
  auto users = detail::list_records<models::User>(table, {}, detail::Order::database_order);
  if (!users) return users;
  std::vector<models::User> readable;
  readable.reserve(users->size());
  for (auto& user : *users) {
    auto email = encryptor->Decrypt(user.EncryptedEmail);
    if (!email) {
      // One row under another key must not hide every other administrator.
      db->log(database::LogLevel::warn, "skipping user whose e-mail cannot be decrypted",
              {{"user_id", user.ID.to_string()}, {"error", email.error()}});
      continue;
    }
    user.Email = std::move(*email);
    readable.push_back(std::move(user));
  }
  return readable;
}

// Counts without decrypting, so the number can exceed the length of `List` when some rows are
// unreadable. The aggregate returns exactly one row, hence the callback simply assigns.
database::Result<std::int64_t> UserRepository::CountLive() {
  std::int64_t count = 0;
  auto done = db->execute("SELECT count(*) FROM `users` WHERE `deleted_at` IS NULL", {},
                          [&](const database::Row& row) { count = row.integer(0); });
  if (!done) return std::unexpected(done.error());
  return count;
}

}  // namespace zub::repositories
