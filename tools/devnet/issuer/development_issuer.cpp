/*
 * Turns a JSON request into a signed credential, and builds the identity document that can stand
 * for the issuer's key. A request is checked field by field, type, subject, claims, then validity
 * period, and the first failure ends it with a 400 reply, so no signature is made for a malformed
 * one. The key and the identity flag are the only state: issuing and document making read the key
 * without changing it, and the flag picks which form of the issuer's address a credential carries.
 */
#include "issuer/development_issuer.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>

#include "credential/address.hpp"
#include "credential/builder.hpp"
#include "credential/credential.hpp"
#include "encoding/hex.hpp"
#include "hashgraph/operation_builder.hpp"

namespace vumo::devnet {
namespace {

// The views point at string literals, so the table can be constexpr and nothing owns the text. A
// new request type needs a row and a larger array size, and also a change to the refusal texts in
// issue, which name the types by hand.
struct Kind {
  std::string_view name;
  std::string_view credential_type;
  std::string_view claim;
};

// The credential each request type gives, and the one claim it must carry, not empty.
constexpr std::array<Kind, 2> kKinds{{
    {"email", "EmailCredential", "emailAddress"},
    {"liveness", "LivenessCredential", "sourceImageHash"},
}};

// The text goes through the JSON library because the messages contain double quotes, which must be
// escaped in the body.
DevelopmentIssuer::Reply refuse(std::string_view why) {
  return {400, nlohmann::json{{"error", why}}.dump()};
}

}  // namespace

std::optional<DevelopmentIssuer> DevelopmentIssuer::from_seed_hex(std::string_view seed_hex) {
  // Two characters per byte, so 64 give the 32-byte seed. A line end left on the text makes it 65
  // long and is refused; the caller cuts it off first.
  if (seed_hex.size() != 64) return std::nullopt;
  auto seed = core::encoding::hex_decode(seed_hex);
  // The span below has a fixed extent of 32, and making one over fewer bytes would be undefined
  // behaviour.
  if (!seed || seed->size() != 32) return std::nullopt;
  return DevelopmentIssuer(core::keypair::SigningKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32)));
}

std::string DevelopmentIssuer::address_hex() const { return core::encoding::hex_encode(key_.public_key); }

// The address depends on the key alone, but the operation differs on each call, even for the same
// time, because the second key does.
std::optional<DevelopmentIssuer::Identity> DevelopmentIssuer::identity_document(std::int64_t now_unix_seconds) const {
  namespace hg = core::hashgraph;
  hg::OperationBuilder builder;
  builder.document_address(key_.public_key);
  builder.timestamp = now_unix_seconds;
  builder.sequence = 0;
  // A document is made by two keys at least: the second, an authentication key nobody needs
  // again, is new every time.
  const auto second = core::keypair::SigningKeyPair::generate();
  // Roles are bits joined with |. The issuer's key gets three of them, and authentication goes to
  // the second key alone.
  builder.embedded_grants = {{hg::kRoleInvocation | hg::kRoleVerification | hg::kRoleAssertion, key_.public_key},
                             {hg::kRoleAuthentication, second.public_key}};
  builder.signers = {key_.public_key, second.public_key};
  auto operation = builder.finish();
  // Both keys named as signers sign. The second pair is a local, so its private half is gone once
  // this returns.
  if (!operation || !operation->sign(key_) || !operation->sign(second)) return std::nullopt;
  return Identity{key_.public_key, operation->encode()};
}

DevelopmentIssuer::Reply DevelopmentIssuer::issue(std::string_view body, std::int64_t now_unix_seconds) const {
  // The last argument turns exceptions off: bad text gives a discarded value, which the next line
  // refuses.
  const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return refuse("the body is not a JSON object");

  const auto type = request.find("type");
  // The kind of value is tested before get, here and below, because get throws when the field
  // holds another kind.
  if (type == request.end() || !type->is_string()) return refuse("\"type\" must be \"email\" or \"liveness\"");
  const Kind* kind = nullptr;
  for (const Kind& candidate : kKinds)
    if (type->get<std::string>() == candidate.name) kind = &candidate;
  if (kind == nullptr) return refuse("\"type\" must be \"email\" or \"liveness\"");

  const auto subject_field = request.find("subject");
  if (subject_field == request.end() || !subject_field->is_string())
    return refuse("\"subject\" must be a 66-character signing address");
  auto subject = core::keypair::SigningPublicKey::decode_hex(subject_field->get<std::string>());
  if (!subject) return refuse("\"subject\" must be a 66-character signing address");

  const auto claims = request.find("claims");
  if (claims == request.end() || !claims->is_object()) return refuse("\"claims\" must be a JSON object");
  // Only this claim is checked by name. The other members of the object go to the builder as they
  // came.
  const auto required = claims->find(kind->claim);
  if (required == claims->end() || !required->is_string() || required->get<std::string>().empty())
    return refuse("\"claims\" must hold \"" + std::string(kind->claim) + "\" as a text that is not empty");

  // Optional validity period in Unix seconds, so tests can hold credentials that are not yet
  // or no longer valid.
  const auto seconds = [&](const char* name) -> std::optional<std::optional<std::int64_t>> {
    // Two layers tell three cases apart: a missing field gives an empty inner value, a field that
    // is not an integer gives an empty outer one, and an integer gives both. So without validFrom
    // the current time is used, while 1.5 or null is refused.
    const auto field = request.find(name);
    if (field == request.end()) return std::optional<std::int64_t>{};
    if (!field->is_number_integer()) return std::nullopt;
    return field->get<std::int64_t>();
  };
  const auto valid_from = seconds("validFrom");
  const auto valid_until = seconds("validUntil");
  if (!valid_from || !valid_until) return refuse("\"validFrom\" and \"validUntil\" must be Unix seconds");

  core::credential::CredentialBuilder builder;
  builder.type = std::vector<std::string>{"VerifiableCredential", std::string(kind->credential_type)};
  if (!builder.merge_claims_json(claims->dump())) return refuse("\"claims\" cannot be written into a credential");
  // The steps stop at the first one that fails. The signing time is the current time even when
  // validFrom differs: with now at 1000 and validFrom at 5000, the credential starts at 5000 but
  // is dated 1000. Without validUntil no end is set.
  if (!builder.set_subject(core::credential::Address::key(subject->bytes())) ||
      !builder.set_issuer(identity_ ? core::credential::Address::ixom(key_.public_key)
                                    : core::credential::Address::key(key_.public_key)) ||
      !builder.set_valid_from(valid_from->value_or(now_unix_seconds)) ||
      (*valid_until && !builder.set_valid_until(**valid_until)) ||
      !builder.sign_with(key_.public_key, now_unix_seconds)) {
    return refuse("the credential cannot be made");
  }
  auto unsigned_credential = builder.finish();
  if (!unsigned_credential) return refuse("the credential cannot be made: " + unsigned_credential.error().text());
  // The builder was given only the public key; the whole pair is first needed here.
  auto issued = core::credential::credential::issue(*unsigned_credential, key_);
  if (!issued) return refuse("the credential cannot be signed: " + issued.error().text());
  auto text = issued->to_json();
  if (!text) return refuse("the credential cannot be written: " + text.error().text());
  return {200, std::move(*text)};
}

}  // namespace vumo::devnet
