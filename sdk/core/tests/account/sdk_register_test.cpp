// SDK registration against the devnet's rpc service and relay, on real stores.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "devnet_fixture.hpp"
#include "storage/identity_queries.hpp"
#include "storage/statement.hpp"
#include "token/token.hpp"

namespace vumo::core::account::testing {
namespace {

using Registered = std::optional<token::Token>;

// Copies `size` bytes starting at `at`; the default of 33 is the length of the public keys the
// tests compare with. Nothing is bounds-checked, so the caller must first know that `bytes`
// reaches `at + size`, as the 205-byte assertion below establishes before slicing at 75 and 108.
Bytes slice(const Bytes& bytes, std::size_t at, std::size_t size = 33) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
}

// Turns the completion-based call into a blocking one: the completion feeds the receiver, and
// wait() returns what it was given. Without `key` the account's own key is registered. The outer
// Result tells failure from success; the inner optional is empty when the own key was registered
// and holds the token when a key was given.
Result<Registered> register_key(Account& account, std::optional<Bytes> key = std::nullopt) {
  auto [completion, receiver] = deliver_result<Registered>();
  Account::sdk_register(account.parts(), std::move(key), std::move(completion));
  return receiver.wait();
}

// A stored token with its three address ids resolved to address bytes. A kind of -1 stands for a
// NULL column, so it can't be mistaken for a stored kind such as 5.
struct TokenRow {
  std::int64_t kind = -1;
  Bytes token;
  Bytes from;
  Bytes to;
  Bytes for_address;
};

// Reads the table in id order, which lets tests tell an earlier token from a later one by index.
// The inner joins leave out a token whose address ids don't all resolve. If the read fails, the
// expectation below records it, so the empty vector returned then can't pass for an empty table.
std::vector<TokenRow> token_rows(storage::Connection& store) {
  namespace st = storage::statement;
  auto rows = storage::Transaction::run(store, [](storage::Connection& connection) -> Result<std::vector<TokenRow>> {
    auto statement = st::prepare(connection,
                                 "SELECT t.kind, t.token, f.address, o.address, r.address FROM tokens t "
                                 "JOIN addresses f ON f.id = t.from_address JOIN addresses o ON o.id = t.to_address "
                                 "JOIN addresses r ON r.id = t.for_address ORDER BY t.id;");
    if (!statement) return fail(statement.error());
    std::vector<TokenRow> out;
    for (;;) {
      // Three outcomes: an error ends the transaction with that error, false means the rows are
      // exhausted, and true means a row is ready to read.
      auto row = st::step_row(*statement);
      if (!row) return fail(row.error());
      if (!*row) return out;
      out.push_back({st::column_integer_optional(*statement, 0).value().value_or(-1),
                     st::column_blob_optional(*statement, 1).value().value_or(Bytes{}),
                     st::column_blob_optional(*statement, 2).value().value_or(Bytes{}),
                     st::column_blob_optional(*statement, 3).value().value_or(Bytes{}),
                     st::column_blob_optional(*statement, 4).value().value_or(Bytes{})});
    }
  });
  EXPECT_TRUE(rows.has_value());
  return rows.value_or(std::vector<TokenRow>{});
}

// An application that attests every request it is asked about, counting the requests.
struct Attester {
  // Guards `hashes`, which the provider's callback appends to while a test may be asking for the
  // count.
  std::mutex mutex;
  std::vector<std::array<std::uint8_t, 32>> hashes;
  std::optional<SdkError> refusal;  // set: answers as an application that gives no attestation

