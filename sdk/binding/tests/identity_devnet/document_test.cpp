// Documents resolved from a devnet process after operations built with the binding were
// executed: which keys held which roles when, and the next operation started from a document.
// The account is driven through vumo.h; its binding methods live elsewhere.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devnet_accounts.hpp"
#include "exchange/public_key.hpp"
#include "identity/document.hpp"
#include "identity/operation.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding::identity {
namespace {

using namespace std::chrono_literals;

// Frees the account when its owner goes, and reports a failed destroy as a test failure.
// unique_ptr does not call this for a null pointer.
struct AccountRelease {
  void operator()(vumo_account* account) const { EXPECT_EQ(vumo_account_destroy(account), STATUS_OK); }
};
using OwnedAccount = std::unique_ptr<vumo_account, AccountRelease>;

// Turns a key listing into a set, so comparisons ignore order. Duplicates collapse too and would
// go unnoticed.
std::set<std::string> texts(const std::vector<signing::PublicKey>& keys) {
  std::set<std::string> out;
  for (const auto& key : keys) out.insert(key.String());
  return out;
}

// One connected account plays the administrator throughout: its keychain holds the signing keys,
// and it both executes operations and resolves documents. Each test starts with a new account from
// SetUp.
class IdentityDocumentDevnet : public vumo::interface::testing::DevnetAccounts {
 protected:
  void SetUp() override {
    DevnetAccounts::SetUp();
    // A fatal assertion in the base class returns from the base SetUp alone, so without this check
    // the set-up would carry on with a devnet that is not ready.
    if (HasFatalFailure()) return;
    owner_.reset(connected("owner", seen_));
  }

  // Makes a key from 32 equal seed bytes and puts it into the account's keychain. The same seed
  // byte gives the same key, so each key in a test needs its own.
  signing::PublicKey imported(std::uint8_t seedByte) {
    const Bytes seed(32, seedByte);
    vumo_signing_public_key* key = nullptr;
    EXPECT_EQ(vumo_account_keychain_signing_import(owner_.get(), seed.data(), &key), STATUS_OK);
    return signing::newSigningPublicKey(key);
  }

  exchange::PublicKey exchangeCreated() {
    vumo_exchange_public_key* key = nullptr;
    EXPECT_EQ(vumo_account_keychain_exchange_create(owner_.get(), &key), STATUS_OK);
    return exchange::newExchangePublicKey(key);
  }

  // An operation that could not be built yields a status other than STATUS_OK, so the caller's
  // comparison fails instead of the missing value being read.
  vumo_status execute(const Result<Operation>& operation) {
    EXPECT_TRUE(operation.has_value());
    if (!operation) return STATUS_UNKNOWN;
    return vumo_account_identity_execute(owner_.get(), operationPtr(*operation));
  }

  // Resolves the document as the network has it now. An earlier result does not follow later
  // operations, so the test resolves again after each one.
  std::optional<Document> resolved(const signing::PublicKey& address) {
    vumo_identity_document* document = nullptr;
    const vumo_status status = vumo_account_identity_resolve(owner_.get(), signing::signingPublicKeyPtr(address), &document);
    EXPECT_EQ(status, STATUS_OK);
    if (status != STATUS_OK) return std::nullopt;
    return newIdentityDocument(document);
  }

