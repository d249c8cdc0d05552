/*
 * Turns calls on C++ builders and credentials into calls on the vumo C interface, and turns the
 * handles, buffers and status codes that come back into owned C++ values. A builder's setters
 * write into one native builder and return the same object for chaining; Finish then makes an
 * unsigned credential from what they left there. The readers of a signed credential ask its native
 * handle on each call. Claims cross the interface as one JSON text in both directions. A null
 * handle becomes an empty optional, and a status other than STATUS_OK becomes a failed Result.
 */
#include "credential/credential.hpp"

#include <cmath>
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "credential/collection.hpp"

namespace vumo::binding::credential {

namespace {

using nlohmann::json;

// Whether the value has a JSON text at all: JSON has no non-finite numbers and no raw bytes.
bool writable(const json& value) {
  // The check must come before dump(), which does not fail on these values: it writes NaN or
  // infinity as null and a binary value as an object of byte numbers, so the claim would change
  // silently.
  switch (value.type()) {
    case json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case json::value_t::binary:
      return false;
    case json::value_t::array:
    case json::value_t::object:
      // Iterating an object visits its values and not its names. One bad value at any depth
      // refuses the whole tree; an empty array or object passes.
      for (const json& member : value) {
        if (!writable(member)) return false;
      }
      return true;
    // Strings pass without a look at their bytes; text that is not UTF-8 is found later, when
    // dump() throws.
    default:
      return true;
  }
}

// Every number of a read claim becomes a double, whatever its written form.
void numbersAsDoubles(json& value) {
  // Changes the tree in place, so 42 becomes 42.0 at any depth, while texts, booleans and nulls
  // stay as they are. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (value.is_number()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (json& member : value) numbersAsDoubles(member);
  }
}

// Takes over the handle when there is one, so callers must pass a handle they own and must not
// release it afterwards.
std::optional<Address> maybeAddress(vumo_credential_address* handle) {
  if (handle == nullptr) return std::nullopt;
  return newAddress(handle);
}

}  // namespace

credential::Method Address::Method() const {
  // Cases are matched by the native constants and mapped to the binding's own numbers, so the two
  // sets need not agree. There is no default label: any other number leaves the switch and reaches
  // the last return.
  switch (vumo_credential_address_method(native())) {
    case METHOD_IXOM:
      return MethodIxom;
    case METHOD_KEY:
      return MethodKey;
  }
  return MethodUnknown;
}

signing::PublicKey Address::GetAddress() const {
  return signing::newSigningPublicKey(vumo_credential_address_address(native()));
}

std::optional<signing::PublicKey> Address::SigningKey() const {
  vumo_signing_public_key* key = vumo_credential_address_signing_key(native());
  if (key == nullptr) return std::nullopt;
  return signing::newSigningPublicKey(key);
}

std::string Address::String() const { return internal::takeString(vumo_credential_address_encode(native())); }

Address AddressKey(const signing::PublicKey& key) {
  return newAddress(vumo_credential_address_key(signing::signingPublicKeyPtr(key)));
}

CredentialBuilder NewCredential() { return newCredentialBuilder(vumo_credential_builder_init()); }

CredentialBuilder& CredentialBuilder::CredentialType(std::span<const std::string> types) & {
  // The local owner keeps the native list alive for the call below, which only borrows it, and
  // releases it on return.
  const auto collection = toCredentialTypeCollection(types);
  vumo_credential_builder_credential_type(native(), collection.get());
  return *this;
}

CredentialBuilder& CredentialBuilder::CredentialSubject(const Address& subject) & {
  vumo_credential_builder_credential_subject(native(), addressPtr(subject));
  return *this;
}

CredentialBuilder& CredentialBuilder::CredentialSubjectClaim(std::string_view name, std::string_view value) & {
  // A string_view need not end in a NUL, but the C call takes plain char pointers. The named
  // strings also keep both pointers valid until the call is over.
  const std::string nameText = internal::textArgument(name);
  const std::string valueText = internal::textArgument(value);
  vumo_credential_builder_credential_subject_claim(native(), nameText.c_str(), valueText.c_str());
  return *this;
}

