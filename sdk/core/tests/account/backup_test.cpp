// Backup key create on a configured account and restore without any account, both against
// the devnet's rpc service and object store on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "account/backup.hpp"
#include "credential/test_support.hpp"
#include "crypto/primitives.hpp"
#include "devnet_fixture.hpp"
#include "transport/rpc/api.pb.h"

namespace {

using namespace vumo::core;
using namespace std::chrono_literals;
using account::Account;
using account::BackupRestoreResult;
using account::deliver_result;
using account::testing::Seen;
using Bytes = std::vector<std::uint8_t>;
using credential::Address;
using crypto::aead::Object;

// Only the type and the data are set; id and key stay unset, which lets a test check later that a
// restore left the caller's object alone. An empty text would still give an object that has data,
// unlike a default-made Object.
Object object_with(std::string text) {
  Object object;
  object.mime_type = "image/jpeg";
  object.data = Bytes(text.begin(), text.end());
  return object;
}

class BackupTest : public account::testing::DevnetFixture {
 protected:
  // The base SetUp has to run first, because both endpoint helpers read the ports of servers it
  // holds. A failed ASSERT here leaves SetUp early, and gtest then skips the test body, so tests
  // can use both clients without checking them.
  void SetUp() override {
    DevnetFixture::SetUp();
    auto configured = configure(account_, "a.db", seen_.callbacks());
    ASSERT_TRUE(configured.has_value()) << configured.error();
    transport::rpc::Options options;
    options.connect_wait = 5s;
    // The restore client gets an authenticator of its own with no key pair set, so nothing of
    // account_ reaches the restore path through this connection.
    auto rpc = transport::rpc::Rpc::connect(rpc_endpoint(), std::make_shared<token::Authenticator>(), options);
    ASSERT_TRUE(rpc.has_value()) << rpc.error();
    restore_rpc_ = std::move(*rpc);
    // The devnet's object store takes no anonymous uploads: the restoring device signs its
    // uploads with a key of its own.
    auto device = std::make_shared<token::Authenticator>();
    device->set_keypair(keypair::SigningKeyPair::generate());
    auto objects = transport::object::ObjectStore::create(object_endpoint(), device);
    ASSERT_TRUE(objects.has_value()) << objects.error();
    objects_client_ = std::make_shared<const transport::object::ObjectStore>(std::move(*objects));
  }

  std::string rpc_endpoint() const { return "http://127.0.0.1:" + std::to_string(rpc_->port()) + "/"; }
  std::string object_endpoint() const { return "http://127.0.0.1:" + std::to_string(objects_->port()) + "/"; }

  // A presentation of a holder in the key form, signed by the holder, presenting one
  // credential an issuer gave the holder.
  credential::VerifiablePresentation presentation_of(const keypair::SigningKeyPair& holder) {
    // One address serves three purposes: it names the holder, goes into the credential, and is
    // paired with the key that signs. A presentation whose holder and signer differ cannot come
    // out of this helper.
    const Address address = Address::key(holder.public_key);
    credential::Presentation presentation;
    presentation.context = {std::string(credential::CREDENTIALS_CONTEXT_V2)};
    presentation.type = {"VerifiablePresentation"};
    presentation.holder = address.fmt();
    presentation.verifiable_credential.push_back(credential::testing::issue(
        credential::testing::make_credential(credential::testing::ixom_of(issuer_), address, "EmailCredential"),
        issuer_, 1750000000));
    // The signing time is 500 seconds after the credential's 1750000000, so the presentation is
    // never older than what it presents.
    return *presentation.sign({{address, holder}}, 1750000500);
  }

  // The completion goes to the account and the receiver blocks until it is called, which turns the
  // callback interface into a plain Result the tests can check in sequence.
  Result<void> create(const credential::VerifiablePresentation& presentation, Bytes key) {
    auto [completion, receiver] = deliver_result<void>();
    Account::backup_key_create(account_.parts(), presentation, std::move(key), std::move(completion));
    return receiver.wait();
  }

