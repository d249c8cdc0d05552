// Object upload and download and document scan of configured accounts against the devnet's
// object store and rpc service on 127.0.0.1.

#include "account/object_operations.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/object_encryption.hpp"
#include "crypto/primitives.hpp"
#include "devnet_fixture.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::core::account::testing {
namespace {

using crypto::aead::Object;
using transport::rpc::ScannedDocument;

Object object_of(const std::string& text, const std::string& mime = "text/plain") {
  Object object;
  object.mime_type = mime;
  object.data = Bytes(text.begin(), text.end());
  const auto digest = crypto::sha3_256(*object.data);
  object.hash.assign(digest.begin(), digest.end());
  return object;
}

// What a receiving side holds before it downloads: the reference of id, key and mime only.
Object reference_of(const Object& object) {
  Object reference;
  reference.mime_type = object.mime_type;
  reference.id = object.id;
  reference.key = object.key;
  return reference;
}

template <class T>
Result<T> wait_for(ResultReceiver<T>& receiver) {
  return receiver.wait_until(std::chrono::steady_clock::now() + vumo::test::scaled(20s));
}

Result<void> upload(const AccountParts& parts, Object& object, bool persist_locally) {
  auto [completion, receiver] = deliver_result<void>();
  Account::object_upload(parts, object, persist_locally, std::move(completion));
  return wait_for(receiver);
}

Result<DownloadedObject> download(const AccountParts& parts, const Object& object,
                                  std::optional<std::size_t> max_size = std::nullopt) {
  auto [completion, receiver] = deliver_result<DownloadedObject>();
  Account::object_download(parts, object, std::move(completion), max_size);
  return wait_for(receiver);
}

// `on_runtime`, when given, learns whether the completion ran on the account's runtime.
Result<ScannedDocument> scan(const AccountParts& parts, const Object& object, Account* on_runtime = nullptr,
                             bool* ran_there = nullptr) {
  auto [completion, receiver] = deliver_result<ScannedDocument>();
  // By value: a completion that comes after the wait gave up must not reach this frame.
  Completion<ScannedDocument> observed = [on_runtime, ran_there, completion](Result<ScannedDocument> result) {
    if (on_runtime) *ran_there = on_runtime->runtime().get_executor().running_in_this_thread();
    completion(std::move(result));
  };
  Account::document_scan(parts, object, std::move(observed));
  return wait_for(receiver);
}

class AccountObjects : public DevnetFixture {
 protected:
  void SetUp() override {
    DevnetFixture::SetUp();
    // The scanner reads what this fixture's object store keeps.
    rpc_.reset();
    vumo::devnet::RpcServer::Settings settings;
    settings.object_source = [objects = objects_.get()](std::span<const std::uint8_t> id) { return objects->object(id); };
    auto rpc = vumo::devnet::RpcServer::start(settings);
    ASSERT_TRUE(rpc.has_value()) << rpc.error();
    rpc_ = std::move(*rpc);
  }

  std::int64_t rows(Account& account, const std::string& table) {
    return count(*account.storage()->load(), "SELECT COUNT(*) FROM " + table + ";");
  }
};

TEST_F(AccountObjects, LocalCopyAnswersDownloadsWithoutARequest) {
  Seen seen;
  Account account;
  configure_connected(account, "a.db", seen);
  const auto parts = account.parts();

  Object object = object_of("profile picture", "image/png");
  ASSERT_TRUE(upload(parts, object, true));
  ASSERT_TRUE(object.id && object.key);
  EXPECT_EQ(object.id->size(), 32u);
  EXPECT_EQ(object.key->size(), crypto::aead::kObjectKeySize);
  // The store holds the ciphertext under its id; it opens with the object's key.
  auto stored = objects_->object(*object.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*crypto::aead::decrypt_object(*stored, *object.key), *object.data);
  EXPECT_EQ(rows(account, "objects"), 1);
  EXPECT_EQ(rows(account, "object_keys"), 1);

  const std::size_t requests = objects_->requests();
  Object by_hash = reference_of(object);
  by_hash.hash = object.hash;
  // By the plaintext hash, and by the id alone through the key row.
  for (const Object& asked : {by_hash, reference_of(object)}) {
    auto local = download(parts, asked);
    ASSERT_TRUE(local) << local.error();
    EXPECT_FALSE(local->downloaded);
    EXPECT_EQ(local->data, *object.data);
    EXPECT_EQ(local->mime, "image/png");
  }
  EXPECT_EQ(objects_->requests(), requests);

  // The same plaintext again: one plaintext row, a second key row under a new id, and both
  // ids lead to it.
  Object again = object_of("profile picture", "image/png");
  ASSERT_TRUE(upload(parts, again, true));
  EXPECT_NE(*again.id, *object.id);
  EXPECT_EQ(rows(account, "objects"), 1);
  EXPECT_EQ(rows(account, "object_keys"), 2);
  auto second = download(parts, reference_of(again));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->downloaded);
  EXPECT_EQ(second->data, *object.data);
  EXPECT_EQ(objects_->requests(), requests + 1);  // the second upload only
}

