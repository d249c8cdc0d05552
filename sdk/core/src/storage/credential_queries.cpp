/*
 * Looks up stored credentials and presentations by attributes such as issuer, type or hash, and
 * keeps the log of credentials shared with an address. Addresses and type lists lie in tables of
 * their own and are referred to by id, so the lookups join those tables to match the caller's
 * bytes. The exchange queries share one SELECT head, completed by `exchange_sql`, and one reader,
 * `read_exchange_rows`, whose column numbers follow that head. The credential and the address must
 * both be stored before a sharing can be recorded.
 */
#include "storage/credential_queries.hpp"

#include "storage/query_support.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage::query {

namespace {

using detail::read_blob_list;
using detail::run_read;
using detail::run_write;

// Stops right after the second ON, so a tail must begin with the condition that joins
// `credentials`. `read_exchange_rows` reads by position (0 address, 1 hash, 3 time), so a column
// added or moved here has to be followed there. `under_license` and `shared_at` carry no table
// name: a column of the same name in another joined table would make them ambiguous and the
// statement would no longer prepare.
constexpr std::string_view exchange_head =
    "SELECT a1.address, c1.credential_hash, under_license, shared_at FROM credential_tracker\n"
    "        INNER JOIN addresses a1 ON\n"
    "            credential_tracker.with_address = a1.id\n"
    "        INNER JOIN credentials c1 ON\n";

// Address and hash must be blobs, the time an integer; a NULL in any of them skips the row.
// The licence column is never read.
Result<std::vector<CredentialExchangeRow>> read_exchange_rows(Statement& statement) {
  std::vector<CredentialExchangeRow> rows;
  for (;;) {
    auto row = statement::step_row(statement);
    if (!row) return fail(row.error());
    // The end of the rows. When nothing matched, this is reached on the first step and the list is
    // empty; an error at any step drops the rows gathered so far.
    if (!*row) return rows;
    auto address = statement::column_blob_optional(statement, 0);
    if (!address) return fail(address.error());
    auto hash = statement::column_blob_optional(statement, 1);
    if (!hash) return fail(hash.error());
    auto shared_at = statement::column_integer_optional(statement, 3);
    if (!shared_at) return fail(shared_at.error());
    // Tested after the three columns have been read, so a wrongly typed column fails the whole
    // read even in a row that would have been skipped: a NULL address beside a text time is an
    // error, not a skip.
    if (!*address || !*hash || !*shared_at) continue;
    rows.push_back(CredentialExchangeRow{std::move(**address), std::move(**hash), **shared_at});
  }
}

std::string exchange_sql(std::string_view tail) {
  std::string sql(exchange_head);
  sql.append(tail);
  return sql;
}

}  // namespace

Result<std::vector<Bytes>> credential_all(Connection& connection) {
  return run_read(connection, "SELECT credential FROM credentials;", read_blob_list);
}

Result<std::vector<Bytes>> credential_by_issuer(Connection& connection, ByteView issuer) {
  return run_read(connection,
                  "SELECT credential FROM credentials\n"
                  "        INNER JOIN addresses a1 ON\n"
                  "            credentials.issuer_address = a1.id\n"
                  "        WHERE a1.address = ?1;",
                  read_blob_list, issuer);
}

// The inner join leaves out a credential whose `bearer_address` is NULL, though `credential_all`
// still returns it.
Result<std::vector<Bytes>> credential_by_bearer(Connection& connection, ByteView bearer) {
  return run_read(connection,
                  "SELECT credential FROM credentials\n"
                  "        INNER JOIN addresses a2 ON\n"
                  "            credentials.bearer_address = a2.id\n"
                  "        WHERE a2.address = ?1;",
                  read_blob_list, bearer);
}

// The list is matched as one value, so order and length count: a credential stored under ["A","B"]
// is found neither by ["B","A"] nor by ["A"].
Result<std::vector<Bytes>> credential_by_type(Connection& connection, ByteView type_list) {
  return run_read(connection,
                  "SELECT credential FROM credentials\n"
                  "        INNER JOIN credential_types c1 ON\n"
                  "            credentials.credential_type = c1.id\n"
                  "        WHERE c1.type = ?1;",
                  read_blob_list, type_list);
}

Result<std::vector<Bytes>> credential_by_hash(Connection& connection, ByteView hash) {
  return run_read(connection,
                  "SELECT credential FROM credentials\n"
                  "        WHERE credentials.credential_hash = ?1;",
                  read_blob_list, hash);
}