  // The callback captures `this`, so the Attester must outlive each account configured with it. As
  // a fixture member it does: the accounts are locals of the test bodies and are destroyed first.
  std::shared_ptr<const transport::rpc::IntegrityProvider> provider() {
    return std::make_shared<const transport::rpc::IntegrityProvider>(
        [this](const std::array<std::uint8_t, 32>& hash) -> Result<transport::rpc::Attestation> {
          std::lock_guard lock(mutex);
          // Recorded before the refusal is looked at, so a refused request still counts as asked.
          hashes.push_back(hash);
          if (refusal) return std::unexpected(*refusal);
          return transport::rpc::Attestation{transport::rpc::AttestationKind::PlayIntegrity, Bytes(33, 7),
                                             Bytes{'a', 't', 't', 'e', 's', 't', 'e', 'd'}};
        });
  }
  std::size_t asked() {
    std::lock_guard lock(mutex);
    return hashes.size();
  }
};

class SdkRegister : public DevnetFixture {
 protected:
  // The provider has to be in `seen` before configuring, since that is how the account receives
  // it.
  void configure_attested(Account& account, const std::string& name, Seen& seen) {
    seen.integrity = attester_.provider();
    configure_connected(account, name, seen);
  }
  // Needs a configured account: the authenticator and its key pair are dereferenced unchecked.
  Bytes own_key(Account& account) { return account.authenticator()->keypair()->public_key; }
  std::vector<TokenRow> rows(Account& account) { return token_rows(*account.storage()->load()); }

  Attester attester_;
};

TEST_F(SdkRegister, OwnKeyTokenIsCheckedStoredInstalledAndAuthenticatesTheRelay) {
  Bytes installed;
  {
    // This scope ends the first account, after its shutdown, before a second one opens the same
    // store.
    Seen seen;
    Account account;
    configure_attested(account, "own", seen);
    const Bytes own = own_key(account);
    ASSERT_EQ(account.authenticator()->registration_token(), nullptr);

    auto registered = register_key(account);
    ASSERT_TRUE(registered.has_value()) << registered.error().name();
    EXPECT_FALSE(registered->has_value());
    EXPECT_EQ(attester_.asked(), 1u);

    ASSERT_NE(account.authenticator()->registration_token(), nullptr);
    installed = *account.authenticator()->registration_token();
    // The offsets used here fit together: the registered key fills bytes 75 to 107, the issuer's
    // key 108 to 140, and the remaining 64 bytes up to 205 are the signature.
    ASSERT_EQ(installed.size(), 205u);
    EXPECT_EQ(installed[1], 6);
    EXPECT_EQ(slice(installed, 75), own);
    EXPECT_EQ(slice(installed, 108), rpc_->issuer_public_key());

    const auto stored = rows(account);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind, 5);  // the stored kind of wire type 6
    EXPECT_EQ(stored[0].token, installed);
    EXPECT_EQ(stored[0].from, rpc_->issuer_public_key());
    EXPECT_EQ(stored[0].to, own);
    EXPECT_EQ(stored[0].for_address, own);

    // The relay acknowledged an authenticate event carrying the new token before the call
    // completed.
    const auto authenticated = relay_->authenticated_identity_tokens();
    EXPECT_NE(std::find(authenticated.begin(), authenticated.end(), installed), authenticated.end());
    ASSERT_TRUE(account.shutdown().has_value());
  }
  // What was stored is what the next configure of the store installs.
  Seen seen;
  // The same name reopens the same store. No registration is made here, so the token found after
  // configuring can only have come from that store.
  Account again;
  configure_attested(again, "own", seen);
  ASSERT_NE(again.authenticator()->registration_token(), nullptr);
  EXPECT_EQ(*again.authenticator()->registration_token(), installed);
}

