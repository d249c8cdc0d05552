#pragma once

// Credential addresses, the credential builder, unsigned and signed credentials, and the
// conversions of credential type lists and credential lists that other packages reuse.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <vumo.h>

#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "signing/public_key.hpp"
#include "status/error.hpp"

namespace vumo::binding::credential {

// The method of a credential address; any number the interface reports that the binding does
// not know reads as MethodUnknown.
using Method = std::int64_t;
inline constexpr Method MethodIxom = 0;
inline constexpr Method MethodKey = 1;
inline constexpr Method MethodUnknown = std::numeric_limits<std::int64_t>::max();

// Claims of a credential subject by name. On the way out every number is a double and a JSON
// null an empty (null) value; objects are objects, arrays arrays.
using Claims = std::map<std::string, nlohmann::json>;

// The type list of application credentials.
inline const std::vector<std::string> CredentialTypeApplication{"VerifiableCredential", "ApplicationCredential"};

// A decentralised identifier: one public key (key method) or an identity's document address
// with an optional signing key of that identity (document method, "ixom").
class Address : public internal::Wrapper<vumo_credential_address, vumo_credential_address_destroy> {
 public:
  using Wrapper::Wrapper;

  credential::Method Method() const;
  // The document address of a document-method address, the key of a key-method address.
  // (A member cannot bear its class's name, so this is the binding's spelling of it.)
  signing::PublicKey GetAddress() const;
  // The key of a key-method address or the key a document-method address names; none when a
  // document-method address names no key.
  std::optional<signing::PublicKey> SigningKey() const;
  // "did:key:z..." or "did:ixom:<document address>[#<key>]"; empty for an address that has no
  // text form (a key-method address whose key is not a signing key).
  std::string String() const;
};

inline Address newAddress(vumo_credential_address* handle) { return Address(internal::adopt, handle); }
inline vumo_credential_address* addressPtr(const Address& value) { return value.native(); }

// A new key-method address naming the key.
Address AddressKey(const signing::PublicKey& key);

// An unsigned credential: it has no readers and exists to be issued by an account.
class Credential : public internal::Wrapper<vumo_credential, vumo_credential_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Credential newCredential(vumo_credential* handle) { return Credential(internal::adopt, handle); }
inline vumo_credential* credentialPtr(const Credential& value) { return value.native(); }

// Fills an unsigned credential. Setters report nothing: a value the interface cannot use
// leaves its field as it was, and Finish names the first field still missing.
class CredentialBuilder : public internal::Wrapper<vumo_credential_builder, vumo_credential_builder_destroy> {
 public:
  using Wrapper::Wrapper;

  // Replaces the type list ("VerifiableCredential" first, the specific type second).
  CredentialBuilder& CredentialType(std::span<const std::string> types) &;
  CredentialBuilder CredentialType(std::span<const std::string> types) && {
    CredentialType(types);
    return std::move(*this);
  }
  // The subject's "id" claim becomes the address text.
  CredentialBuilder& CredentialSubject(const Address& subject) &;
  CredentialBuilder CredentialSubject(const Address& subject) && {
    CredentialSubject(subject);
    return std::move(*this);
  }
  // One text claim, replacing a claim of that name; the name "id" replaces the subject.
  CredentialBuilder& CredentialSubjectClaim(std::string_view name, std::string_view value) &;
  CredentialBuilder CredentialSubjectClaim(std::string_view name, std::string_view value) && {
    CredentialSubjectClaim(name, value);
    return std::move(*this);
  }
  // Merges the claims, replacing those of the same name; a member "id" is not taken (the
  // subject is set only by CredentialSubject). Claims that cannot be written as JSON (text
  // that is not UTF-8, a number that is not finite) change nothing.
  CredentialBuilder& CredentialSubjectClaims(const Claims& claims) &;
  CredentialBuilder CredentialSubjectClaims(const Claims& claims) && {
    CredentialSubjectClaims(claims);
    return std::move(*this);
  }
  CredentialBuilder& Issuer(const Address& issuer) &;
  CredentialBuilder Issuer(const Address& issuer) && {
    Issuer(issuer);
    return std::move(*this);
  }
  CredentialBuilder& ValidFrom(TimePoint time) &;
  CredentialBuilder ValidFrom(TimePoint time) && {
    ValidFrom(time);
    return std::move(*this);
  }
  // The key that is to sign and the signing time; the signature is the account's.
  CredentialBuilder& SignWith(const signing::PublicKey& key, TimePoint time) &;
  CredentialBuilder SignWith(const signing::PublicKey& key, TimePoint time) && {
    SignWith(key, time);
    return std::move(*this);
  }
  // A new unsigned credential, or the status of the first missing field. The builder keeps
  // its fields and may be finished again.
  Result<Credential> Finish() const;
};

inline CredentialBuilder newCredentialBuilder(vumo_credential_builder* handle) {
  return CredentialBuilder(internal::adopt, handle);
}
inline vumo_credential_builder* credentialBuilderPtr(const CredentialBuilder& value) { return value.native(); }

// A builder whose context list holds the W3C credentials base context and nothing else set.
CredentialBuilder NewCredential();

// A signed credential.
class VerifiableCredential : public internal::Wrapper<vumo_verifiable_credential, vumo_verifiable_credential_destroy> {
 public:
  using Wrapper::Wrapper;

  std::vector<std::string> CredentialType() const;
  // None when the subject's "id" is not a readable address.
  std::optional<Address> CredentialSubject() const;
  // The claim's text; none when there is no such claim or its value is not a JSON string.
  std::optional<std::string> CredentialSubjectClaim(std::string_view name) const;
  // Every claim, "id" included; a plain error with the JSON reader's text when they do not read.
  Result<Claims> CredentialSubjectClaims() const;
  // None when the issuer is not a readable address.
  std::optional<Address> Issuer() const;
  // The address of the proof's verification method.
  Result<Address> Signer() const;
  // 1970-01-01T00:00:00Z when the credential has none.
  Time ValidFrom() const;
  // The proof's creation time; 1970-01-01T00:00:00Z when there is none.
  Time Created() const;
  // The credential's JSON text.
  Result<Bytes> Encode() const;
  // Fields, proof and signature; says nothing of whether the issuer is trusted.
  Outcome Validate() const;
};

inline VerifiableCredential newVerifiableCredential(vumo_verifiable_credential* handle) {
  return VerifiableCredential(internal::adopt, handle);
}
inline vumo_verifiable_credential* verifiableCredentialPtr(const VerifiableCredential& value) { return value.native(); }

// A new native type list holding the texts in order (an empty list gives an empty
// collection); released when the owner goes.
internal::CollectionOwner<vumo_collection_credential_type> toCredentialTypeCollection(
    std::span<const std::string> types);
// The texts of a borrowed native type list, in its order; the caller keeps and releases it.
std::vector<std::string> fromCredentialTypeCollection(const vumo_collection_credential_type* collection);
// A new owning credential for each element of a borrowed collection, in its order; the
// caller keeps and releases the collection. NULL gives an empty list.
std::vector<VerifiableCredential> fromVerifiableCredentialCollection(
    const vumo_collection_verifiable_credential* collection);

}  // namespace vumo::binding::credential
