// The account's operations through the real libvumo.so against a devnet process of the test's
// own. Inputs that other parts of the binding build are made here through vumo.h directly and
// wrapped with the binding's `new*` helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "devnet_accounts.hpp"
#include "support/contents.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::binding::account {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<signing::PublicKey>;

// The account's lists are compared as sets of keys: sorting the raw bytes makes the result
// independent of the order in which the keys were returned. The expected side has to be sorted
// too.
std::vector<Bytes> bytesOf(const Keys& keys) {
  std::vector<Bytes> out;
  for (const auto& key : keys) out.push_back(key.Bytes());
  std::sort(out.begin(), out.end());
  return out;
}

// A signing key handle of 33 bytes that no store has seen.
signing::PublicKey stranger(std::uint8_t fill) {
  // Two zeros and 64 equal hex digits give one zero byte and 32 repeated ones: a fill of 7 gives
  // thirty-two bytes of 0x77. Values that differ by 16 give the same key, so tests that need
  // distinct strangers use different fills below 16.
  auto key = signing::FromAddress("00" + std::string(64, "0123456789abcdef"[fill % 16]));
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// Expiry times are built from the library's network clock in whole seconds, so a local clock that
// is off does not shift them.
TimePoint networkNow() { return TimePoint(std::chrono::seconds(vumo_ntp_now())); }

// What the callbacks of one account received; they run on the account's threads.
struct Received {
  // Guards the three lists below. The tests also hold it while they use an entry, since a callback
  // may append at any moment.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<event::KeyPackage> keyPackages;
  std::vector<event::Welcome> welcomes;
  std::vector<event::Message> messages;

  // The handlers capture this object's address, so it must neither move nor go away while an
  // account uses them. The fixture's members fulfil that.
  Callbacks callbacks() {
    Callbacks made;
    made.OnKeyPackage = [this](Account&, event::KeyPackage item) { keep(keyPackages, std::move(item)); };
    made.OnWelcome = [this](Account&, event::Welcome item) { keep(welcomes, std::move(item)); };
    made.OnMessage = [this](Account&, event::Message item) { keep(messages, std::move(item)); };
    return made;
  }
  template <class Item>
  void keep(std::vector<Item>& list, Item item) {
    // The list passed in has to be one of this object's own, because this mutex protects no other.
    std::lock_guard lock(mutex);
    list.push_back(std::move(item));
    changed.notify_all();
  }
  template <class Item>
  bool waitFor(const std::vector<Item>& list) {
    std::unique_lock lock(mutex);
    // Returns at once if something has already arrived, so an event that came before the call is
    // not missed. The entry stays in the list, and after the return a reader has to take the mutex
    // again.
    return changed.wait_for(lock, vumo::test::scaled(20s), [&] { return !list.empty(); });
  }
};

class AccountOperations : public vumo::interface::testing::DevnetAccounts {
 protected:
  void TearDown() override {
    // Accounts are closed while the devnet is still running, and only then does the base class
    // take it down. One test closes its account itself, so a second Close must succeed here.
    for (auto& account : accounts_) EXPECT_TRUE(account->Close().has_value());
    accounts_.clear();
    DevnetAccounts::TearDown();
  }

  // Opens an account on a store of its own for each name. Callbacks are optional, as most tests
  // only look at the results of calls.
  Account& open(const std::string& name, Callbacks callbacks = {}) {
    Config config;
    config.SkipSetup = true;
    config.Environment = Target{rpc_endpoint(), object_endpoint(), message_endpoint()};
    config.StorageKey = Bytes(32, 0x6b);
    config.StoragePath = store_path(name);
    config.Callbacks = std::move(callbacks);
    auto made = Account::New(std::move(config));
    // Caught by the test runner and reported as this test's failure.
    if (!made) throw std::runtime_error("account not made: " + made.error().Message());
    // The shared pointer keeps the account in place, so the returned reference stays valid when
    // later calls make the vector grow.
    accounts_.push_back(*made);
    return **made;
  }

  // Outlive the accounts, whose callbacks fill them until they are closed.
  Received aliceSaw_, bobSaw_;
  std::vector<std::shared_ptr<Account>> accounts_;
};

// ---- Keys and identities ---------------------------------------------------------------

TEST_F(AccountOperations, SeedsOfAnyLengthButThirtyTwoAreRefusedBeforeTheCall) {
  Account& account = open("keys");
  // Forty bytes holding 1 to 40, so that each tested length is a prefix of the same buffer, with
  // real data after it in every case but the last.
  Bytes seed(40);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  // A prefix of a longer buffer: the flat interface would read on into the rest unchecked.
  for (const std::size_t length : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{40}}) {
    SCOPED_TRACE(length);
    // The span carries the short or long length while the memory behind it is larger. The binding
    // has to judge the length itself, as the flat interface gets only a pointer.
    auto refused = account.KeychainSigningImport(std::span(seed).first(length));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().IsStatus());
    EXPECT_EQ(refused.error().Status(), STATUS_KEY_PAIR_DATA_INCORRECT_LENGTH);
  }
  auto imported = account.KeychainSigningImport(std::span(seed).first(32));
  ASSERT_TRUE(imported) << imported.error().Message();
  // The seed determines the key: another store derives the same one from it.
  auto elsewhere = open("elsewhere").KeychainSigningImport(std::span(seed).first(32));
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(imported->Matches(*elsewhere));
  // The same seed on the same account gives a key the store already holds, so the import is
  // refused and not treated as a repeat that does nothing.
  auto twice = account.KeychainSigningImport(std::span(seed).first(32));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Status(), STATUS_STORAGE_CONSTRAINT);

  auto created = account.KeychainSigningCreate();
  ASSERT_TRUE(created);
  // A created key is a new one, unrelated to the key imported from the seed.
  EXPECT_FALSE(created->Matches(*imported));
  EXPECT_EQ(created->Bytes().size(), 33u);
  auto exchange = account.KeychainExchangeCreate();
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->Type(), keypair::KeyTypeExchange);
  // A key no identity granted anything: both association lookups answer an empty list.
  auto with = account.KeychainSigningAssociatedWith(*created, 0);
  auto to = account.KeychainSigningAssociatedTo(*created);
  ASSERT_TRUE(with && to);
  EXPECT_TRUE(with->empty());
  EXPECT_TRUE(to->empty());
}