TEST_F(AccountObjects, RemoteFetchIsAcceptedOnlyWhenItHashesToTheId) {
  Seen sender_seen;
  Seen receiver_seen;
  Account sender;
  Account receiver;
  configure_connected(sender, "sender.db", sender_seen);
  configure_connected(receiver, "receiver.db", receiver_seen);

  Object object = object_of("attachment bytes");
  ASSERT_TRUE(upload(sender.parts(), object, false));
  EXPECT_EQ(rows(sender, "objects"), 0);
  EXPECT_EQ(rows(sender, "object_keys"), 0);

  // The hash is set but no plaintext row exists: the download goes to the store.
  for (auto& [account, asked] : {std::pair{&receiver, reference_of(object)}, std::pair{&sender, object}}) {
    const std::size_t requests = objects_->requests();
    auto fetched = download(account->parts(), asked);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_TRUE(fetched->downloaded);
    EXPECT_EQ(fetched->mime, "text/plain");
    EXPECT_EQ(*crypto::aead::decrypt_object(fetched->data, *object.key), *object.data);
    EXPECT_EQ(objects_->requests(), requests + 1);
  }

  // The store now answers with other bytes under the same id.
  auto stored = objects_->object(*object.id);
  ASSERT_TRUE(stored);
  (*stored)[0] ^= 0x01;
  objects_->replace(*object.id, *stored);
  const std::size_t warnings = log_recorder().count_containing("object download: content does not match object id");
  auto tampered = download(receiver.parts(), reference_of(object));
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind(), SdkErrorKind::ObjectDataInvalid);
  EXPECT_GT(log_recorder().count_containing("object download: content does not match object id"), warnings);

  Object unknown = reference_of(object);
  unknown.id = Bytes(32, 0x42);
  auto missing = download(receiver.parts(), unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SdkErrorKind::HTTPResponseNotFound);
}

TEST_F(AccountObjects, EmptyPlaintextTravelsAsTheTagAlone) {
  Seen seen;
  Account account;
  configure_connected(account, "a.db", seen);
  Object empty = object_of("");
  ASSERT_TRUE(upload(account.parts(), empty, false));
  auto stored = objects_->object(*empty.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 16u);
  auto fetched = download(account.parts(), reference_of(empty));
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(crypto::aead::decrypt_object(fetched->data, *empty.key)->empty());
}

TEST_F(AccountObjects, RefusesWhatCannotBeMovedAndUnconfiguredAccounts) {
  Account unconfigured;
  Object with_data = object_of("content");
  auto no_store = upload(unconfigured.parts(), with_data, false);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().kind(), SdkErrorKind::AccountNotConfigured);
  // The encryption happened at the entry all the same.
  EXPECT_TRUE(with_data.id && with_data.key);
  auto no_store_download = download(unconfigured.parts(), reference_of(with_data));
  ASSERT_FALSE(no_store_download);
  EXPECT_EQ(no_store_download.error().kind(), SdkErrorKind::AccountNotConfigured);
  auto no_rpc = scan(unconfigured.parts(), with_data);
  ASSERT_FALSE(no_rpc);
  EXPECT_EQ(no_rpc.error().kind(), SdkErrorKind::AccountNotConfigured);

  Object without_data;
  without_data.mime_type = "text/plain";
  auto no_data = upload(unconfigured.parts(), without_data, true);
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().kind(), SdkErrorKind::ObjectDataInvalid);
  Object without_hash = object_of("content");
  without_hash.hash.clear();
  auto no_hash = upload(unconfigured.parts(), without_hash, true);
  ASSERT_FALSE(no_hash);
  EXPECT_EQ(no_hash.error().kind(), SdkErrorKind::ObjectDataInvalid);
  auto no_id = download(unconfigured.parts(), object_of("content"));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().kind(), SdkErrorKind::ObjectIdMissing);
}

