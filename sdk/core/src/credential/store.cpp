#include "credential/store.hpp"

#include "storage/identity_queries.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"

namespace vumo::core::credential {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<void> run_insert(storage::Connection& connection, std::string_view sql,
                        std::initializer_list<std::span<const std::uint8_t>> parameters) {
  auto statement = storage::statement::prepare(connection, sql);
  if (!statement) return fail(statement.error());
  int position = 1;
  for (const auto& parameter : parameters) {
    if (auto bound = storage::statement::bind_blob(*statement, position++, parameter); !bound) return bound;
  }
  return storage::statement::step(*statement);
}

}  // namespace

namespace credential {

Result<void> store(storage::Connection& connection, const Address& issuer, const Address& bearer,
                   std::string_view type_list, std::span<const std::uint8_t> hash, std::string_view credential_json) {
  return storage::Transaction::run(connection, [&](storage::Connection& c) -> Result<void> {
    if (auto interned = storage::query::address_create(c, issuer.identifying_key()); !interned) return interned;
    if (auto typed = run_insert(c, "INSERT OR IGNORE INTO credential_types (type) VALUES (?1)", {as_bytes(type_list)});
        !typed)
      return typed;
    return run_insert(c,
                      "INSERT INTO credentials (issuer_address, bearer_address, credential_type, credential_hash, "
                      "credential) VALUES ((SELECT id FROM addresses WHERE address=?1 LIMIT 1), "
                      "(SELECT id FROM addresses WHERE address=?2 LIMIT 1), "
                      "(SELECT id FROM credential_types WHERE type=?3 LIMIT 1), ?4, ?5)",
                      {issuer.identifying_key(), bearer.identifying_key(), as_bytes(type_list), hash,
                       as_bytes(credential_json)});
  });
}

}  // namespace credential

namespace presentation {

Result<void> store(storage::Connection& connection, const VerifiablePresentation& presentation) {
  if (auto valid = presentation.validate(); !valid) return valid;
  auto holder = Address::parse(presentation.holder);
  if (!holder) return fail(holder.error());
  const std::string type_list = encode_type_list(presentation.type);
  auto hash = presentation.hash();
  if (!hash) return fail(SdkErrorKind::PresentationEncodingInvalid);
  auto json = presentation.to_json();
  if (!json) return fail(json.error());
  return storage::Transaction::run(connection, [&](storage::Connection& c) -> Result<void> {
    if (auto interned = storage::query::address_create(c, holder->identifying_key()); !interned) return interned;
    if (auto typed =
            run_insert(c, "INSERT OR IGNORE INTO presentation_types (type) VALUES (?1)", {as_bytes(type_list)});
        !typed)
      return typed;
    return run_insert(c,
                      "INSERT INTO presentations (holder_address, presentation_type, presentation_hash, "
                      "presentation) VALUES ((SELECT id FROM addresses WHERE address=?1 LIMIT 1), "
                      "(SELECT id FROM presentation_types WHERE type=?2 LIMIT 1), ?3, ?4)",
                      {holder->identifying_key(), as_bytes(type_list), *hash, as_bytes(*json)});
  });
}

}  // namespace presentation

}  // namespace vumo::core::credential