// The creating operation of an identity, unsigned: the account signs it with its keychain.
identity::Operation genesis(const signing::PublicKey& root, const signing::PublicKey& assertion,
                            std::int64_t timestamp) {
  // Only names the keys that have to sign. No private key is involved here, so an operation can be
  // built for keys the account does not have, and the failure then comes when it is signed or
  // executed.
  vumo_identity_operation_builder* builder = vumo_identity_operation_builder_init();
  vumo_identity_operation_builder_id(builder, root.native());
  vumo_identity_operation_builder_sequence(builder, 0);
  vumo_identity_operation_builder_timestamp(builder, timestamp);
  // The root key gets two roles joined into one mask, the assertion key only its own. A lookup by
  // KEY_ROLE_ASSERTION can therefore tell them apart.
  vumo_identity_operation_builder_signing_grant_embedded(builder, root.native(),
                                                         KEY_ROLE_INVOCATION | KEY_ROLE_VERIFICATION);
  vumo_identity_operation_builder_signing_grant_embedded(builder, assertion.native(), KEY_ROLE_ASSERTION);
  // Both granted keys are listed as signers, so the account needs both in its keychain.
  vumo_identity_operation_builder_sign_with(builder, root.native());
  vumo_identity_operation_builder_sign_with(builder, assertion.native());
  vumo_identity_operation* operation = nullptr;
  EXPECT_EQ(vumo_identity_operation_builder_finish(builder, &operation), STATUS_OK);
  // The builder is destroyed on its own after finish. The operation it produced lives on in the
  // returned wrapper.
  vumo_identity_operation_builder_destroy(builder);
  return identity::newOperation(operation);
}

TEST_F(AccountOperations, IdentityIsExecutedListedResolvedElsewhereAndSignedInPlace) {
  Account& owner = open("owner");
  Account& reader = open("reader");
  auto root = owner.KeychainSigningCreate();
  auto assertion = owner.KeychainSigningCreate();
  ASSERT_TRUE(root && assertion);
  // Set 100 seconds back, so that the moment one second after it, used for the role check below,
  // is already in the past as well.
  const std::int64_t created = vumo_ntp_now() - 100;

  auto operation = genesis(*root, *assertion, created);
  ASSERT_TRUE(owner.IdentityExecute(operation));
  // Executing has signed the caller's own object. The flat interface and the binding's
  // VerifySigner are both asked, as they must agree.
  EXPECT_TRUE(vumo_identity_operation_signed_by(operation.native(), root->native()));
  EXPECT_TRUE(operation.VerifySigner(*root));

  auto listed = owner.IdentityList();
  ASSERT_TRUE(listed);
  EXPECT_EQ(bytesOf(*listed), std::vector<Bytes>{root->Bytes()});
  auto assertionKeys = owner.KeychainSigningAssociatedWith(*root, KEY_ROLE_ASSERTION);
  ASSERT_TRUE(assertionKeys);
  // The root key is missing from this answer because its grant does not include the assertion
  // role.
  EXPECT_EQ(bytesOf(*assertionKeys), std::vector<Bytes>{assertion->Bytes()});
  auto identities = owner.KeychainSigningAssociatedTo(*assertion);
  ASSERT_TRUE(identities);
  EXPECT_EQ(bytesOf(*identities), std::vector<Bytes>{root->Bytes()});

  // The reader holds nothing of the identity: the document comes from the network.
  auto document = reader.IdentityResolve(*root);
  ASSERT_TRUE(document) << document.error().Message();
  // Roles are looked up for a point in time. One second after the creating operation is the
  // earliest whole second at which the grant has surely taken effect.
  EXPECT_TRUE(vumo_identity_document_signing_key_roles_at(document->native(), assertion->native(),
                                                          KEY_ROLE_ASSERTION, created + 1));
  auto unknown = reader.IdentityResolve(stranger(7));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().IsStatus());
  // A status from the RPC layer: the answer came from the network and was not decided by the
  // reader's own store.
  EXPECT_EQ(unknown.error().Status(), STATUS_RPC_NOT_FOUND);

  // Signing without sending changes the caller's operation; a signer the keychain lacks makes
  // the execution fail with nothing sent.
  auto otherRoot = owner.KeychainSigningCreate();
  auto otherAssertion = owner.KeychainSigningCreate();
  ASSERT_TRUE(otherRoot && otherAssertion);
  auto unsent = genesis(*otherRoot, *otherAssertion, created);
  // Checked before signing too, so that the positive checks below can only be the work of
  // IdentitySign.
  EXPECT_FALSE(vumo_identity_operation_signed_by(unsent.native(), otherRoot->native()));
  EXPECT_FALSE(unsent.VerifySigner(*otherRoot));
  ASSERT_TRUE(owner.IdentitySign(unsent));
  EXPECT_TRUE(vumo_identity_operation_signed_by(unsent.native(), otherRoot->native()));
  EXPECT_TRUE(unsent.VerifySigner(*otherRoot));
  // Neither of the two signers is in the owner's keychain, which is why the error is about a key
  // pair and not about the network.
  auto foreign = genesis(stranger(3), stranger(4), created);
  auto refused = owner.IdentityExecute(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status(), STATUS_KEY_PAIR_NOT_FOUND);
}

