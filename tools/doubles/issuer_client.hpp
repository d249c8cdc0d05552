#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "account_double.hpp"
#include "credential/credential.hpp"
#include "signing/public_key.hpp"

namespace vumo::doubles {

// Asks the devnet's development issuer (its URL, "http://<loopback>:<port>/development/credentials")
// for a credential of `type` ("email" or "liveness") about `subject` with the claims given as
// one JSON object text. Only plaintext loopback URLs are taken.
// `valid_from` (default: the issuer's now) and `valid_until` (default: none) set the
// credential's validity period.
struct CredentialValidity {
  std::optional<std::chrono::sys_seconds> valid_from;
  std::optional<std::chrono::sys_seconds> valid_until;
};
Expected<binding::credential::VerifiableCredential> request_development_credential(
    const std::string& issuer_url, const std::string& type, const binding::signing::PublicKey& subject,
    const std::string& claims_json, const CredentialValidity& validity = {});

}  // namespace vumo::doubles