TEST_F(SdkRegister, RegisteredOwnKeySendsNothingWhileGivenKeysAreRegisteredUnderTheInstalledToken) {
  Seen seen;
  Account account;
  configure_attested(account, "given", seen);
  ASSERT_TRUE(register_key(account).has_value());
  const Bytes installed = *account.authenticator()->registration_token();
  ASSERT_EQ(rpc_->register_identity_tokens().size(), 1u);

  auto again = register_key(account);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  // The count is still the one from the first registration, which shows the repeated call
  // succeeded without a request.
  EXPECT_EQ(rpc_->register_identity_tokens().size(), 1u);

  // A key held elsewhere: its token comes back, nothing is stored or installed.
  const auto elsewhere = keypair::SigningKeyPair::generate();
  auto foreign = register_key(account, elsewhere.public_key);
  ASSERT_TRUE(foreign.has_value()) << foreign.error().name();
  ASSERT_TRUE(foreign->has_value());
  EXPECT_EQ((*foreign)->kind(), token::TokenKind::Registration);
  EXPECT_EQ(slice((*foreign)->bytes(), 75), elsewhere.public_key);
  // The request went out under the installed token.
  EXPECT_EQ(rpc_->register_identity_tokens().back(), installed);
  EXPECT_EQ(*account.authenticator()->registration_token(), installed);
  EXPECT_EQ(rows(account).size(), 1u);

  // A key the account holds: its token is also stored, the installed one stays.
  const auto held = keypair::SigningKeyPair::generate();
  // Puts the key pair straight into the store, so the account holds it although it is not the
  // account's own key.
  ASSERT_TRUE(storage::Transaction::run(*account.storage()->load(), [&](storage::Connection& connection) {
                return storage::query::keypair_signing_create(connection, held, 0, 1);
              }).has_value());
  auto own_other = register_key(account, held.public_key);
  ASSERT_TRUE(own_other.has_value() && own_other->has_value());
  const auto stored = rows(account);
  // Row 0 is the own key's token and row 1 the held key's; the foreign key added none.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].kind, 5);
  EXPECT_EQ(stored[1].token, (*own_other)->bytes());
  EXPECT_EQ(stored[1].to, held.public_key);
  EXPECT_EQ(*account.authenticator()->registration_token(), installed);
}

TEST_F(SdkRegister, TamperedTokenIsRefusedAndNothingIsStoredOrInstalled) {
  Seen seen;
  Account account;
  configure_attested(account, "tampered", seen);
  const auto stranger = keypair::SigningKeyPair::generate();
  struct Case {
    std::string name;
    std::function<void(Bytes&)> tamper;
    SdkErrorKind expected;
  };
  // The expected errors also pin the order of the checks. Replacing the key at 75 breaks the
  // signature too, yet the bearer mismatch must be reported, so that check comes first. Cutting to
  // 130 bytes leaves only 22 of the issuer's 33, and 204 is one byte short of a whole signature.
  // Changing byte 60, outside the signature, must still fail it, as the signature covers that
  // byte.
  const std::vector<Case> cases = {
      {"empty", [](Bytes& b) { b.clear(); }, SdkErrorKind::TokenVersionInvalid},
      {"another token type", [](Bytes& b) { b[1] = 2; }, SdkErrorKind::TokenTypeInvalid},
      {"too short for the issuer", [](Bytes& b) { b.resize(130); }, SdkErrorKind::TokenEncodingInvalid},
      {"too short for the signature", [](Bytes& b) { b.resize(204); }, SdkErrorKind::TokenEncodingInvalid},
      {"registers another key",
       [&](Bytes& b) { std::copy(stranger.public_key.begin(), stranger.public_key.end(), b.begin() + 75); },
       SdkErrorKind::TokenBearerMismatch},
      {"signature changed", [](Bytes& b) { b[150] ^= 0x20; }, SdkErrorKind::TokenSignatureInvalid},
      {"subject changed", [](Bytes& b) { b[60] ^= 0x20; }, SdkErrorKind::TokenSignatureInvalid},
  };
  // One account serves all cases, because a refusal must leave it as it was: with no token
  // installed, the next call sends a request again instead of returning early.
  for (const auto& c : cases) {
    rpc_->set_registration_tamper(c.tamper);
    // Taken anew for each case, so an authenticate event sent with a refused token would show as a
    // larger count.
    const auto authenticated = relay_->authenticated_identity_tokens().size();
    auto registered = register_key(account);
    ASSERT_FALSE(registered.has_value()) << c.name;
    EXPECT_EQ(registered.error().kind(), c.expected) << c.name << ": " << registered.error().name();
    EXPECT_EQ(account.authenticator()->registration_token(), nullptr) << c.name;
    EXPECT_TRUE(rows(account).empty()) << c.name;
    EXPECT_EQ(relay_->authenticated_identity_tokens().size(), authenticated) << c.name;
  }
  EXPECT_TRUE(log_recorder().contains("sdk_register: registration token refused: Token signature invalid"));

  // A key the account holds is refused the same way.
  const auto held = keypair::SigningKeyPair::generate();
  ASSERT_TRUE(storage::Transaction::run(*account.storage()->load(), [&](storage::Connection& connection) {
                return storage::query::keypair_signing_create(connection, held, 0, 1);
              }).has_value());
  // The last byte belongs to the signature, so the key and issuer still match and only the
  // signature check can refuse it.
  rpc_->set_registration_tamper([](Bytes& b) { b.back() ^= 1; });
  auto given = register_key(account, held.public_key);
  ASSERT_FALSE(given.has_value());
  EXPECT_EQ(given.error().kind(), SdkErrorKind::TokenSignatureInvalid);
  EXPECT_TRUE(rows(account).empty());

  // An untampered token is taken afterwards.
  rpc_->set_registration_tamper({});
  ASSERT_TRUE(register_key(account).has_value());
  EXPECT_NE(account.authenticator()->registration_token(), nullptr);
  EXPECT_EQ(rows(account).size(), 1u);
}