// ---- Credentials, presentations and the exchange log -----------------------------------

credential::Address keyAddress(const signing::PublicKey& key) {
  return credential::newAddress(vumo_credential_address_key(key.native()));
}

// An unsigned e-mail credential about `subject`, issued and to be signed by `issuer`'s key.
credential::Credential emailCredential(const signing::PublicKey& issuer, const signing::PublicKey& subject) {
  // The order of the two types matters to the lookups later on, which compare the list as a whole.
  vumo_collection_credential_type* types = vumo_collection_credential_type_init();
  vumo_collection_credential_type_append(types, "VerifiableCredential");
  vumo_collection_credential_type_append(types, "EmailCredential");
  vumo_credential_builder* builder = vumo_credential_builder_init();
  vumo_credential_builder_credential_type(builder, types);
  // The collection is released right after it was handed over, since the builder no longer needs
  // it.
  vumo_collection_credential_type_destroy(types);
  // The temporary address lives until the end of this statement, which is long enough for the call
  // that uses its handle.
  vumo_credential_builder_credential_subject(builder, keyAddress(subject).native());
  vumo_credential_builder_credential_subject_claim(builder, "email", "someone@example.org");
  vumo_credential_builder_issuer(builder, keyAddress(issuer).native());
  vumo_credential_builder_sign_with(builder, issuer.native(), vumo_ntp_now());
  // Starts a minute before the signing time, so the credential is already valid when the test uses
  // it, even if clocks differ a little.
  vumo_credential_builder_valid_from(builder, vumo_ntp_now() - 60);
  vumo_credential* made = nullptr;
  EXPECT_EQ(vumo_credential_builder_finish(builder, &made), STATUS_OK);
  vumo_credential_builder_destroy(builder);
  return credential::newCredential(made);
}

credential::Presentation presentationOf(const credential::VerifiableCredential& held,
                                        const signing::PublicKey& holder) {
  // Built in the same way as the credential: the type collection and the builder are both released
  // here, and only the finished presentation leaves the function. It is unsigned until the account
  // issues it.
  vumo_collection_presentation_type* types = vumo_collection_presentation_type_init();
  vumo_collection_presentation_type_append(types, "VerifiablePresentation");
  vumo_presentation_builder* builder = vumo_presentation_builder_init();
  vumo_presentation_builder_presentation_type(builder, types);
  vumo_collection_presentation_type_destroy(types);
  vumo_presentation_builder_credential_add(builder, held.native());
  vumo_presentation_builder_holder(builder, keyAddress(holder).native());
  vumo_presentation* made = nullptr;
  EXPECT_EQ(vumo_presentation_builder_finish(builder, &made), STATUS_OK);
  vumo_presentation_builder_destroy(builder);
  return credential::newPresentation(made);
}