  // Takes no Account: the work gets the pool's executor, the two clients from SetUp and the
  // caller's objects. The test thread waits here, so whatever the integrity provider recorded for
  // a successful restore is in place on return.
  Result<BackupRestoreResult> restore(const credential::VerifiablePresentation& presentation, const Object& first,
                                      const Object& second, transport::rpc::IntegrityProvider integrity) {
    auto [completion, receiver] = deliver_result<BackupRestoreResult>();
    account::backup_key_restore_spawn(runtime_.get_executor(), restore_rpc_, objects_client_, presentation, first,
                                      second, std::move(integrity), std::move(completion));
    return receiver.wait();
  }

  // Attests with Play Integrity and remembers every hash it was asked about.
  transport::rpc::IntegrityProvider recording_integrity() {
    // The lambda keeps a bare pointer to the fixture and must not be called after it is gone. It
    // can be called from a thread other than the test's, hence the lock around the shared list.
    return [this](const std::array<std::uint8_t, 32>& hash) -> Result<transport::rpc::Attestation> {
      std::lock_guard lock(mutex_);
      attested_.emplace_back(hash.begin(), hash.end());
      return transport::rpc::Attestation{transport::rpc::AttestationKind::PlayIntegrity, Bytes(33, 7), Bytes{1, 2, 3}};
    };
  }

  Bytes download(const Bytes& id) {
    auto bytes = objects_client_->download(id);
    // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that returns a
    // value. After a failure the caller gets empty bytes instead of reading a missing result.
    EXPECT_TRUE(bytes.has_value()) << bytes.error();
    return bytes.value_or(Bytes{});
  }

  keypair::SigningKeyPair issuer_ = keypair::SigningKeyPair::generate();
  Seen seen_;
  Account account_;
  boost::asio::thread_pool runtime_{1};
  std::shared_ptr<transport::rpc::Rpc> restore_rpc_;
  std::shared_ptr<const transport::object::ObjectStore> objects_client_;
  std::mutex mutex_;
  // One entry for each call of the recording provider, in call order, so its size also tells how
  // many attestations were asked for.
  std::vector<Bytes> attested_;
};

TEST_F(BackupTest, CreateThenRestoreHandsBackKeyAndCredentials) {
  const auto holder = keypair::SigningKeyPair::generate();
  const auto presentation = presentation_of(holder);
  ASSERT_TRUE(create(presentation, Bytes{9, 8, 7}).has_value());

  const Object first = object_with("front of the document");
  const Object second = object_with("back of the document");
  auto restored = restore(presentation, first, second, recording_integrity());
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(restored->encryption_key, (Bytes{9, 8, 7}));
  EXPECT_EQ(restored->credentials, presentation.verifiable_credential);
  // The caller's objects stay as they were; only the copies were encrypted.
  EXPECT_FALSE(first.id.has_value());
  EXPECT_FALSE(second.key.has_value());

  // The attestation covers exactly the request the service received, which names the second
  // object first; both objects were uploaded and open with the keys the request carries.
  const auto calls = rpc_->backup_restores();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(attested_.size(), 1u);
  // The hash is computed again from the bytes the service received. Had the request been changed
  // or serialized afresh with a different result after the attestation, the two hashes would
  // differ.
  const auto hash = crypto::sha3_256(calls[0].content);
  EXPECT_EQ(attested_[0], Bytes(hash.begin(), hash.end()));
  EXPECT_TRUE(calls[0].play_integrity);
  EXPECT_EQ(calls[0].attestation_token, (Bytes{1, 2, 3}));
  ::rpc::BackupRestoreRequest request;
  // The fields below mean something only if the recorded bytes parse, so a failure ends the test
  // here.
  ASSERT_TRUE(request.ParseFromArray(calls[0].content.data(), static_cast<int>(calls[0].content.size())));
  EXPECT_EQ(request.header().id().size(), 20u);
  EXPECT_EQ(request.presentation(), *presentation.to_json());
  // Pairs each reference with the object it must lead to. The two texts differ, so swapped
  // references would show up when the decrypted bytes are compared.
  const std::pair<const ::rpc::ObjectReference*, const Object*> sent[] = {{&request.first(), &first},
                                                                           {&request.second(), &second}};
  for (const auto& [reference, original] : sent) {
    const Bytes id(reference->id().begin(), reference->id().end());
    const Bytes key(reference->key().begin(), reference->key().end());
    ASSERT_EQ(key.size(), crypto::aead::kObjectKeySize);
    const Bytes ciphertext = download(id);
    // Uploaded objects are named by their content: the id is the SHA3-256 of the ciphertext, not
    // of the plain data, so it can be checked without the key.
    const auto id_hash = crypto::sha3_256(ciphertext);
    EXPECT_EQ(id, Bytes(id_hash.begin(), id_hash.end()));
    auto plain = crypto::aead::decrypt_object(ciphertext, key);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(*plain, *original->data);
  }

  // A second create for the same holder, with no key, replaces the kept one.
  ASSERT_TRUE(create(presentation, {}).has_value());
  // The same presentation and objects are used again, so the only thing that changed since the
  // first restore is the create with an empty key. Getting {9, 8, 7} back here would mean the old
  // entry had survived.
  auto again = restore(presentation, first, second, recording_integrity());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->encryption_key.empty());
}

