// The token exports: issuing a push token for a group the account belongs to, and filing a
// token in the store under the addresses it names. Both are local-store calls.

#include <optional>
#include <utility>

#include "account/frames.hpp"
#include "account/handle.hpp"
#include "keypair/keypair.hpp"
#include "records/values.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "time/ntp.hpp"
#include "token/filing.hpp"
#include "token/token.hpp"

namespace {

using vumo::core::Result;
using vumo::core::SdkErrorKind;
using vumo::core::fail;
using vumo::core::storage::Connection;
using vumo::interface::status_of;
namespace keypair = vumo::core::keypair;
namespace query = vumo::core::storage::query;
namespace token = vumo::core::token;

// The roles that mark the exchange key pair behind a push token: none of the document roles.
constexpr std::int64_t push_token_key_roles = 1024;

}  // namespace

extern "C" {

// Issues in three stages: the arguments are checked, one store frame finds the signer and stores
// the token's new exchange key pair, and the token is then signed outside the frame.
VUMO_EXPORT vumo_status vumo_account_token_issue_push(vumo_account* account, const vumo_signing_public_key* group,
                                                      const vumo_exchange_public_key* exchange_key,
                                                      const vumo_platform_push* push, bool option, vumo_token** out) {
  // Has to stay first, since the frame below dereferences the account.
  if (!vumo::interface::has_store(account)) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto token_key = keypair::ExchangeKeyPair::generate();
  // What would make the issue fail is refused before the token's key pair is stored.
  auto recipient = keypair::ExchangePublicKey::from_bytes(exchange_key->bytes);
  if (!recipient) return status_of(recipient);
  auto payload = token::push_registration_payload(static_cast<token::PushPlatform>(push->kind), push->address,
                                                  push->device_token);
  if (!payload) return status_of(payload);

  // Copied before the frame, because the lambda moves token_key into the store and the token still
  // needs the public key afterwards.
  const vumo_bytes token_public_key = token_key.public_key;
  auto signer = vumo::interface::local_store_frame_at_network_now(
      *account, [&](Connection& connection, std::int64_t now) -> Result<std::optional<keypair::SigningKeyPair>> {
        // The group leads to the address of its member here, and that address to the signing pair.
        auto member = query::group_member_by_group(connection, group->bytes);
        if (!member) return fail(member.error());
        // An error at this point returns before the new key pair is written.
        if (!*member) return fail(SdkErrorKind::KeyPairNotFound);
        auto member_key = query::keypair_signing_by_address(connection, **member);
        if (!member_key) return fail(member_key.error());
        // Runs whether or not a signing pair was found: member_key may hold an empty optional
        // here. Only an error in the look-ups above keeps the pair from being stored.
        if (auto stored = query::keypair_exchange_create(connection, std::move(token_key), push_token_key_roles, now);
            !stored) {
          return fail(stored.error());
        }
        // An empty optional is a success to the frame, so the missing signer is reported after it.
        return std::move(*member_key);
      });
  if (!signer) return status_of(signer);
  // The token's key pair stays stored: it was committed before the signer was missed.
  if (!*signer) return STATUS_KEY_PAIR_NOT_FOUND;

  // Read anew after the store work, so the issue time can be later than the time stored with the
  // key pair.
  const std::int64_t issued = vumo::core::time::ntp::network_now_unix_seconds();
  auto issued_token = token::issue_push_token(**signer, group->bytes, recipient->bytes(), token_public_key, issued,
                                              token::kNeverExpires, option, *payload);
  if (!issued_token) return status_of(issued_token);
  // The issued bytes are decoded again because the handle holds a Token, not its encoding.
  auto decoded = token::Token::decode(*issued_token);
  if (!decoded) return status_of(decoded);
  *out = new vumo_token{std::move(*decoded)};
  return STATUS_OK;
}

// The filing is worked out from the token and the three addresses before the store is touched, so
// a token that does not fit them is refused without a frame.
VUMO_EXPORT vumo_status vumo_account_token_store(vumo_account* account, const vumo_signing_public_key* from_address,
                                                 const vumo_signing_public_key* to_address,
                                                 const vumo_signing_public_key* for_address, const vumo_token* token) {
  if (!vumo::interface::has_store(account)) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto filing = token::filing_of(token->token.bytes(), from_address->bytes, to_address->bytes, for_address->bytes);
  if (!filing) return status_of(filing);
  auto stored = vumo::interface::local_store_frame(*account, [&](Connection& connection) -> Result<void> {
    // Some filings need a signing pair to be held here. It is looked up in the same frame as the
    // insert, so both see one state of the store.
    if (filing->required_keypair) {
      auto held = query::keypair_signing_by_address(connection, *filing->required_keypair);
      if (!held) return fail(held.error());
      // A missing pair is reported as TokenBearerMismatch, not as a missing key: the token is for
      // a bearer this account does not hold.
      if (!*held) return fail(SdkErrorKind::TokenBearerMismatch);
    }
    // The addresses filed are the ones filing_of settled on, not the raw arguments.
    return query::token_create(connection, filing->from_address, filing->to_address, filing->for_address,
                               filing->kind, token->token.bytes());
  });
  return status_of(stored);
}

}  // extern "C"
