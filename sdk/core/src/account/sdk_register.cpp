/*
 * Asks the network to register a public key and deals with the token it issues, all in one task
 * that reports through `completion`. Two modes share the path: a given key gets its token handed
 * back, while without one the account's own key is registered and its token installed before the
 * websocket authenticates. Each early exit calls `completion` and then returns, so it runs once on
 * each path. Checking comes before storing, and storing before installing.
 */
#include "account/sdk_register.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <utility>

#include "account/account.hpp"
#include "account/rpc_await.hpp"
#include "log/log.hpp"
#include "storage/identity_queries.hpp"
#include "storage/transaction.hpp"
#include "token/registration.hpp"

namespace vumo::core::account {

// Returns without waiting for the registration. The task's parameters are taken by value, so its
// copy of the parts does not depend on the caller's reference.
void Account::sdk_register(const AccountParts& parts, std::optional<Bytes> key,
                           Completion<std::optional<token::Token>> completion) {
  boost::asio::co_spawn(parts.runtime, operation::sdk_register(parts, std::move(key), std::move(completion)),
                        boost::asio::detached);
}

namespace operation {

namespace {

constexpr std::string_view log_target = "vumo_sdk::account::operation";

void warn(const std::string& text) { log::write(log::Level::Warn, log_target, text); }

// Stores a checked registration token when the account holds the key it registers; a token
// for a key held elsewhere is only handed back.
Result<void> store_registration(storage::Connection& connection, const token::Token& token,
                                const token::RegistrationAddresses& addresses) {
  auto held = storage::query::keypair_signing_by_address(connection, addresses.to_address);
  if (!held) return fail(held.error());
  // An address without a signing key here is a success with nothing written, not an error.
  if (!*held) return {};
  // Only the from and for addresses are created; a signing key was just found under the to
  // address. An error here rolls back the surrounding transaction.
  if (auto interned = storage::query::address_create(connection, addresses.from_address); !interned) {
    return fail(interned.error());
  }
  if (auto interned = storage::query::address_create(connection, addresses.for_address); !interned) {
    return fail(interned.error());
  }
  return storage::query::token_create(connection, addresses.from_address, addresses.to_address,
                                      addresses.for_address, token::TokenKind::Registration, token.bytes());
}

}  // namespace

boost::asio::awaitable<void> sdk_register(AccountParts parts, std::optional<Bytes> key,
                                          Completion<std::optional<token::Token>> completion) {
  // Both are held across the await, so emptying a slot meanwhile does not free them under this
  // task.
  auto rpc = parts.rpc->load();
  auto store = parts.storage->load();
  if (!rpc || !store) {
    completion(fail(SdkErrorKind::AccountNotConfigured));
    co_return;
  }
  // The account already has its token: success with an empty optional, and nothing is sent.
  if (!key && parts.authenticator->registration_token()) {
    completion(std::optional<token::Token>());
    co_return;
  }
  // Without an attestation the network cannot tell a genuine application: nothing is sent.
  const auto integrity = parts.callbacks->on_integrity;
  if (!integrity || !*integrity) {
    completion(fail(SdkErrorKind::AccountNotConfigured));
    co_return;
  }
  Bytes registered;
  if (key) {
    if (key->size() != keypair::kPublicKeySize) {
      completion(fail(SdkErrorKind::KeyPairPublicKeyInvalidLength));
      co_return;
    }
    registered = *key;
  } else {
    auto own = parts.authenticator->keypair();
    if (!own) {
      completion(fail(SdkErrorKind::AccountNotConfigured));
      co_return;
    }
    registered = own->public_key;
  }

  auto issued = co_await await_rpc<Bytes>(
      [&](transport::rpc::Completion<Bytes> done) { rpc->register_key(registered, *integrity, std::move(done)); });
  rpc.reset();
  // No warn line is needed, as reading the answer in `await_rpc` already logs a failed call.
  if (!issued) {
    completion(fail(issued.error()));
    co_return;
  }
  auto token = token::Token::decode(*issued);
  if (!token) {
    warn("sdk_register: issued token could not be decoded: " + token.error().text());
    completion(fail(token.error()));
    co_return;
  }
  if (!key && token->kind() != token::TokenKind::Registration) {
    completion(fail(SdkErrorKind::TokenTypeInvalid));
    co_return;
  }

  if (token->kind() == token::TokenKind::Registration) {
    // Nothing of a registration token is trusted, stored or installed before it is checked.
    auto addresses = token::check_registration_token(*token, registered);
    if (!addresses) {
      warn("sdk_register: registration token refused: " + addresses.error().text());
      completion(fail(addresses.error()));
      co_return;
    }
    auto stored = storage::Transaction::run(
        *store, [&](storage::Connection& connection) { return store_registration(connection, *token, *addresses); });
    // A store error ends the task before the token reaches the authenticator.
    if (!stored) {
      completion(fail(stored.error()));
      co_return;
    }
  }
  // Released so that this task does not keep the store open while authentication is awaited.
  store.reset();

  if (key) {
    completion(std::optional<token::Token>(std::move(*token)));
    co_return;
  }
  // Reached only for the account's own key, with a token that passed the registration check.
  parts.authenticator->set_registration_token(token->bytes());
  auto websocket = parts.websocket->load();
  if (!websocket) {
    completion(fail(SdkErrorKind::AccountNotConfigured));
    co_return;
  }
  auto authenticated = co_await websocket->authenticate();
  if (!authenticated) {
    completion(fail(authenticated.error()));
    co_return;
  }
  completion(std::optional<token::Token>());
}

}  // namespace operation

}  // namespace vumo::core::account