  // Declared before the account on purpose: members are destroyed in reverse order, so the account
  // goes first and what was handed to connected() outlives it.
  vumo::interface::testing::Seen seen_;
  OwnedAccount owner_;
};

TEST_F(IdentityDocumentDevnet, RolesOverTimeKeyListingsDescriptionsAndTheNextOperation) {
  const signing::PublicKey root = imported(1);
  const signing::PublicKey admin = imported(2);
  const signing::PublicKey device = imported(3);
  const signing::PublicKey referenced = imported(5);
  const exchange::PublicKey messaging = exchangeCreated();
  // The controller comes from text and is in no keychain here, so the account cannot sign for it;
  // the referenced grant has to pass without its signature.
  const signing::PublicKey controller = signing::FromAddress(std::string("00") + std::string(64, '7')).value();
  // In the keychain but never granted anything, which makes it the counterexample for every query.
  const signing::PublicKey stranger = imported(6);

  // Floored to a whole second, so that comparing with it exactly makes sense, and far enough back
  // that the times used below, up to 400 seconds later, are still in the past.
  const Time granted = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1000s;
  const Time revokedAt = granted + 200s;

  // The first operation: the document key, an administrator, a device with the set 69 and an
  // exchange key. Its timestamp carries a fraction that must not reach the network.
  Result<Operation> genesis = NewOperation()
                                  .Identifier(root)
                                  .Sequence(0)
                                  .Timestamp(granted + 300ms)
                                  .GrantEmbedded(&root, RoleInvocation | RoleVerification)
                                  .GrantEmbedded(&admin, RoleInvocation | RoleVerification)
                                  .GrantEmbedded(&device, RoleVerification | RoleAuthentication | RoleMessaging)
                                  .GrantEmbedded(&messaging, RoleMessaging)
                                  .SignWith(admin)
                                  .SignWith(device)
                                  .Finish();
  ASSERT_EQ(execute(genesis), STATUS_OK);
  // Executing has added the signatures. The root key signed as well, although SignWith named just
  // the other two.
  for (const signing::PublicKey* signer : {&root, &admin, &device}) EXPECT_TRUE(genesis->SignedBy(*signer));
  EXPECT_FALSE(genesis->SignedBy(stranger));

  // Each later operation starts from the document as it stands.
  std::optional<Document> first = resolved(root);
  ASSERT_TRUE(first);
  // The administrator signs the revocation, not the device concerned. Create supplies sequence and
  // link, and Timestamp replaces the time.
  Result<Operation> revocation = first->Create().Timestamp(revokedAt).Revoke(&device, revokedAt).SignWith(admin).Finish();
  ASSERT_TRUE(revocation);
  EXPECT_EQ(revocation->Sequence(), 1u);
  ASSERT_EQ(execute(revocation), STATUS_OK);

  std::optional<Document> second = resolved(root);
  ASSERT_TRUE(second);
  // Signed by the administrator and by the referenced key itself.
  Result<Operation> grants = second->Create()
                                 .Timestamp(granted + 300s)
                                 .GrantReferenced(MethodKey, controller, referenced, RoleAssertion)
                                 .SignWith(admin)
                                 .SignWith(referenced)
                                 .Finish();
  ASSERT_TRUE(grants);
  ASSERT_EQ(execute(grants), STATUS_OK);

  std::optional<Document> document = resolved(root);
  ASSERT_TRUE(document);

  // Granted at `granted`, revoked from `revokedAt`.
  struct Case {
    Time at;
    bool holds;
  };
  // Probes both edges of the half-open span: offsets of -1, 0, 199 and 200 seconds from the grant.
  // The start belongs to it, the moment of revocation does not.
  for (const Case& c : {Case{granted - 1s, false}, Case{granted, true}, Case{revokedAt - 1s, true},
                        Case{revokedAt, false}}) {
    SCOPED_TRACE((c.at - granted).count());
    EXPECT_EQ(document->HasRolesAt(&device, RoleMessaging, c.at), c.holds);
    EXPECT_EQ(document->ValidAt(&device, c.at), c.holds);
    // The exchange key is never revoked, so it holds from the grant on, also at 200 seconds, where
    // the device no longer does.
    EXPECT_EQ(document->HasRolesAt(&messaging, RoleMessaging, c.at), c.at >= granted);
    EXPECT_EQ(document->ValidAt(&messaging, c.at), c.at >= granted);
    EXPECT_FALSE(document->HasRolesAt(&stranger, 0, c.at));
    EXPECT_FALSE(document->ValidAt(&stranger, c.at));
    EXPECT_FALSE(document->HasRolesAt(nullptr, 0, c.at));
  }
  EXPECT_FALSE(document->HasRolesAt(&device, RoleInvocation, granted));
  // The fraction of a second given in is dropped: half a second before the grant is before it.
  EXPECT_FALSE(document->ValidAt(&device, granted - 500ms));
  // Floors to the grant itself and is therefore valid, while minus 500 ms floors to the second
  // before it.
  EXPECT_TRUE(document->ValidAt(&device, granted + 999ms));

  // The plain listing keeps the revoked device. It leaves out the exchange key, and the
  // controller, which is mentioned in a grant but granted nothing.
  EXPECT_EQ(texts(document->SigningKeys()),
            (std::set{root.String(), admin.String(), device.String(), referenced.String()}));
  EXPECT_EQ(texts(document->SigningKeysWithRoles(RoleInvocation)), (std::set{root.String(), admin.String()}));
  EXPECT_TRUE(document->SigningKeysWithRoles(RoleMessaging).empty()) << "the device's latest change is its revocation";
  // Asked for a moment before the revocation, the device is found again: the query with a time
  // looks at the state then, the one without at the latest change.
  EXPECT_EQ(texts(document->SigningKeysWithRolesAt(RoleMessaging, granted)), std::set{device.String()});
  EXPECT_TRUE(document->SigningKeysWithRolesAt(RoleInvocation, granted - 1s).empty());

  // The descriptions in effect after the referenced grant: the device is gone, the referenced key
  // keeps its method and controller; as many entries as the interface holds.
  const Time later = granted + 400s;
  const std::vector<std::unique_ptr<AddressDescription>> descriptions = document->DescriptionsAt(later);
  // Asks the C interface the same question for a count to compare with. This collection belongs to
  // the test, so it is destroyed once its length has been read.
  vumo_collection_identity_operation_description* raw =
      vumo_identity_document_descriptions_at(identityDocumentPtr(*document), internal::unixSeconds(later));
  EXPECT_EQ(descriptions.size(), vumo_collection_identity_operation_description_len(raw));
  vumo_collection_identity_operation_description_destroy(raw);
  // Borrows pointers from the descriptions above, which must outlive the map.
  std::map<std::string, const AddressDescription*> described;
  for (const auto& description : descriptions) {
    ASSERT_NE(description, nullptr);
    const auto address = description->Address();
    ASSERT_NE(address, nullptr);
    described[address->String()] = description.get();
  }
  // Root, administrator, exchange key and referenced key.
  EXPECT_EQ(described.size(), 4u);
  for (const std::string& present : {root.String(), admin.String(), messaging.String()}) {
    // Must come before the lookup, because operator[] would insert a null entry for an absent key.
    ASSERT_TRUE(described.contains(present)) << present;
    EXPECT_NE(dynamic_cast<const Embedded*>(described[present]), nullptr);
  }
  EXPECT_FALSE(described.contains(device.String()));
  ASSERT_TRUE(described.contains(referenced.String()));
  const auto* reference = dynamic_cast<const Reference*>(described[referenced.String()]);
  ASSERT_NE(reference, nullptr);
  EXPECT_EQ(reference->Method(), MethodKey);
  ASSERT_TRUE(reference->Controller().has_value());
  EXPECT_TRUE(reference->Controller()->Matches(controller));

  // The next operation of a document of three: sequence 3 and the link to the third, which
  // the network checks; the third operation's Hash in its place is refused.
  Result<Operation> misLinked = document->Create()
                                    .Previous(grants->Hash())
                                    .Modify(&admin, RoleInvocation | RoleVerification | RoleAssertion)
                                    .SignWith(admin)
                                    .Finish();
  // Create had already set the right link; the 32-byte hash given to Previous replaced it, and
  // that is the one fault in this operation.
  EXPECT_EQ(execute(misLinked), STATUS_HASHGRAPH_INVALID_PREVIOUS_HASH);
  // The refused operation left the document unchanged, so the same change built without the
  // override still gets sequence 3.
  Result<Operation> next = document->Create()
                               .Modify(&admin, RoleInvocation | RoleVerification | RoleAssertion)
                               .SignWith(admin)
                               .Finish();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Sequence(), 3u);
  ASSERT_EQ(execute(next), STATUS_OK);
  std::optional<Document> modified = resolved(root);
  ASSERT_TRUE(modified);
  // No Timestamp was given, so the change begins at a time set by Create; asking ten seconds ahead
  // leaves room for it.
  EXPECT_TRUE(modified->HasRolesAt(&admin, RoleAssertion, std::chrono::system_clock::now() + 10s));
}

}  // namespace
}  // namespace vumo::binding::identity