TEST_F(AccountOperations, CredentialsArePresentedStoredTrackedAndFoundByEveryLookup) {
  Account& account = open("credentials");
  auto issuer = account.KeychainSigningCreate();
  auto subject = account.KeychainSigningCreate();
  // The peer is an inbox of the same account. The exchange log needs only an address, so no second
  // account is opened.
  auto peer = account.InboxOpen();
  ASSERT_TRUE(issuer && subject && peer);

  // The signer's key must be in the keychain.
  auto foreign = account.CredentialIssue(emailCredential(stranger(4), *subject));
  ASSERT_FALSE(foreign);
  // The credential itself was built without trouble. It fails only here, where the account looks
  // for the issuer's private key.
  EXPECT_EQ(foreign.error().Status(), STATUS_KEY_PAIR_NOT_FOUND);
  auto issued = account.CredentialIssue(emailCredential(*issuer, *subject));
  ASSERT_TRUE(issued) << issued.error().Message();
  ASSERT_TRUE(account.CredentialStore(*issued));
  auto again = account.CredentialStore(*issued);
  ASSERT_FALSE(again);
  // Storing is not repeatable: a credential the store already holds is reported as a constraint
  // failure.
  EXPECT_EQ(again.error().Status(), STATUS_STORAGE_CONSTRAINT);
  // This puts the one entry into the exchange log. The log queries and the shared-with lookups
  // below find something only because of it.
  ASSERT_TRUE(account.CredentialExchangeTrack(*peer, *issued, credential::License{}));

  const std::vector<std::string> email{"VerifiableCredential", "EmailCredential"};
  const std::vector<std::string> lastOnly{"EmailCredential"};
  auto exchanges = account.CredentialExchangeLog();
  ASSERT_TRUE(exchanges);
  ASSERT_EQ(exchanges->size(), 1u);
  // The hash is taken from the log entry and then used to find the stored credential, which ties
  // the two records together.
  const Bytes hash = internal::takeBytes(vumo_credential_exchange_credential_hash((*exchanges)[0].native()));
  ASSERT_EQ(hash.size(), 32u);

  using Lookup = std::function<Result<std::vector<credential::VerifiableCredential>>()>;
  // Each row gives a lookup and the number of credentials it must find. The lambdas refer to the
  // locals above and run only in the loop below, so those locals have to stay unchanged until
  // then.
  const struct {
    const char* name;
    Lookup lookup;
    std::size_t found;
  } lookups[] = {
      {"all", [&] { return account.CredentialLookup(); }, 1},
      {"by issuer", [&] { return account.CredentialLookupByIssuer(*issuer); }, 1},
      {"by another issuer", [&] { return account.CredentialLookupByIssuer(*subject); }, 0},
      {"by bearer", [&] { return account.CredentialLookupByBearer(*subject); }, 1},
      {"by the whole type list", [&] { return account.CredentialLookupByCredentialType(email); }, 1},
      {"by part of the type list", [&] { return account.CredentialLookupByCredentialType(lastOnly); }, 0},
      {"by an empty type list", [&] { return account.CredentialLookupByCredentialType({}); }, 0},
      {"by hash", [&] { return account.CredentialLookupByCredentialHash(hash); }, 1},
      {"by another hash", [&] { return account.CredentialLookupByCredentialHash(Bytes(32, 0x01)); }, 0},
      {"shared with the peer", [&] { return account.CredentialSharedWithAddress(*peer); }, 1},
      {"shared with nobody", [&] { return account.CredentialSharedWithAddress(*issuer); }, 0},
      {"shared with the peer by type", [&] { return account.CredentialSharedWithAddressByCredentialType(*peer, email); },
       1},
      {"shared with the peer by another type",
       [&] { return account.CredentialSharedWithAddressByCredentialType(*peer, lastOnly); }, 0},
  };
  for (const auto& c : lookups) {
    SCOPED_TRACE(c.name);
    auto found = c.lookup();
    // A lookup that matches nothing still succeeds, with an empty list. The rows expecting 0
    // therefore pass this check as well.
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->size(), c.found);
  }
  auto withPeer = account.CredentialExchangeLogWithAddress(*peer);
  auto withIssuer = account.CredentialExchangeLogWithAddress(*issuer);
  auto ofCredential = account.CredentialExchangeLogCredential(*issued);
  ASSERT_TRUE(withPeer && withIssuer && ofCredential);
  EXPECT_EQ(withPeer->size(), 1u);
  // The issuer made the credential, but nothing was shared with its address, so its log is empty.
  EXPECT_TRUE(withIssuer->empty());
  EXPECT_EQ(ofCredential->size(), 1u);

  // The subject holds its key: it presents the credential, signs it again and stores it.
  auto presented = account.PresentationIssue(presentationOf(*issued, *subject));
  ASSERT_TRUE(presented) << presented.error().Message();
  // Signing a presentation that is already signed is allowed and leaves it fit to be stored.
  ASSERT_TRUE(account.PresentationSign(*presented));
  ASSERT_TRUE(account.PresentationStore(*presented));
  const std::vector<std::string> presentation{"VerifiablePresentation"};
  const std::vector<std::string> otherPresentation{"PassportPresentation"};
  using PresentationLookup = std::function<Result<std::vector<credential::VerifiablePresentation>>()>;
  // The same scheme for presentations. Here too, an empty type list matches nothing and is not
  // read as a wildcard.
  const struct {
    const char* name;
    PresentationLookup lookup;
    std::size_t found;
  } presentations[] = {
      {"by holder", [&] { return account.PresentationLookupByHolder(*subject); }, 1},
      {"by another holder", [&] { return account.PresentationLookupByHolder(*issuer); }, 0},
      {"by type", [&] { return account.PresentationLookupByPresentationType(presentation); }, 1},
      {"by another type", [&] { return account.PresentationLookupByPresentationType(otherPresentation); }, 0},
      {"by an empty type list", [&] { return account.PresentationLookupByPresentationType({}); }, 0},
  };
  for (const auto& c : presentations) {
    SCOPED_TRACE(c.name);
    auto found = c.lookup();
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->size(), c.found);
  }

  // Nobody is trusted by an empty registry: the presentation proves nothing.
  auto registry = credential::newTrustedIssuerRegistry(vumo_trusted_issuer_registry_init());
  std::vector<credential::VerifiablePresentation> proofs;
  // Moved out because the validation takes a list of presentations. The variable presented must
  // not be used after this.
  proofs.push_back(std::move(*presented));
  auto valid = account.CredentialGraphValidFor(keyAddress(*subject), registry, proofs);
  ASSERT_TRUE(valid) << valid.error().Message();
  // An empty list is a successful answer: the validation ran and found no credential it could
  // accept.
  EXPECT_TRUE(valid->empty());
}

// ---- Inboxes and values ------------------------------------------------------------------

TEST_F(AccountOperations, InboxesOpenWithOrWithoutExpiryAndClose) {
  Account& account = open("inboxes");
  auto plain = account.InboxOpen();
  // A fraction of a second is dropped on the way in.
  auto expiring = account.InboxOpenWithExpiry(networkNow() + 1h + 750ms);
  ASSERT_TRUE(plain && expiring);
  // The expected keys are sorted the same way bytesOf sorts the listed ones, since the random keys
  // can come in either order.
  std::vector<Bytes> both{plain->Bytes(), expiring->Bytes()};
  std::sort(both.begin(), both.end());
  auto listed = account.InboxList();
  ASSERT_TRUE(listed);
  EXPECT_EQ(bytesOf(*listed), both);

  ASSERT_TRUE(account.InboxClose(*plain));
  auto neverOpened = account.InboxClose(stranger(6));
  ASSERT_FALSE(neverOpened);
  // Closing an inbox the account never had is an error, unlike removing a value that does not
  // exist.
  EXPECT_EQ(neverOpened.error().Status(), STATUS_KEY_PAIR_NOT_FOUND);
}