TEST_F(SdkRegister, WithoutARelayConnectionTheTokenStaysInstalledAndStored) {
  Seen seen;
  Account account;
  configure_attested(account, "offline", seen);
  relay_->stop();
  // Waits until the account itself has noticed the loss, so that registration starts with the
  // connection already known to be down.
  ASSERT_TRUE(eventually([&] {
    return account.websocket()->load()->status() != transport::websocket::ConnectionStatus::Connected;
  }));
  auto registered = register_key(account);
  ASSERT_FALSE(registered.has_value());
  // An error here does not mean nothing changed: the token is stored and installed before the
  // relay is told, and the failure to tell it undoes neither.
  EXPECT_EQ(registered.error().kind(), SdkErrorKind::WebsocketConnectionClosed);
  ASSERT_NE(account.authenticator()->registration_token(), nullptr);
  const auto stored = rows(account);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].token, *account.authenticator()->registration_token());
}

TEST_F(SdkRegister, WithoutAnAttestationNothingIsSent) {
  Seen seen;
  Account account;
  // Set before the account is configured, since the test writes it without the mutex that the
  // callback reads it under.
  attester_.refusal = SdkErrorKind::RpcPreconditionFailed;
  configure_attested(account, "refused", seen);
  auto refused = register_key(account);
  ASSERT_FALSE(refused.has_value());
  // The application's own error reaches the caller unchanged, and the single request counted below
  // shows that it was not asked again.
  EXPECT_EQ(refused.error().kind(), SdkErrorKind::RpcPreconditionFailed);
  EXPECT_EQ(attester_.asked(), 1u);
  EXPECT_TRUE(rpc_->register_identity_tokens().empty());
  EXPECT_EQ(account.authenticator()->registration_token(), nullptr);
  EXPECT_TRUE(rows(account).empty());

  Seen without_seen;
  Account without;
  configure_connected(without, "without", without_seen);  // no integrity callback at all
  // Tries both the own key and a given one, since neither may be registered without an
  // attestation.
  for (const auto& key : {std::optional<Bytes>(), std::optional<Bytes>(keypair::SigningKeyPair::generate().public_key)}) {
    auto unattested = register_key(without, key);
    ASSERT_FALSE(unattested.has_value());
    EXPECT_EQ(unattested.error().kind(), SdkErrorKind::AccountNotConfigured);
  }
  // The service is shared by both accounts of this test, so an empty list covers the refused
  // attempt and the two unattested ones.
  EXPECT_TRUE(rpc_->register_identity_tokens().empty());
}

TEST_F(SdkRegister, UnconfiguredAccountAndMalformedKeyAreReported) {
  Account unconfigured;
  // Even with nothing configured the failure arrives through the completion; otherwise wait()
  // would have no result to return.
  auto result = register_key(unconfigured);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), SdkErrorKind::AccountNotConfigured);

  Seen seen;
  Account account;
  configure_attested(account, "malformed", seen);
  // One byte short of a 33-byte key. The account is configured and attested, so the length is the
  // only reason to fail, and it is found before a request goes out.
  auto malformed = register_key(account, Bytes(32, 1));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind(), SdkErrorKind::KeyPairPublicKeyInvalidLength);
  EXPECT_TRUE(rpc_->register_identity_tokens().empty());
}

}  // namespace
}  // namespace vumo::core::account::testing
