#pragma once

// Internal to the storage module: the shapes every query shares (bind the parameters in
// order, step once, read a list or an optional value).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage::detail {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The id of an interned address, for a parameter given as its bytes; NULL when the address
// was never interned, which a NOT NULL column then refuses.
#define VUMO_STORAGE_ADDRESS_ID(parameter) "(SELECT id FROM addresses WHERE address=" parameter " LIMIT 1)"

inline Result<void> bind_one(Statement& statement, int position, ByteView value) {
  return statement::bind_blob(statement, position, value);
}
inline Result<void> bind_one(Statement& statement, int position, const Bytes& value) {
  return statement::bind_blob(statement, position, value);
}
inline Result<void> bind_one(Statement& statement, int position, std::int64_t value) {
  return statement::bind_integer(statement, position, value);
}
inline Result<void> bind_one(Statement& statement, int position, std::string_view value) {
  return statement::bind_text(statement, position, value);
}
inline Result<void> bind_one(Statement& statement, int position, std::nullopt_t) {
  return statement::bind_null(statement, position);
}
template <class T>
Result<void> bind_one(Statement& statement, int position, const std::optional<T>& value) {
  if (!value) return statement::bind_null(statement, position);
  return bind_one(statement, position, *value);
}

// Binds the arguments to ?1, ?2, ... in order; the first failure ends the binding.
template <class... Args>
Result<void> bind_in_order(Statement& statement, const Args&... args) {
  Result<void> outcome;
  int position = 0;
  (void)position;
  ((outcome = outcome ? bind_one(statement, ++position, args) : outcome), ...);
  return outcome;
}

// Prepares `sql`, binds the arguments and steps once.
template <class... Args>
Result<void> run_write(Connection& connection, std::string_view sql, const Args&... args) {
  auto prepared = statement::prepare(connection, sql);
  if (!prepared) return fail(prepared.error());
  if (auto bound = bind_in_order(*prepared, args...); !bound) return bound;
  return statement::step(*prepared);
}

// Every row's column 0 as a blob; NULL rows are skipped.
inline Result<std::vector<Bytes>> read_blob_list(Statement& statement) {
  std::vector<Bytes> values;
  for (;;) {
    auto row = statement::step_row(statement);
    if (!row) return fail(row.error());
    if (!*row) return values;
    auto value = statement::column_blob_optional(statement, 0);
    if (!value) return fail(value.error());
    if (*value) values.push_back(std::move(**value));
  }
}

// Column 0 of the first row as a blob; absent for no row or NULL.
inline Result<std::optional<Bytes>> read_optional_blob(Statement& statement) {
  auto row = statement::step_row(statement);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Bytes>();
  return statement::column_blob_optional(statement, 0);
}

// Column 0 of the first row as an integer; absent for no row or NULL.
inline Result<std::optional<std::int64_t>> read_optional_integer(Statement& statement) {
  auto row = statement::step_row(statement);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return statement::column_integer_optional(statement, 0);
}

// Prepares `sql`, binds the arguments and hands the statement to `read`.
template <class Read, class... Args>
auto run_read(Connection& connection, std::string_view sql, Read read, const Args&... args)
    -> std::invoke_result_t<Read&, Statement&> {
  using Out = std::invoke_result_t<Read&, Statement&>;
  auto prepared = statement::prepare(connection, sql);
  if (!prepared) return Out(std::unexpect, prepared.error());
  if (auto bound = bind_in_order(*prepared, args...); !bound) return Out(std::unexpect, bound.error());
  return read(*prepared);
}

}  // namespace vumo::core::storage::detail