CredentialBuilder& CredentialBuilder::CredentialSubjectClaims(const Claims& claims) & {
  json object = json::object();
  for (const auto& [name, value] : claims) {
    // Returning before the native call makes the setter all or nothing: with a good claim "a" and
    // an infinite claim "b", neither reaches the builder.
    if (!writable(value)) return *this;
    object[name] = value;
  }
  std::string text;
  try {
    // dump() throws on invalid UTF-8 in names as well as in values. Catching it here keeps the
    // rule that setters report nothing.
    text = object.dump();
  } catch (const std::exception&) {
    // Text that is not UTF-8 has no JSON form.
    return *this;
  }
  // The length goes along with the pointer, so the text is not measured by a terminator. An empty
  // map arrives as "{}".
  vumo_credential_builder_credential_subject_json(native(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                                  text.size());
  return *this;
}

CredentialBuilder& CredentialBuilder::Issuer(const Address& issuer) & {
  vumo_credential_builder_issuer(native(), addressPtr(issuer));
  return *this;
}

CredentialBuilder& CredentialBuilder::ValidFrom(TimePoint time) & {
  vumo_credential_builder_valid_from(native(), internal::unixSeconds(time));
  return *this;
}

CredentialBuilder& CredentialBuilder::SignWith(const signing::PublicKey& key, TimePoint time) & {
  vumo_credential_builder_sign_with(native(), signing::signingPublicKeyPtr(key), internal::unixSeconds(time));
  return *this;
}

Result<Credential> CredentialBuilder::Finish() const {
  // The out pointer is wrapped only after STATUS_OK; on any other status it is ignored and the
  // code alone goes back to the caller.
  vumo_credential* credential = nullptr;
  if (const vumo_status code = vumo_credential_builder_finish(native(), &credential); code != STATUS_OK) {
    return failure(code);
  }
  return newCredential(credential);
}

std::vector<std::string> VerifiableCredential::CredentialType() const {
  // The list is owned here and its texts are copied out before the owner releases it, so the
  // result does not point into native memory.
  const internal::CollectionOwner<vumo_collection_credential_type> types(vumo_verifiable_credential_type_of(native()),
                                                                         &vumo_collection_credential_type_destroy);
  return fromCredentialTypeCollection(types.get());
}

std::optional<Address> VerifiableCredential::CredentialSubject() const {
  return maybeAddress(vumo_verifiable_credential_credential_subject(native()));
}

std::optional<std::string> VerifiableCredential::CredentialSubjectClaim(std::string_view name) const {
  const std::string nameText = internal::textArgument(name);
  vumo_string_buffer* value = vumo_verifiable_credential_credential_subject_claim(native(), nameText.c_str());
  // Null has to be told apart before takeString, so that a caller can distinguish a missing claim
  // from one whose text is empty.
  if (value == nullptr) return std::nullopt;
  return internal::takeString(value);
}

Result<Claims> VerifiableCredential::CredentialSubjectClaims() const {
  const Bytes text = internal::takeBytes(vumo_verifiable_credential_credential_subject_json(native()));
  json parsed;
  try {
    // Malformed or empty text makes the parser throw; the exception stops here and its message
    // becomes the Result's error.
    parsed = json::parse(text.begin(), text.end());
  } catch (const std::exception& error) {
    return std::unexpected(status::Error::Plain(error.what()));
  }
  // Without this check an array would slip through, because items() names array elements by index:
  // [true] would read as a claim called "0".
  if (!parsed.is_object()) return std::unexpected(status::Error::Plain("the claims are not one JSON object"));
  Claims claims;
  for (auto& [name, value] : parsed.items()) {
    // Numbers are converted before the move, since the value is left unspecified after it. The
    // names of one object are distinct, so emplace drops none.
    numbersAsDoubles(value);
    claims.emplace(name, std::move(value));
  }
  return claims;
}

std::optional<Address> VerifiableCredential::Issuer() const {
  return maybeAddress(vumo_verifiable_credential_issuer(native()));
}

Result<Address> VerifiableCredential::Signer() const {
  vumo_credential_address* signer = nullptr;
  if (const vumo_status code = vumo_verifiable_credential_signer(native(), &signer); code != STATUS_OK) {
    return failure(code);
  }
  return newAddress(signer);
}

Time VerifiableCredential::ValidFrom() const {
  return internal::fromUnix(vumo_verifiable_credential_valid_from(native()));
}

Time VerifiableCredential::Created() const {
  return internal::fromUnix(vumo_verifiable_credential_created(native()));
}

Result<Bytes> VerifiableCredential::Encode() const {
  vumo_bytes_buffer* encoded = nullptr;
  if (const vumo_status code = vumo_verifiable_credential_encode(native(), &encoded); code != STATUS_OK) {
    return failure(code);
  }
  return internal::takeBytes(encoded);
}

Outcome VerifiableCredential::Validate() const { return check(vumo_verifiable_credential_validate(native())); }

internal::CollectionOwner<vumo_collection_credential_type> toCredentialTypeCollection(
    std::span<const std::string> types) {
  // The init, append and destroy functions must belong to the same list type, as the returned
  // owner later runs this destroy on the list that init made.
  return internal::makeTexts(types, &vumo_collection_credential_type_init, &vumo_collection_credential_type_append,
                             &vumo_collection_credential_type_destroy);
}

std::vector<std::string> fromCredentialTypeCollection(const vumo_collection_credential_type* collection) {
  // Each position gives one text, so the result is as long as the native list.
  return elements::texts(collection, &vumo_collection_credential_type_len, &vumo_collection_credential_type_at);
}

std::vector<VerifiableCredential> fromVerifiableCredentialCollection(
    const vumo_collection_verifiable_credential* collection) {
  // Each non-null element gets its own owning wrapper, and a null one is skipped: three elements
  // with a null in the middle give two credentials. The result can therefore be shorter than the
  // native length, and positions may shift.
  return elements::wrap<VerifiableCredential>(collection, &vumo_collection_verifiable_credential_len,
                                                      &vumo_collection_verifiable_credential_at);
}

}  // namespace vumo::binding::credential