TEST_F(BackupTest, CreateChecksTheHolderBeforeTheAccount) {
  const auto presentation = presentation_of(keypair::SigningKeyPair::generate());
  // The parser's own error is kept as the expected value, so the cases below follow it if its kind
  // ever changes.
  const auto not_a_did = credential::Address::parse("mailto:someone");
  ASSERT_FALSE(not_a_did.has_value());
  Account unconfigured;
  struct Case {
    const char* name;
    Account* account;
    std::string holder;
    SdkError expected;
  };
  // The last case fixes the order of the checks: both faults are present, and the holder's error
  // must win. With the account checked first it would answer AccountNotConfigured.
  const Case cases[] = {
      {"holder no DID", &account_, "mailto:someone", not_a_did.error()},
      {"no rpc client", &unconfigured, presentation.holder, SdkError(SdkErrorKind::AccountNotConfigured)},
      {"both", &unconfigured, "mailto:someone", not_a_did.error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = presentation;
    // The holder is replaced after signing and the proof is not renewed. The expected error is
    // still the address parser's, so the holder is parsed before a signature could matter.
    changed.holder = c.holder;
    auto [completion, receiver] = deliver_result<void>();
    Account::backup_key_create(c.account->parts(), changed, Bytes{1}, std::move(completion));
    auto result = receiver.wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST_F(BackupTest, RestoreFailuresStopBeforeTheRequest) {
  const auto holder = keypair::SigningKeyPair::generate();
  const auto presentation = presentation_of(holder);
  // A backup exists for this holder, so the failures that follow cannot be put down to a missing
  // one.
  ASSERT_TRUE(create(presentation, Bytes{5}).has_value());
  const Object good = object_with("page");
  Object empty;

  // An object without data: nothing is uploaded, nothing asked.
  auto no_data = restore(presentation, good, empty, recording_integrity());
  // The empty object was passed second, behind a good one, so checking only the first object would
  // not be enough to pass.
  ASSERT_FALSE(no_data.has_value());
  EXPECT_EQ(no_data.error(), SdkError(SdkErrorKind::ObjectDataInvalid));

  // No integrity provider: refused before anything is sent.
  auto no_provider = restore(presentation, good, good, {});
  ASSERT_FALSE(no_provider.has_value());
  EXPECT_EQ(no_provider.error(), SdkError(SdkErrorKind::RpcUnknown));

  // A provider that gives no attestation ends the restore before its request.
  auto refused = restore(presentation, good, good, [](const std::array<std::uint8_t, 32>&) {
    // The provider's error kind must reach the caller unchanged, as the comparison below shows.
    return Result<transport::rpc::Attestation>(fail(SdkErrorKind::HTTPRequestConnectionTimeout));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SdkError(SdkErrorKind::HTTPRequestConnectionTimeout));
  // Covers all three restores above, and has to stay ahead of the next one, which does reach the
  // service.
  EXPECT_TRUE(rpc_->backup_restores().empty());
  // Only the restore without data was given the recording provider so far, so this shows that it
  // failed before any attestation was asked for.
  EXPECT_TRUE(attested_.empty());

  // The service's refusal comes back as its status error: no backup for this holder.
  auto unknown = restore(presentation_of(keypair::SigningKeyPair::generate()), good, good, recording_integrity());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), SdkError(SdkErrorKind::RpcNotFound));
  // The single request is the one just refused; the three earlier restores added none.
  EXPECT_EQ(rpc_->backup_restores().size(), 1u);
}

}  // namespace
