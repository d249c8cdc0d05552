/*
 * Writes credentials and presentations as rows that refer to shared address and type tables, and
 * gathers the stored key pairs that sign a presentation. Both kinds of store follow one path:
 * intern the addresses, add the type list, then insert the main row, which finds the others by
 * sub-select, all in one transaction. The signer functions only read: they turn each address into
 * a key look-up, skip addresses without a stored key, and put the holder after everyone else.
 */
#include "credential/store.hpp"

#include "storage/identity_queries.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"

namespace vumo::core::credential {

namespace {

// The result borrows the text's memory, so the text has to outlive the statement it is bound to.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Binds the parameters in list order to ?1, ?2 and so on, then steps the statement once.
// Everything is bound as a blob, type lists and JSON included, so a value inserted by one call and
// looked up by the next is compared in the same form.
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

namespace {

// The type list is stored and matched as one text, so the same types in another order make a
// different type row.
Result<void> store_credential(storage::Connection& connection, const Address& issuer, const Address& bearer,
                              bool intern_bearer, std::string_view type_list, std::span<const std::uint8_t> hash,
                              std::string_view credential_json) {
  return storage::Transaction::run(connection, [&](storage::Connection& c) -> Result<void> {
    // Interning comes first because the last insert only looks ids up: a sub-select that matches
    // no row yields NULL instead of an id.
    if (auto interned = storage::query::address_create(c, issuer.identifying_key()); !interned) return interned;
    // With the flag off nothing here creates the bearer's row, so an unknown bearer reaches the
    // insert below as a NULL id.
    if (intern_bearer) {
      if (auto interned = storage::query::address_create(c, bearer.identifying_key()); !interned) return interned;
    }
    // OR IGNORE lets a type list that is already there pass without an error, and its existing row
    // then serves the sub-select for ?3.
    if (auto typed = run_insert(c, "INSERT OR IGNORE INTO credential_types (type) VALUES (?1)", {as_bytes(type_list)});
        !typed)
      return typed;
    // A plain INSERT, unlike the one for types: a conflict comes back as an error and the caller
    // learns of it.
    return run_insert(c,
                      "INSERT INTO credentials (issuer_address, bearer_address, credential_type, credential_hash, "
                      "credential) VALUES ((SELECT id FROM addresses WHERE address=?1 LIMIT 1), "
                      "(SELECT id FROM addresses WHERE address=?2 LIMIT 1), "
                      "(SELECT id FROM credential_types WHERE type=?3 LIMIT 1), ?4, ?5)",
                      {issuer.identifying_key(), bearer.identifying_key(), as_bytes(type_list), hash,
                       as_bytes(credential_json)});
  });
}

}  // namespace

Result<void> store(storage::Connection& connection, const Address& issuer, const Address& bearer,
                   std::string_view type_list, std::span<const std::uint8_t> hash, std::string_view credential_json) {
  return store_credential(connection, issuer, bearer, false, type_list, hash, credential_json);
}

Result<void> store_interning_bearer(storage::Connection& connection, const Address& issuer, const Address& bearer,
                                    std::string_view type_list, std::span<const std::uint8_t> hash,
                                    std::string_view credential_json) {
  return store_credential(connection, issuer, bearer, true, type_list, hash, credential_json);
}

}  // namespace credential

namespace presentation {

// Everything that can fail without the database (validation, the holder's address, hash and JSON)
// is done before the transaction starts, so a malformed presentation writes nothing.
Result<void> store(storage::Connection& connection, const VerifiablePresentation& presentation) {
  if (auto valid = presentation.validate(); !valid) return valid;
  auto holder = Address::parse(presentation.holder);
  if (!holder) return fail(holder.error());
  const std::string type_list = encode_type_list(presentation.type);
  auto hash = presentation.hash();
  // The cause of a failed hash is replaced by this one kind, while the other steps pass their own
  // error on.
  if (!hash) return fail(SdkErrorKind::PresentationEncodingInvalid);
  auto json = presentation.to_json();
  if (!json) return fail(json.error());
  return storage::Transaction::run(connection, [&](storage::Connection& c) -> Result<void> {
    // The holder is always interned, so a presentation can be stored for a holder the table has
    // not seen.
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

namespace {

// The key a signer other than the holder signs with: by the key itself for the key method, a
// stored identity's first assertion key for a bare identity, the named key if it has the
// assertion role otherwise.
Result<std::optional<keypair::SigningKeyPair>> signer_key(storage::Connection& connection, const Address& signer) {
  if (signer.method == AddressMethod::Key) return storage::query::keypair_signing_by_address(connection, signer.address);
  if (!signer.signing_key) {
    auto keys = storage::query::keypair_signing_by_identity_roles(connection, signer.address);
    if (!keys) return fail(keys.error());
    // An identity without assertion keys is a success with an empty optional, which callers treat
    // as "does not sign" and not as a failure.
    if (keys->empty()) return std::optional<keypair::SigningKeyPair>();
    // Only the first key is used, so the order the query returns decides which one signs.
    return std::optional<keypair::SigningKeyPair>(std::move(keys->front()));
  }
  return storage::query::keypair_by_address_roles(connection, *signer.signing_key);
}

// Tells two outcomes apart: a failed look-up is returned as an error, while a look-up that finds
// no key adds nothing and still succeeds.
Result<void> add_signer(storage::Connection& connection, const Address& signer, std::vector<SigningKeyEntry>& entries) {
  auto key = signer_key(connection, signer);
  if (!key) return fail(key.error());
  if (*key) entries.push_back(SigningKeyEntry{signer, std::move(**key)});
  return {};
}

// The holder signs last, with the key its text names and no role required.
Result<void> add_holder(storage::Connection& connection, std::string_view holder_text,
                        std::vector<SigningKeyEntry>& entries) {
  auto holder = Address::parse(holder_text);
  if (!holder) return fail(holder.error());
  // A holder text that names no key is an error, whereas a named key that is not stored just adds
  // no entry below.
  if (!holder->signing_key) return fail(SdkErrorKind::KeyPairNotFound);
  auto key = storage::query::keypair_signing_by_address(connection, *holder->signing_key);
  if (!key) return fail(key.error());
  // The holder is moved only now, after the look-up above has read its signing key.
  if (*key) entries.push_back(SigningKeyEntry{std::move(*holder), std::move(**key)});
  return {};
}

}  // namespace

// With signers A, B, A, holder H and stored keys for A and H only, the result is A, A, H. With no
// stored keys at all it is an empty list and still a success.
Result<std::vector<SigningKeyEntry>> issuing_signers(storage::Connection& connection, const Presentation& presentation) {
  std::vector<SigningKeyEntry> entries;
  for (const auto& signer : presentation.signers) {
    if (auto added = add_signer(connection, signer, entries); !added) return fail(added.error());
  }
  if (auto added = add_holder(connection, presentation.holder, entries); !added) return fail(added.error());
  return entries;
}

Result<std::vector<SigningKeyEntry>> countersigning_signers(storage::Connection& connection,
                                                            const VerifiablePresentation& presentation) {
  // Parsing into a list of its own first means a malformed verification method in the last proof
  // is reported before the store is queried for the first.
  std::vector<Address> methods;
  methods.reserve(presentation.proof.size());
  for (const auto& proof : presentation.proof) {
    auto method = Address::parse(proof.verification_method);
    if (!method) return fail(method.error());
    methods.push_back(std::move(*method));
  }
  std::vector<SigningKeyEntry> entries;
  for (const auto& signer : methods) {
    if (auto added = add_signer(connection, signer, entries); !added) return fail(added.error());
  }
  if (auto added = add_holder(connection, presentation.holder, entries); !added) return fail(added.error());
  return entries;
}

}  // namespace presentation

}  // namespace vumo::core::credential