Result<std::vector<Bytes>> credential_shared_with(Connection& connection, ByteView with_address) {
  return run_read(connection,
                  "SELECT c1.credential FROM credential_tracker\n"
                  "        INNER JOIN addresses a1 ON\n"
                  "            credential_tracker.with_address = a1.id\n"
                  "        INNER JOIN credentials c1 ON\n"
                  "            credential_tracker.credential = c1.id\n"
                  "        WHERE a1.address = ?1;",
                  read_blob_list, with_address);
}

Result<std::vector<Bytes>> credential_shared_with_by_type(Connection& connection, ByteView with_address,
                                                          ByteView type_list) {
  // The trailing arguments bind in order, the address to ?1 and the type list to ?2. Both are
  // `ByteView`, so the compiler would not notice a swap.
  return run_read(connection,
                  "SELECT c1.credential FROM credential_tracker\n"
                  "        INNER JOIN addresses a1 ON\n"
                  "            credential_tracker.with_address = a1.id\n"
                  "        INNER JOIN credentials c1 ON\n"
                  "            credential_tracker.credential = c1.id\n"
                  "        INNER JOIN credential_types t1 ON\n"
                  "            c1.credential_type = t1.id\n"
                  "        WHERE a1.address = ?1\n"
                  "            AND t1.type = ?2;",
                  read_blob_list, with_address, type_list);
}

Result<std::vector<Bytes>> presentation_all(Connection& connection) {
  return run_read(connection, "SELECT presentation FROM presentations;", read_blob_list);
}

Result<std::vector<Bytes>> presentation_by_holder(Connection& connection, ByteView holder) {
  return run_read(connection,
                  "SELECT presentation FROM presentations\n"
                  "        INNER JOIN addresses a1 ON\n"
                  "            presentations.holder_address = a1.id\n"
                  "        WHERE a1.address = ?1;",
                  read_blob_list, holder);
}

// Presentations have a type table of their own; its ids are not interchangeable with those of
// `credential_types`.
Result<std::vector<Bytes>> presentation_by_type(Connection& connection, ByteView type_list) {
  return run_read(connection,
                  "SELECT presentation FROM presentations\n"
                  "        INNER JOIN presentation_types p1 ON\n"
                  "            presentations.presentation_type = p1.id\n"
                  "        WHERE p1.type = ?1;",
                  read_blob_list, type_list);
}

Result<void> credential_exchange_create(Connection& connection, ByteView with_address, ByteView credential_hash,
                                        std::int64_t shared_at) {
  // A subquery that finds nothing yields NULL, and that NULL is what the table's constraint
  // refuses. `under_license` is written as a literal NULL, which is why the time is ?3 although it
  // fills the fourth column.
  return run_write(connection,
                   "INSERT INTO credential_tracker (with_address, credential, under_license, shared_at)\n"
                   "        VALUES (\n"
                   "            (SELECT id FROM addresses WHERE address=?1 LIMIT 1),\n"
                   "            (SELECT id FROM credentials WHERE credential_hash=?2 LIMIT 1),\n"
                   "            NULL,\n"
                   "            ?3\n"
                   "        );",
                   with_address, credential_hash, shared_at);
}

Result<std::vector<CredentialExchangeRow>> credential_exchange_all(Connection& connection) {
  // The joined SQL is a temporary string that lives until this full expression ends, so it
  // outlasts the call that runs it.
  return run_read(connection, exchange_sql("            credential_tracker.credential = c1.id;"), read_exchange_rows);
}

Result<std::vector<CredentialExchangeRow>> credential_exchange_with_address(Connection& connection,
                                                                            ByteView with_address) {
  return run_read(connection,
                  exchange_sql("            credential_tracker.credential = c1.id\n"
                               "        WHERE a1.address = ?1;"),
                  read_exchange_rows, with_address);
}

// A credential shared at times 100 and 200 comes as two rows. The statement has no ORDER BY, so a
// caller that needs them by time must sort them.
Result<std::vector<CredentialExchangeRow>> credential_exchange_of_credential(Connection& connection,
                                                                            ByteView credential_hash) {
  return run_read(connection,
                  exchange_sql("            credential_tracker.credential = c1.id\n"
                               "        WHERE c1.credential_hash = ?1;"),
                  read_exchange_rows, credential_hash);
}

}  // namespace vumo::core::storage::query
