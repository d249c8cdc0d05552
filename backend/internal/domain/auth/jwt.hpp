#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zub::auth {

// A token's claims: a JSON object.
using Claims = nlohmann::json;

// Session tokens are HS256 only. Every other `alg` ("none", "HS384", "RS256", ...) is
// refused before any signature work, so a token can never pick its own verification method.
inline constexpr std::string_view kSigningMethod = "HS256";

// Compact JWS with header {"alg":"HS256","typ":"JWT"} and the claims as given (their key
// order is kept), signed with HMAC-SHA256 over the secret's bytes.
std::string SignToken(const nlohmann::ordered_json& claims, std::string_view secret);

// The session token of an administrator: claims aud, exp (issued_at + 604800 s), iat, res.
std::string GenerateSessionToken(std::string_view document_address, std::string_view responder_address,
                                 std::string_view secret, std::chrono::system_clock::time_point issued_at);

inline constexpr std::chrono::seconds kSessionLifetime{604800};

// Verifies a compact token: three base64url parts without padding, a JSON header whose `alg`
// is HS256, a matching signature (compared in constant time), a JSON object as payload, an
// `exp` (if present) in the future and an `nbf` (if present) not in the future. The error
// text describes the failure and never contains the token or the secret.
std::expected<Claims, std::string> ParseToken(std::string_view token, std::string_view secret,
                                              std::chrono::system_clock::time_point now);

// base64url without padding; the decoder rejects padding and characters outside the alphabet.
std::string Base64UrlEncode(std::string_view bytes);
std::expected<std::string, std::string> Base64UrlDecode(std::string_view text);

}  // namespace zub::auth