TEST_F(AccountOperations, ValuesAreStoredListedByPrefixLookedUpAndRemoved) {
  Account& account = open("values");
  const Bytes one{1}, two{2}, three{3};
  ASSERT_TRUE(account.ValueStore("alpha/one", one));
  ASSERT_TRUE(account.ValueStore("alpha/two", two));
  ASSERT_TRUE(account.ValueStoreWithExpiry("beta/one", three, networkNow() + 1h + 250ms));
  // A zero-length value is a value, not an absent one.
  ASSERT_TRUE(account.ValueStore("empty", Bytes{}));
  // The key reaches the flat interface cut short at a NUL.
  ASSERT_TRUE(account.ValueStore(std::string_view("cut\0tail", 8), one));

  // The last stored key was given as eight characters, three before the NUL and four after it.
  // Only the three in front remain, so it is listed as cut.
  const std::vector<std::string> all{"alpha/one", "alpha/two", "beta/one", "cut", "empty"};
  // The rows pin down how the prefix list is read: an empty list and an empty text both mean no
  // filter, and only the first entry counts.
  const struct {
    const char* name;
    std::vector<std::string> prefix;
    std::vector<std::string> keys;
  } listings[] = {
      {"no prefix", {}, all},
      {"one prefix", {"alpha/"}, {"alpha/one", "alpha/two"}},
      {"only the first of two prefixes", {"beta/", "alpha/"}, {"beta/one"}},
      {"an empty prefix", {""}, all},
      {"a prefix nothing starts with", {"gamma/"}, {}},
  };
  for (const auto& c : listings) {
    SCOPED_TRACE(c.name);
    auto keys = account.ValueKeys(c.prefix);
    ASSERT_TRUE(keys) << keys.error().Message();
    // Compared without sorting, so the keys must also come back in alphabetical order.
    EXPECT_EQ(*keys, c.keys);
  }

  const struct {
    const char* key;
    // No value means the lookup must fail. An empty Bytes means it must succeed with zero bytes,
    // and the two must not be confused.
    std::optional<Bytes> value;
  } lookups[] = {{"alpha/two", two}, {"beta/one", three}, {"empty", Bytes{}}, {"cut", one}, {"missing", std::nullopt}};
  for (const auto& c : lookups) {
    SCOPED_TRACE(c.key);
    auto value = account.ValueLookup(c.key);
    if (c.value) {
      ASSERT_TRUE(value) << value.error().Message();
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().Status(), STATUS_VALUE_NOT_FOUND);
      EXPECT_EQ(value.error().Message(), "Value not found");
    }
  }

  // Storing under an existing key replaces the value, where a credential stored twice is refused.
  ASSERT_TRUE(account.ValueStore("alpha/one", two));
  // A failed lookup turns into an empty value here, which differs from the expected byte and so
  // fails the check.
  EXPECT_EQ(account.ValueLookup("alpha/one").value_or(Bytes{}), two);
  ASSERT_TRUE(account.ValueRemove("alpha/one"));
  auto removed = account.ValueLookup("alpha/one");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Status(), STATUS_VALUE_NOT_FOUND);
  // Removing a key that is already gone succeeds, so callers need not check first.
  EXPECT_TRUE(account.ValueRemove("alpha/one"));

}

// ---- Objects -----------------------------------------------------------------------------