TEST_F(AccountObjects, DownloadBodyIsCappedBySetting) {
  auto authenticator = std::make_shared<token::Authenticator>();
  authenticator->set_keypair(keypair::SigningKeyPair::generate());
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(objects_->port()) + "/";
  Object object = object_of(std::string(100, 'x'));
  auto ciphertext = crypto::aead::encrypt_object(object);
  ASSERT_TRUE(ciphertext);
  for (const auto& [cap, fits] : {std::pair<std::size_t, bool>{ciphertext->size() - 1, false},
                                  std::pair<std::size_t, bool>{ciphertext->size(), true}}) {
    transport::object::Options options;
    options.max_download_size = cap;
    auto store = transport::object::ObjectStore::create(endpoint, authenticator, options);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->upload(*ciphertext));
    auto fetched = store->download(*object.id);
    if (fits) {
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(*fetched, *ciphertext);
    } else {
      ASSERT_FALSE(fetched) << cap;
      EXPECT_EQ(fetched.error().kind(), SdkErrorKind::HTTPResponsePayloadTooLarge);
    }
  }
}

// The bound a caller gives is on the plaintext, the tag the ciphertext carries beside it
// included in what is fetched; a local copy is held to it as well. A bound too large for the
// tag to fit beside it (SIZE_MAX for "no bound") is no bound, not a tiny one.
TEST_F(AccountObjects, ADownloadBoundedByItsCallerRefusesALargerObject) {
  Seen seen;
  Account account;
  configure_connected(account, "bounded.db", seen);
  Object uploaded = object_of(std::string(100, 'x'));
  ASSERT_TRUE(upload(account.parts(), uploaded, false));
  Object kept = object_of(std::string(100, 'y'));
  ASSERT_TRUE(upload(account.parts(), kept, true));
  constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
  for (const Object* object : {&uploaded, &kept}) {
    const auto over = download(account.parts(), reference_of(*object), 99);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), SdkErrorKind::HTTPResponsePayloadTooLarge);
    for (const std::size_t bound : {std::size_t{100}, largest - crypto::aead::kObjectTagSize,
                                    largest - crypto::aead::kObjectTagSize + 1, largest}) {
      const auto within = download(account.parts(), reference_of(*object), bound);
      ASSERT_TRUE(within) << bound << ": " << within.error();
      EXPECT_EQ(within->data.size(), object == &kept ? 100u : 100u + crypto::aead::kObjectTagSize) << bound;
    }
  }
}

TEST_F(AccountObjects, ScansTheDocumentOfAnUploadedObject) {
  Seen seen;
  // Written by the scan's completion on the account's runtime: declared before the account,
  // whose end runs whatever is still queued.
  bool on_runtime = false;
  Account account;
  configure_connected(account, "a.db", seen);
  const auto parts = account.parts();

  Object passport = object_of("document_type=passport\nsurname=Lovelace\r\n\ngiven_names=Ada\nexpired\n");
  ASSERT_TRUE(upload(parts, passport, false));
  auto scanned = scan(parts, passport, &account, &on_runtime);
  ASSERT_TRUE(scanned) << scanned.error();
  // Not on the rpc client's own thread.
  EXPECT_TRUE(on_runtime);
  EXPECT_EQ(scanned->document_type, "passport");
  const std::vector<std::pair<std::string, std::string>> fields{
      {"surname", "Lovelace"}, {"given_names", "Ada"}, {"expired", ""}};
  EXPECT_EQ(scanned->fields, fields);

  // No type line and no fields: an empty type and an empty list.
  Object blank = object_of("\n");
  ASSERT_TRUE(upload(parts, blank, false));
  auto nothing = scan(parts, blank);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(nothing->document_type, "");
  EXPECT_TRUE(nothing->fields.empty());

  struct Case {
    const char* name;
    Object object;
    SdkErrorKind error;
  };
  Object never_uploaded = object_of("document_type=id");
  Object unknown = passport;
  unknown.id = Bytes(32, 0x42);
  Object wrong_key = passport;
  (*wrong_key.key)[20] ^= 0x01;
  const Case cases[] = {
      {"never encrypted: empty reference", never_uploaded, SdkErrorKind::RpcBadRequest},
      {"unknown object", unknown, SdkErrorKind::RpcNotFound},
      {"key does not open it", wrong_key, SdkErrorKind::RpcBadRequest},
  };
  for (const auto& item : cases) {
    auto refused = scan(parts, item.object);
    ASSERT_FALSE(refused) << item.name;
    EXPECT_EQ(refused.error().kind(), item.error) << item.name;
  }
}

// The scan's answer comes on the rpc client's own thread. Until it has been handed over, the
// runtime its task runs on cannot run out of work, as for every rpc call: an account going
// away waits for it rather than leave it to land on a runtime already freed. The runtime here
// is one the test runs itself, which returns once nothing is left to come.
TEST_F(AccountObjects, AScanKeepsItsRuntimeUntilItsAnswerIsHandedOver) {
  Seen seen;
  Account account;
  configure_connected(account, "kept.db", seen);
  Object passport = object_of("document_type=passport\nsurname=Lovelace\n");
  ASSERT_TRUE(upload(account.parts(), passport, false));

  boost::asio::io_context runtime;
  AccountParts parts = account.parts();
  parts.runtime = runtime.get_executor();
  int answers = 0;
  std::optional<Result<ScannedDocument>> answer;
  bool on_runtime = false;
  Account::document_scan(parts, passport, [&](Result<ScannedDocument> result) {
    ++answers;
    on_runtime = runtime.get_executor().running_in_this_thread();
    answer = std::move(result);
  });
  runtime.run();
  ASSERT_EQ(answers, 1) << "the runtime ran out of work before the answer was handed over";
  EXPECT_TRUE(on_runtime);
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ((*answer)->document_type, "passport");
}

// What a download found, applied to the object that asked: a local plaintext as it is,
// fetched ciphertext only through the object's own key.
TEST(ApplyDownload, FillsTheObjectOnlyWithWhatItsKeyOpens) {
  Object uploaded = object_of("the content");
  auto ciphertext = crypto::aead::encrypt_object(uploaded);
  ASSERT_TRUE(ciphertext.has_value());
  Object other = object_of("other");
  ASSERT_TRUE(crypto::aead::encrypt_object(other).has_value());
  const Bytes plaintext = *uploaded.data;

  Object local = reference_of(uploaded);
  ASSERT_TRUE(apply_download(local, DownloadedObject{"ignored", false, plaintext}).has_value());
  EXPECT_EQ(local.data, plaintext);
  EXPECT_TRUE(local.hash.empty());
  EXPECT_EQ(local.mime_type, "text/plain");

  Object fetched = reference_of(uploaded);
  ASSERT_TRUE(apply_download(fetched, DownloadedObject{"ignored", true, *ciphertext}).has_value());
  EXPECT_EQ(fetched.data, plaintext);
  EXPECT_EQ(fetched.hash, uploaded.hash);

  Object holding = reference_of(uploaded);
  holding.data = Bytes{1};
  ASSERT_TRUE(apply_download(holding, DownloadedObject{"", true, *ciphertext}).has_value());
  EXPECT_EQ(holding.data, Bytes{1});

  Object keyless = reference_of(uploaded);
  keyless.key.reset();
  Object wrong_key = reference_of(uploaded);
  wrong_key.key = other.key;
  const std::vector<std::tuple<const char*, Object*, Bytes, SdkErrorKind>> failing = {
      {"no key", &keyless, *ciphertext, SdkErrorKind::ObjectKeyMissing},
      {"another object's key", &wrong_key, *ciphertext, SdkErrorKind::CryptoAEADDecryptFailed},
      {"empty ciphertext", &wrong_key, Bytes{}, SdkErrorKind::CryptoAEADDecryptFailed},
  };
  for (const auto& [name, object, bytes, error] : failing) {
    auto applied = apply_download(*object, DownloadedObject{"", true, bytes});
    ASSERT_FALSE(applied.has_value()) << name;
    EXPECT_EQ(applied.error().kind(), error) << name;
    EXPECT_FALSE(object->data.has_value()) << name;
  }
}

}  // namespace
}  // namespace vumo::core::account::testing