object::Object objectOf(const std::string& text) {
  // Text and length are passed separately, so no terminating NUL becomes part of the object's
  // data.
  vumo_object* made = nullptr;
  EXPECT_EQ(vumo_object_create(&made, "text/plain", reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
            STATUS_OK);
  return object::newObject(made);
}

Bytes dataOf(const object::Object& object) {
  // The pointer refers to memory of the object, so the bytes are copied and can be compared after
  // the object has changed or gone.
  return internal::copyBytes(vumo_object_data_buf(object.native()), vumo_object_data_len(object.native()));
}

TEST_F(AccountOperations, ObjectsAreUploadedStoredAndRetrievedByTheirWholeHash) {
  Account& account = open("objects");
  auto uploaded = objectOf("uploaded");
  // The id must be missing at first; otherwise the check after the upload would prove nothing.
  ASSERT_EQ(vumo_object_id(uploaded.native()), nullptr);
  ASSERT_TRUE(account.ObjectUpload(uploaded, false));
  // Encrypted in place: the caller's object now carries its id.
  EXPECT_NE(vumo_object_id(uploaded.native()), nullptr);
  ASSERT_TRUE(account.ObjectDownload(uploaded));
  // After the upload and the download the data must read as the original text again, not as its
  // encrypted form.
  EXPECT_EQ(dataOf(uploaded), Bytes({'u', 'p', 'l', 'o', 'a', 'd', 'e', 'd'}));

  auto kept = objectOf("kept");
  ASSERT_TRUE(account.ObjectStore(kept));
  // The flat interface gives the hash as a pointer without a length; 32 is the number of bytes a
  // retrieval expects.
  const Bytes hash = internal::copyBytes(vumo_object_hash(kept.native()), 32);
  auto retrieved = account.ObjectRetrieve(hash);
  ASSERT_TRUE(retrieved) << retrieved.error().Message();
  EXPECT_EQ(dataOf(*retrieved), dataOf(kept));

  // The real hash with one byte added. It must be refused for its length, although its first 32
  // bytes name a stored object.
  Bytes longer = hash;
  longer.push_back(0);
  const Bytes never(32, 0x44);
  // A prefix of the real hash: read on by 32 bytes it would find the stored object.
  const struct {
    const char* name;
    // The spans only refer to the byte vectors above, which therefore have to live as long as the
    // table.
    std::span<const std::uint8_t> hash;
    vumo_status status;
  } refused[] = {
      {"empty", {}, STATUS_INPUT_BUFFER_INSUFFICIENT},
      {"one byte short", std::span(hash).first(31), STATUS_INPUT_BUFFER_INSUFFICIENT},
      {"one byte long", longer, STATUS_INPUT_BUFFER_INSUFFICIENT},
      {"never stored", never, STATUS_OBJECT_NOT_FOUND},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto missing = account.ObjectRetrieve(c.hash);
    ASSERT_FALSE(missing);
    // A wrong length and an unknown hash give different statuses, so a caller can tell a malformed
    // request from a missing object.
    EXPECT_EQ(missing.error().Status(), c.status);
  }
}

// ---- Connections, messages, notifications and tokens between two accounts ----------------

message::Content chat(const char* text) { return binding::testing::chatContent(text); }

TEST_F(AccountOperations, TwoAccountsConnectOutOfBandAndThroughTheRelayAndExchangeAMessage) {
  // Short names for the fixture's members. The recorders are not locals of the test, because
  // callbacks can still write to them until TearDown closes the accounts.
  Received& aliceSaw = aliceSaw_;
  Received& bobSaw = bobSaw_;
  Account& alice = open("alice", aliceSaw.callbacks());
  Account& bob = open("bob", bobSaw.callbacks());
  auto aliceInbox = alice.InboxOpen();
  auto bobInbox = bob.InboxOpen();
  ASSERT_TRUE(aliceInbox && bobInbox);

  // Alice hands her key package over by other means; Bob starts the group with it.
  auto keyPackage = alice.ConnectionNegotiateOutOfBand(*aliceInbox, networkNow() + 5min);
  ASSERT_TRUE(keyPackage) << keyPackage.error().Message();
  // The package did not come from an event that would release it, so the wrapper has to own it.
  EXPECT_TRUE(keyPackage->owned());
  // Reads the sender from the package itself: it must name the inbox Alice offered it for.
  auto sender = signing::newSigningPublicKey(vumo_key_package_from_address(keyPackage->native()));
  EXPECT_TRUE(sender.Matches(*aliceInbox));
  auto refusedPackage = alice.ConnectionNegotiateOutOfBand(stranger(5), TimePoint{});
  ASSERT_FALSE(refusedPackage);
  EXPECT_EQ(refusedPackage.error().Status(), STATUS_KEY_PAIR_NOT_FOUND);

  // Establishing the group also sends Alice a welcome through the relay, which the next line waits
  // for.
  auto bobGroup = bob.ConnectionEstablish(*bobInbox, *keyPackage);
  ASSERT_TRUE(bobGroup) << bobGroup.error().Message();
  ASSERT_TRUE(aliceSaw.waitFor(aliceSaw.welcomes));
  // Declared outside the locked block because it is needed after it. It starts as an error, so it
  // can't pass for a group if nothing is assigned.
  Result<signing::PublicKey> aliceGroup = std::unexpected(status::Error::Plain("not accepted"));
  {
    // Held during the whole accept: a callback that appended another welcome could move the list's
    // entries and leave the borrowed handle without its owner.
    std::lock_guard lock(aliceSaw.mutex);
    // The welcome stays with the event that brought it; the accept borrows it.
    const auto borrowed = crypto::newWelcome(aliceSaw.welcomes.front().native(), false);
    aliceGroup = alice.ConnectionAccept(*aliceInbox, borrowed);
  }
  ASSERT_TRUE(aliceGroup) << aliceGroup.error().Message();
  EXPECT_TRUE(aliceGroup->Matches(*bobGroup));

  // The two lookups go in opposite directions: GroupWith leads from the peer's inbox to the group,
  // GroupMemberAs from the group to the inbox through which this account is a member.
  auto groupWithBob = alice.GroupWith(*bobInbox);
  auto aliceMember = alice.GroupMemberAs(*bobGroup);
  ASSERT_TRUE(groupWithBob && aliceMember);
  EXPECT_TRUE(groupWithBob->Matches(*bobGroup));
  EXPECT_TRUE(aliceMember->Matches(*aliceInbox));
  // Both directions report an unknown address with the same status, so they are checked in one
  // loop.
  const Result<signing::PublicKey> misses[] = {alice.GroupWith(stranger(9)), alice.GroupMemberAs(stranger(9))};
  for (const auto& found : misses) {
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Status(), STATUS_KEY_PAIR_NOT_FOUND);
  }

  const auto hello = chat("hello bob");
  ASSERT_TRUE(alice.MessageSend(*aliceGroup, hello));
  ASSERT_TRUE(bobSaw.waitFor(bobSaw.messages));
  {
    std::lock_guard lock(bobSaw.mutex);
    // The content and the chat taken from it are handles of their own, so each is destroyed
    // separately below, the chat first.
    vumo_message_content* content = vumo_message_message_content(bobSaw.messages.front().native());
    vumo_message_content_chat* received = nullptr;
    ASSERT_EQ(vumo_message_content_as_chat(content, &received), STATUS_OK);
    EXPECT_STREQ(vumo_message_content_chat_message(received), "hello bob");
    vumo_message_content_chat_destroy(received);
    vumo_message_content_destroy(content);
  }

  // Bob holds the push token Alice's key package carried: the network takes his notification.
  vumo_message_content_summary* summary = nullptr;
  // A notification is sent with a summary of the message and not with the message itself, so the
  // summary is derived from the content sent above.
  ASSERT_EQ(vumo_message_content_summary_of(hello.native(), &summary), STATUS_OK);
  const auto summaryOfHello = message::newContentSummary(summary);
  EXPECT_TRUE(bob.NotificationSend(*aliceInbox, summaryOfHello));
  // For a stranger Bob has no connection, and the call fails on the missing key.
  auto unreachable = bob.NotificationSend(stranger(2), summaryOfHello);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Status(), STATUS_KEY_PAIR_NOT_FOUND);

  // Through the relay: Bob's key package reaches Alice's inbox.
  ASSERT_TRUE(bob.ConnectionNegotiate(*bobInbox, *aliceInbox, TimePoint{}));
  // This list was empty until now, because Alice's own package was handed over out of band. An
  // entry can therefore only come from Bob's negotiation.
  EXPECT_TRUE(aliceSaw.waitFor(aliceSaw.keyPackages));

  // A push token for the group, filed under its addresses; a truncated one is refused whole.
  auto exchangeKey = alice.KeychainExchangeCreate();
  ASSERT_TRUE(exchangeKey);
  vumo_platform_push* push = vumo_platform_push_fcm(aliceInbox->native(), "device-token");
  vumo_token* issued = nullptr;
  ASSERT_EQ(vumo_account_token_issue_push(alice.native(), aliceGroup->native(), exchangeKey->native(), push, false,
                                          &issued),
            STATUS_OK);
  // Issuing has put what it needs into the token, so the push description can be released before
  // the token is stored.
  vumo_platform_push_destroy(push);
  const auto pushToken = token::newToken(issued);
  EXPECT_TRUE(alice.TokenStore(*aliceInbox, *aliceGroup, *aliceInbox, pushToken));
  const Bytes truncated{1, 1, 0, 0};
  vumo_token* cut = nullptr;
  // Decoding accepts these four bytes, so the defect is only found when the token is stored. That
  // makes the status below the answer of TokenStore.
  ASSERT_EQ(vumo_token_decode(truncated.data(), truncated.size(), &cut), STATUS_OK);
  const auto cutToken = token::newToken(cut);
  auto refusedToken = alice.TokenStore(*aliceInbox, *aliceGroup, *aliceInbox, cutToken);
  ASSERT_FALSE(refusedToken);
  EXPECT_EQ(refusedToken.error().Status(), STATUS_TOKEN_ENCODING_INVALID);
}

// ---- Failures ------------------------------------------------------------------------------

template <class Answer>
std::uint32_t statusOf(const Answer& answer) {
  // Reduces results of different types to one number. A success gives 0, which differs from the
  // status the test expects, so a call that wrongly succeeds is noticed.
  return answer ? 0u : answer.error().Status();
}

// Each call fails after its temporaries (texts, type and presentation collections, byte copies)
// were made: under the leak checker this shows that none outlives a failed call.
TEST_F(AccountOperations, EveryOperationOfAClosedAccountFailsWithNotConfigured) {
  // What needs a working account, namely keys, an inbox, a signed credential, a presentation and a
  // key package, is made before Close. The rest is built afterwards without the account.
  Account& account = open("closed");
  auto key = account.KeychainSigningCreate();
  auto inbox = account.InboxOpen();
  ASSERT_TRUE(key && inbox);
  auto issued = account.CredentialIssue(emailCredential(*key, *key));
  ASSERT_TRUE(issued);
  auto presented = account.PresentationIssue(presentationOf(*issued, *key));
  auto keyPackage = account.ConnectionNegotiateOutOfBand(*inbox, TimePoint{});
  ASSERT_TRUE(presented && keyPackage);
  // From here on the calls must fail. TearDown closes the account a second time.
  ASSERT_TRUE(account.Close());

  // Building an operation touches no keychain, so this works although the account is closed. The
  // second signer needs no private key either.
  const auto operation = genesis(*key, stranger(1), 1);
  const auto unsignedCredential = emailCredential(*key, *key);
  const auto presentation = presentationOf(*issued, *key);
  const auto registry = credential::newTrustedIssuerRegistry(vumo_trusted_issuer_registry_init());
  const auto hello = chat("hello");
  vumo_message_content_summary* summary = nullptr;
  ASSERT_EQ(vumo_message_content_summary_of(hello.native(), &summary), STATUS_OK);
  const auto summaryOfHello = message::newContentSummary(summary);
  // Four bytes are enough to get a token object. Its content does not matter, as the missing
  // configuration must be reported first.
  const Bytes tokenBytes{1, 1, 0, 0};
  vumo_token* decoded = nullptr;
  ASSERT_EQ(vumo_token_decode(tokenBytes.data(), tokenBytes.size(), &decoded), STATUS_OK);
  const auto token = token::newToken(decoded);
  auto object = objectOf("object");
  // Kept apart from the constant operation above, because IdentitySign writes its signatures into
  // the caller's object.
  auto mutableOperation = genesis(*key, stranger(1), 1);
  const std::vector<std::string> types{"VerifiableCredential", "EmailCredential"};
  const std::vector<std::string> presentationTypes{"VerifiablePresentation"};
  std::vector<credential::VerifiablePresentation> proofs;
  // The table below uses the presentation through this list, for signing and storing as well as
  // for the validation.
  proofs.push_back(std::move(*presented));
  // Has the length that seeds and hashes must have. A shorter value would be refused for its
  // length, and the call would not get as far as the account.
  const Bytes thirtyTwo(32, 0x21);
  const auto& k = *key;

  // Each call is wrapped so that it returns only its status, which lets operations with different
  // result types share one table. The name goes into the trace and shows which call failed.
  const struct {
    const char* name;
    std::function<std::uint32_t()> call;
  } calls[] = {
      {"KeychainSigningCreate", [&] { return statusOf(account.KeychainSigningCreate()); }},
      {"KeychainSigningImport", [&] { return statusOf(account.KeychainSigningImport(thirtyTwo)); }},
      {"KeychainExchangeCreate", [&] { return statusOf(account.KeychainExchangeCreate()); }},
      {"KeychainSigningAssociatedWith", [&] { return statusOf(account.KeychainSigningAssociatedWith(k, 2)); }},
      {"KeychainSigningAssociatedTo", [&] { return statusOf(account.KeychainSigningAssociatedTo(k)); }},
      {"IdentityList", [&] { return statusOf(account.IdentityList()); }},
      {"IdentityResolve", [&] { return statusOf(account.IdentityResolve(k)); }},
      {"IdentityExecute", [&] { return statusOf(account.IdentityExecute(operation)); }},
      {"IdentitySign", [&] { return statusOf(account.IdentitySign(mutableOperation)); }},
      {"CredentialIssue", [&] { return statusOf(account.CredentialIssue(unsignedCredential)); }},
      {"CredentialGraphValidFor",
       [&] { return statusOf(account.CredentialGraphValidFor(keyAddress(k), registry, proofs)); }},
      {"CredentialStore", [&] { return statusOf(account.CredentialStore(*issued)); }},
      {"CredentialLookup", [&] { return statusOf(account.CredentialLookup()); }},
      {"CredentialLookupByIssuer", [&] { return statusOf(account.CredentialLookupByIssuer(k)); }},
      {"CredentialLookupByBearer", [&] { return statusOf(account.CredentialLookupByBearer(k)); }},
      {"CredentialLookupByCredentialType", [&] { return statusOf(account.CredentialLookupByCredentialType(types)); }},
      {"CredentialLookupByCredentialHash",
       [&] { return statusOf(account.CredentialLookupByCredentialHash(thirtyTwo)); }},
      {"CredentialSharedWithAddress", [&] { return statusOf(account.CredentialSharedWithAddress(k)); }},
      {"CredentialSharedWithAddressByCredentialType",
       [&] { return statusOf(account.CredentialSharedWithAddressByCredentialType(k, types)); }},
      {"CredentialExchangeTrack",
       [&] { return statusOf(account.CredentialExchangeTrack(k, *issued, credential::License{})); }},
      {"CredentialExchangeLog", [&] { return statusOf(account.CredentialExchangeLog()); }},
      {"CredentialExchangeLogWithAddress", [&] { return statusOf(account.CredentialExchangeLogWithAddress(k)); }},
      {"CredentialExchangeLogCredential", [&] { return statusOf(account.CredentialExchangeLogCredential(*issued)); }},
      {"PresentationIssue", [&] { return statusOf(account.PresentationIssue(presentation)); }},
      {"PresentationSign", [&] { return statusOf(account.PresentationSign(proofs.front())); }},
      {"PresentationStore", [&] { return statusOf(account.PresentationStore(proofs.front())); }},
      {"PresentationLookupByHolder", [&] { return statusOf(account.PresentationLookupByHolder(k)); }},
      {"PresentationLookupByPresentationType",
       [&] { return statusOf(account.PresentationLookupByPresentationType(presentationTypes)); }},
      {"TokenStore", [&] { return statusOf(account.TokenStore(k, k, k, token)); }},
      {"InboxOpen", [&] { return statusOf(account.InboxOpen()); }},
      {"InboxOpenWithExpiry", [&] { return statusOf(account.InboxOpenWithExpiry(networkNow() + 1h)); }},
      {"InboxClose", [&] { return statusOf(account.InboxClose(*inbox)); }},
      {"InboxList", [&] { return statusOf(account.InboxList()); }},
      {"GroupWith", [&] { return statusOf(account.GroupWith(k)); }},
      {"GroupMemberAs", [&] { return statusOf(account.GroupMemberAs(k)); }},
      {"ConnectionNegotiate", [&] { return statusOf(account.ConnectionNegotiate(*inbox, k, TimePoint{})); }},
      {"ConnectionNegotiateOutOfBand",
       [&] { return statusOf(account.ConnectionNegotiateOutOfBand(*inbox, TimePoint{})); }},
      {"ConnectionEstablish", [&] { return statusOf(account.ConnectionEstablish(*inbox, *keyPackage)); }},
      {"MessageSend", [&] { return statusOf(account.MessageSend(k, hello)); }},
      {"NotificationSend", [&] { return statusOf(account.NotificationSend(k, summaryOfHello)); }},
      {"ObjectUpload", [&] { return statusOf(account.ObjectUpload(object, true)); }},
      {"ObjectStore", [&] { return statusOf(account.ObjectStore(object)); }},
      {"ObjectRetrieve", [&] { return statusOf(account.ObjectRetrieve(thirtyTwo)); }},
      {"ValueKeys", [&] { return statusOf(account.ValueKeys(types)); }},
      {"ValueLookup", [&] { return statusOf(account.ValueLookup("key")); }},
      {"ValueStore", [&] { return statusOf(account.ValueStore("key", thirtyTwo)); }},
      {"ValueStoreWithExpiry",
       [&] { return statusOf(account.ValueStoreWithExpiry("key", thirtyTwo, networkNow() + 1h)); }},
      {"ValueRemove", [&] { return statusOf(account.ValueRemove("key")); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // One status for all rows: a closed account answers like one that was never configured,
    // whether the operation is local or needs the network.
    EXPECT_EQ(c.call(), STATUS_ACCOUNT_NOT_CONFIGURED);
  }
  // An object that holds its data needs no account to be downloaded.
  EXPECT_TRUE(account.ObjectDownload(object));
  // The message is checked once, on one example, since the loop compares only the numbers.
  auto closed = account.ValueLookup("key");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "Account has not been configured");
}

}  // namespace
}  // namespace vumo::binding::account
