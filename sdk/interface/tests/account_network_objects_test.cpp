// Objects, document scan and backup keys through vumo.h against a devnet process, and the
// answer of every export of this family on an account that was never configured.

#include <functional>

#include "account_network_support.hpp"
#include "credential/test_support.hpp"
#include "keypair/keypair.hpp"
#include "token/token.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::interface::testing {
namespace {

using core::keypair::SigningKeyPair;

using AccountNetworkObjects = NetworkAccounts;

// Returned as a vector so that it compares directly with an object's hash field. SHA3-256 gives 32
// bytes, and the input is the plaintext, never the ciphertext.
std::vector<std::uint8_t> hash_of(const std::string& text) {
  const auto hash = core::crypto::sha3_256(bytes_of_text(text));
  return {hash.begin(), hash.end()};
}

// Alice uploads and Bob downloads with nothing but a reference, so whatever Bob ends up with must
// have gone through the object store.
TEST_F(AccountNetworkObjects, UploadedObjectDownloadsElsewhereAndDecryptsOnlyWithItsKey) {
  vumo_account* alice = peer_account("alice", alice_);
  vumo_account* bob = peer_account("bob", bob_);
  auto object = object_with("the plaintext");
  // Upload works on the caller's object: it fills in the name and the key, which the recipient
  // will need, and leaves plaintext and hash as they were.
  ASSERT_EQ(vumo_account_object_upload(alice, object.get(), false), STATUS_OK);
  ASSERT_TRUE(object->object.id && object->object.key);
  EXPECT_EQ(object->object.id->size(), 32u);
  EXPECT_EQ(object->object.key->size(), 44u);
  EXPECT_EQ(object->object.hash, hash_of("the plaintext"));
  EXPECT_EQ(object->object.data, bytes_of_text("the plaintext"));
  // A copy and not a reference, because the next upload writes a new name into the same object.
  const auto first_id = *object->object.id;
  ASSERT_EQ(vumo_account_object_upload(alice, object.get(), false), STATUS_OK);
  // The same plaintext gets a different name on each upload, so a name cannot be used to recognise
  // equal content; the hash serves for that.
  EXPECT_NE(*object->object.id, first_id);

  // Bob knows only the name and the key: the ciphertext comes from the object store.
  auto reference = described(*object);
  ASSERT_EQ(vumo_account_object_download(bob, reference.get()), STATUS_OK);
  EXPECT_EQ(reference->object.data, bytes_of_text("the plaintext"));
  // The hash has to match the decrypted plaintext, which ties the download to the original content
  // and not merely to a successful decryption.
  EXPECT_EQ(reference->object.hash, hash_of("the plaintext"));
  EXPECT_EQ(reference->mime, "text/plain");

  auto other = object_with("another object");
  ASSERT_EQ(vumo_account_object_upload(alice, other.get(), false), STATUS_OK);
  auto wrong_key = described(*object);
  // The key is well formed, as it comes from a real upload, but belongs to other content. The
  // failure is thus one of authenticated decryption and not of a missing or malformed key.
  wrong_key->object.key = other->object.key;
  EXPECT_EQ(vumo_account_object_download(bob, wrong_key.get()), STATUS_CRYPTO_AEAD_DECRYPT_FAILED);
  // After a failed decryption the object must stay without data, so a caller cannot take partial
  // output for content.
  EXPECT_FALSE(wrong_key->object.data.has_value());

  // The twin works on a copy: the caller's object stays as it was.
  Completed<vumo_object> downloaded;
  vumo_completion_object_cb completion = Completed<vumo_object>::with_result;
  // Has a name and key but no data, so a write to the caller's object would be visible in the
  // check after the download.
  auto untouched = described(*object);
  vumo_account_object_download_async(bob, untouched.get(), &completion, &downloaded);
  ASSERT_TRUE(downloaded.wait_once());
  ASSERT_EQ(downloaded.status, STATUS_OK);
  EXPECT_NE(downloaded.thread, std::this_thread::get_id());
  EXPECT_EQ(downloaded.result->object.data, bytes_of_text("the plaintext"));
  EXPECT_FALSE(untouched->object.data.has_value());
  auto keyless = described(*object);
  // Only the key is removed. The name remains, so the missing key is what must be reported, with a
  // null result.
  keyless->object.key.reset();
  Completed<vumo_object> no_key;
  vumo_account_object_download_async(bob, keyless.get(), &completion, &no_key);
  ASSERT_TRUE(no_key.wait_once());
  EXPECT_EQ(no_key.status, STATUS_OBJECT_KEY_MISSING);
  EXPECT_EQ(no_key.result, nullptr);
  // Both were waited for, so a total of 2 means that neither completed twice.
  EXPECT_EQ(downloaded.calls + no_key.calls, 2);
}

// Covers both ways to a local copy: by name after an upload that keeps one, and by hash after a
// store.
TEST_F(AccountNetworkObjects, LocalCopiesAreFoundByHashAndByName) {
  vumo_account* alice = peer_account("alice", alice_);
  auto kept = object_with("kept locally", "image/png");
  // Passing `true` keeps a local copy under the uploaded name. The empty hash checked below shows
  // that the download was answered from that copy.
  ASSERT_EQ(vumo_account_object_upload(alice, kept.get(), true), STATUS_OK);
  auto by_name = described(*kept);
  ASSERT_EQ(vumo_account_object_download(alice, by_name.get()), STATUS_OK);
  EXPECT_EQ(by_name->object.data, bytes_of_text("kept locally"));
  EXPECT_TRUE(by_name->object.hash.empty());  // a local copy is plaintext: nothing recomputed

  auto first = object_with("first", "text/plain");
  auto second = object_with("second", "text/html");
  // Forces a duplicate: different data and type under one hash. Both stores answer STATUS_OK, yet
  // the retrieve must return the first object, so a later store does not replace an earlier one.
  second->object.hash = first->object.hash;
  EXPECT_EQ(vumo_account_object_store(alice, first.get()), STATUS_OK);
  EXPECT_EQ(vumo_account_object_store(alice, second.get()), STATUS_OK);
  vumo_object* out = nullptr;
  // The hash is passed as a bare pointer without a length, so the caller must supply a full
  // 32-byte buffer.
  ASSERT_EQ(vumo_account_object_retrieve(alice, first->object.hash.data(), &out), STATUS_OK);
  std::unique_ptr<vumo_object> retrieved(out);
  EXPECT_EQ(retrieved->object.data, bytes_of_text("first"));
  EXPECT_EQ(retrieved->mime, "text/plain");
  EXPECT_EQ(retrieved->object.hash, first->object.hash);
  // An object found by hash was stored and not uploaded, so it has neither name nor key.
  EXPECT_FALSE(retrieved->object.id || retrieved->object.key);
  // Holding data, it needs no download; without a name it cannot have one.
  EXPECT_EQ(vumo_account_object_download(alice, retrieved.get()), STATUS_OK);
  Completed<vumo_object> nameless;
  vumo_completion_object_cb completion = Completed<vumo_object>::with_result;
  // With the same object, the twin insists on a name where the blocking call was content with the
  // data. No wait comes before the checks, so the completion must have run before the export
  // returned.
  vumo_account_object_download_async(alice, retrieved.get(), &completion, &nameless);
  EXPECT_EQ(nameless.calls, 1);
  EXPECT_EQ(nameless.status, STATUS_OBJECT_ID_MISSING);

  // Full length but never stored, so the answer concerns the lookup and not the shape of the
  // argument.
  const std::vector<std::uint8_t> never(32, 0x44);
  out = reinterpret_cast<vumo_object*>(0x1);
  EXPECT_EQ(vumo_account_object_retrieve(alice, never.data(), &out), STATUS_OBJECT_NOT_FOUND);
  EXPECT_EQ(out, reinterpret_cast<vumo_object*>(0x1));

  auto empty = object_with("");
  // The data is unset, which differs from data of length zero. Together with the object lacking a
  // hash, this gives one input for each of the two required parts.
  empty->object.data.reset();
  auto hashless = object_with("no hash");
  hashless->object.hash.clear();
  // Store and upload must both refuse each object with the same status, so a caller can treat the
  // two alike.
  for (auto* invalid : {empty.get(), hashless.get()}) {
    EXPECT_EQ(vumo_account_object_store(alice, invalid), STATUS_OBJECT_DATA_INVALID);
    EXPECT_EQ(vumo_account_object_upload(alice, invalid, false), STATUS_OBJECT_DATA_INVALID);
  }
  // The twin settles a missing hash before anything runs: on this thread, before it returns,
  // with the object already encrypted.
  StatusCompleted refused;
  vumo_completion_status_cb status_completion = StatusCompleted::status_only;
  vumo_account_object_upload_async(alice, hashless.get(), false, &status_completion, &refused);
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(refused.status, STATUS_OBJECT_DATA_INVALID);
  EXPECT_EQ(refused.thread, std::this_thread::get_id());
  EXPECT_TRUE(hashless->object.id.has_value());

  auto later = object_with("uploaded by the twin");
  StatusCompleted uploaded;
  vumo_account_object_upload_async(alice, later.get(), false, &status_completion, &uploaded);
  // Checked before the wait: the name is already set when the twin returns, so encryption takes
  // place on the calling thread and only the rest runs later. A caller must not use the object
  // from another thread during the call.
  EXPECT_TRUE(later->object.id.has_value());
  ASSERT_TRUE(uploaded.wait_once());
  EXPECT_EQ(uploaded.status, STATUS_OK);
  EXPECT_NE(uploaded.thread, std::this_thread::get_id());
}

TEST_F(AccountNetworkObjects, DocumentScanReadsTheUploadedDocument) {
  vumo_account* alice = peer_account("alice", alice_);
  // The text stands in for a document image: the service on the devnet reads lines of the form
  // name=value. It is uploaded first because the scan sends a reference and not the data.
  auto document = object_with("document_type=passport\nname=Ada Lovelace\nnumber=X123\n", "image/jpeg");
  ASSERT_EQ(vumo_account_object_upload(alice, document.get(), false), STATUS_OK);
  vumo_document_scan_result* out = nullptr;
  ASSERT_EQ(vumo_account_document_scan(alice, document.get(), &out), STATUS_OK);
  std::unique_ptr<vumo_document_scan_result> scanned(out);
  EXPECT_EQ(scanned->document_type, "passport");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The fields come back in the order of the text, and document_type is taken out of them: three
  // lines give one type and two fields.
  EXPECT_EQ(scanned->fields, (Fields{{"name", "Ada Lovelace"}, {"number", "X123"}}));

  Completed<vumo_document_scan_result> twin;
  vumo_completion_document_scan_result_cb completion = Completed<vumo_document_scan_result>::with_result;
  vumo_account_document_scan_async(alice, document.get(), &completion, &twin);
  ASSERT_TRUE(twin.wait_once());
  EXPECT_EQ(twin.status, STATUS_OK);
  ASSERT_NE(twin.result, nullptr);
  EXPECT_EQ(twin.result->document_type, "passport");
  EXPECT_NE(twin.thread, std::this_thread::get_id());

  // A document type with a NUL byte has no C text form: refused, not cut short.
  using namespace std::string_literals;
  // The `s` suffix builds a string that keeps the bytes after the NUL. A plain literal would be
  // converted only up to "pass" and the case would never be reached.
  auto with_nul = object_with("document_type=pass\0port\n"s);
  ASSERT_EQ(vumo_account_object_upload(alice, with_nul.get(), false), STATUS_OK);
  out = reinterpret_cast<vumo_document_scan_result*>(0x1);
  EXPECT_EQ(vumo_account_document_scan(alice, with_nul.get(), &out), STATUS_MESSAGE_ENCODING_INVALID);
  EXPECT_EQ(out, reinterpret_cast<vumo_document_scan_result*>(0x1));

  // Never uploaded: the service is sent an empty reference and refuses it.
  auto local = object_with("document_type=visa\n");
  out = reinterpret_cast<vumo_document_scan_result*>(0x1);
  // The object has data but no name or key. The status comes from the service, so the request must
  // really be sent and not be stopped locally.
  EXPECT_EQ(vumo_account_document_scan(alice, local.get(), &out), STATUS_RPC_BAD_REQUEST);
  EXPECT_EQ(out, reinterpret_cast<vumo_document_scan_result*>(0x1));
  EXPECT_EQ(twin.calls, 1);
}

// A presentation of a holder in the key form, signed by the holder.
std::unique_ptr<vumo_verifiable_presentation> presentation_of(const SigningKeyPair& holder) {
  // Issuer and holder are separate pairs: the issuer signs the credential about the holder's
  // address, and the holder then signs the presentation around it.
  const auto issuer = SigningKeyPair::generate();
  const auto address = core::credential::Address::key(holder.public_key);
  core::credential::Presentation presentation;
  presentation.context = {std::string(core::credential::CREDENTIALS_CONTEXT_V2)};
  presentation.type = {"VerifiablePresentation"};
  presentation.holder = address.fmt();
  presentation.verifiable_credential.push_back(core::credential::testing::issue(
      core::credential::testing::make_credential(core::credential::testing::ixom_of(issuer), address,
                                                 "EmailCredential"),
      issuer, 1750000000));
  // Signing comes last, once the holder and the credential are in place. Its time, 1750000500,
  // lies 500 seconds after the credential's, so the credential already exists when it is
  // presented.
  auto signed_presentation = presentation.sign({{address, holder}}, 1750000500);
  EXPECT_TRUE(signed_presentation.has_value());
  return std::unique_ptr<vumo_verifiable_presentation>(new vumo_verifiable_presentation{*signed_presentation});
}

// One user data object for two callbacks, since the async restore passes a single pointer to both
// the integrity callback and the completion. The completion's fields are guarded by the mutex; the
// integrity counter is atomic because it changes without the lock.
struct Restored {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  vumo_status status = STATUS_UNKNOWN;
  bool results = false;
  std::thread::id thread;
  std::atomic<int> integrity_calls{0};

  static void complete(void* user_data, vumo_status status, vumo_bytes_buffer* key,
                       vumo_collection_verifiable_credential* credentials) {
    auto* restored = static_cast<Restored*>(user_data);
    std::lock_guard lock(restored->mutex);
    ++restored->calls;
    restored->status = status;
    // Notes whether either result arrived before both are deleted. The completion owns them, and
    // deleting a null pointer does nothing, so success and failure take the same path.
    restored->results = key != nullptr || credentials != nullptr;
    restored->thread = std::this_thread::get_id();
    delete key;
    delete credentials;
    // Notified with the lock still held, so the waiting test cannot wake, finish and destroy this
    // object while notify_all is still using the condition variable.
    restored->changed.notify_all();
  }
  // The callback owns the request and must destroy it even when it refuses. Returning null is the
  // refusal.
  static vumo_platform_attestation* refuse(void* user_data, vumo_integrity_request* request) {
    vumo_integrity_request_destroy(request);
    ++static_cast<Restored*>(user_data)->integrity_calls;
    return nullptr;
  }
  // Attests with the one attestation it keeps (the adapter copies it and does not free it).
  static vumo_platform_attestation* attest(void* user_data, vumo_integrity_request* request) {
    vumo_integrity_request_destroy(request);
    auto* restored = static_cast<Restored*>(user_data);
    ++restored->integrity_calls;
    return restored->attestation;
  }
  // Not owned by this struct. The test sets it, may share it between two instances, and destroys
  // it once at the end.
  vumo_platform_attestation* attestation = nullptr;
};

// Creating a backup key needs a configured account, while restoring takes only endpoints, a
// presentation, two objects and an integrity callback. The key deposited in the first half is what
// the second half expects back.
TEST_F(AccountNetworkObjects, BackupKeyCreateAndRestoreWithoutAccount) {
  vumo_account* alice = peer_account("alice", alice_);
  const auto holder = SigningKeyPair::generate();
  auto presentation = presentation_of(holder);
  const std::uint8_t key[] = {9, 8, 7};
  EXPECT_EQ(vumo_account_backup_key_create(alice, presentation.get(), key, sizeof key), STATUS_OK);
  StatusCompleted created;
  vumo_completion_status_cb status_completion = StatusCompleted::status_only;
  vumo_account_backup_key_create_async(alice, presentation.get(), key, sizeof key, &status_completion, &created);
  ASSERT_TRUE(created.wait_once());
  EXPECT_EQ(created.status, STATUS_OK);
  EXPECT_NE(created.thread, std::this_thread::get_id());

  auto not_a_did = presentation_of(holder);
  // Changed after signing to text that is an address but not a DID. The status must name the
  // address and not the signature, so the holder is parsed first.
  not_a_did->presentation.holder = "mailto:someone";
  const vumo_status refused = vumo_account_backup_key_create(alice, not_a_did.get(), key, sizeof key);
  // Any of the three address errors will do, because the test does not fix which part of the
  // parsing gives up.
  EXPECT_TRUE(refused == STATUS_DID_ADDRESS_INVALID || refused == STATUS_DID_ADDRESS_SCHEME_INVALID ||
              refused == STATUS_DID_ADDRESS_METHOD_INVALID)
      << refused;

  // Restore builds its own clients: one that cannot be built answers at once, the twin on
  // the calling thread before it returns, and neither attestation nor upload happens.
  auto first = object_with("first");
  auto second = object_with("second");
  Restored restored;
  vumo_on_integrity_cb integrity = Restored::refuse;
  vumo_completion_backup_key_restore_cb completion = Restored::complete;
  vumo_bytes_buffer* out_key = nullptr;
  vumo_collection_verifiable_credential* out_credentials = nullptr;
  // Each failing call pairs one bad endpoint with a good one, so the status tells which client
  // could not be built: the RPC client here, the object store client in the next call.
  EXPECT_EQ(vumo_backup_key_restore("not an endpoint", object_endpoint().c_str(), presentation.get(), first.get(),
                                    second.get(), &integrity, &restored, &out_key, &out_credentials),
            STATUS_RPC_CONNECTION_FAILED);
  EXPECT_EQ(vumo_backup_key_restore(rpc_endpoint().c_str(), "not a url", presentation.get(), first.get(),
                                    second.get(), &integrity, &restored, &out_key, &out_credentials),
            STATUS_HTTP_REQUEST_URL_INVALID);
  vumo_backup_key_restore_async("not an endpoint", object_endpoint().c_str(), presentation.get(), first.get(),
                                second.get(), &integrity, &completion, &restored);
  // Checked without a wait, which is what shows that the completion ran before the export
  // returned.
  EXPECT_EQ(restored.calls, 1);
  EXPECT_EQ(restored.status, STATUS_RPC_CONNECTION_FAILED);
  EXPECT_FALSE(restored.results);
  EXPECT_EQ(restored.thread, std::this_thread::get_id());
  EXPECT_EQ(out_key, nullptr);
  EXPECT_EQ(out_credentials, nullptr);

  // Without an account the uploads go anonymously. An integrity callback that refuses ends
  // the restore after the uploads; one that attests gets the deposited key back, blocking and
  // through the twin. The caller's objects stay plain: only copies were encrypted.
  EXPECT_EQ(vumo_backup_key_restore(rpc_endpoint().c_str(), object_endpoint().c_str(), presentation.get(),
                                    first.get(), second.get(), &integrity, &restored, &out_key, &out_credentials),
            STATUS_RPC_UNKNOWN);
  // Exactly 1 also speaks for the three calls before: had any of them reached the integrity
  // callback, the counter would be higher.
  EXPECT_EQ(restored.integrity_calls.load(), 1);
  EXPECT_EQ(out_key, nullptr);

  const auto application = key_of(SigningKeyPair::generate().public_key);
  const std::uint8_t token[] = {1, 2, 3};
  Restored attested;
  // Built once, up front. The callback returns this same pointer for each request, so it has to
  // stay valid until the last restore has finished.
  attested.attestation = vumo_platform_attestation_play_integrity(application.get(), token, sizeof token);
  vumo_on_integrity_cb attesting = Restored::attest;
  ASSERT_EQ(vumo_backup_key_restore(rpc_endpoint().c_str(), object_endpoint().c_str(), presentation.get(),
                                    first.get(), second.get(), &attesting, &attested, &out_key, &out_credentials),
            STATUS_OK);
  ASSERT_NE(out_key, nullptr);
  // Buffer and length come through separate accessors. The bytes must be 9, 8, 7, the key
  // deposited for this presentation at the start of the test.
  EXPECT_EQ(std::vector<std::uint8_t>(vumo_bytes_buffer_buf(out_key), vumo_bytes_buffer_buf(out_key) +
                                                                          vumo_bytes_buffer_len(out_key)),
            std::vector<std::uint8_t>(std::begin(key), std::end(key)));
  ASSERT_NE(out_credentials, nullptr);
  // The blocking call passes ownership of both results to the caller, so they are destroyed here;
  // in the twin the completion does it.
  vumo_bytes_buffer_destroy(out_key);
  vumo_collection_verifiable_credential_destroy(out_credentials);

  Restored twin;
  // Shares the pointer with `attested`, and so only one of the two may be used to destroy it.
  twin.attestation = attested.attestation;
  vumo_backup_key_restore_async(rpc_endpoint().c_str(), object_endpoint().c_str(), presentation.get(), first.get(),
                                second.get(), &attesting, &completion, &twin);
  {
    std::unique_lock lock(twin.mutex);
    // The predicate covers a completion that arrives before the wait begins, since its
    // notification would otherwise be missed. The limit of 20 seconds is scaled for slower runs.
    ASSERT_TRUE(twin.changed.wait_for(lock, vumo::test::scaled(20s), [&] { return twin.calls >= 1; }));
  }
  EXPECT_EQ(twin.status, STATUS_OK);
  EXPECT_TRUE(twin.results);
  EXPECT_NE(twin.thread, std::this_thread::get_id());
  EXPECT_EQ(twin.calls, 1);
  // One attestation for each of the two restores; asking again within one of them would raise the
  // sum above 2.
  EXPECT_EQ(attested.integrity_calls.load() + twin.integrity_calls.load(), 2);
  EXPECT_FALSE(first->object.id || first->object.key || second->object.id);
  // Only after the twin has completed, because until then its callback could still hand out this
  // pointer.
  vumo_platform_attestation_destroy(attested.attestation);
}

// Gives every call arguments that are as complete as possible, so that the missing configuration
// is the only reason left to refuse. The blocking exports run first, then their twins, each with
// its own collector.
TEST_F(AccountNetworkObjects, EveryExportOfAnUnconfiguredAccountAnswers4) {
  vumo_account* idle = unconfigured();
  const auto address = key_of(SigningKeyPair::generate().public_key);
  auto object = object_with("content");
  auto reference = object_with("content");
  // Turns the object into a pure reference. Name and key have the sizes a real upload gives, 32
  // and 44 bytes, so the download cannot be refused for a missing part before the configuration is
  // checked.
  reference->object.data.reset();
  reference->object.id = std::vector<std::uint8_t>(32, 1);
  reference->object.key = std::vector<std::uint8_t>(44, 2);
  auto presentation = presentation_of(SigningKeyPair::generate());
  core::account::KeyPackage package;
  package.sender = address->bytes;
  const vumo_key_package key_package{package};
  const auto group = SigningKeyPair::generate();
  core::account::Welcome joined;
  joined.sender = group.public_key;
  joined.recipient = address->bytes;
  // The token is properly issued by the group's pair for the recipient's address, so the welcome
  // is consistent with its own sender and recipient.
  joined.subscription = *core::token::issue_subscription_token(group, address->bytes, 1);
  const vumo_welcome welcome{joined};
  core::message::Chat chat;
  chat.header.id = std::vector<std::uint8_t>(16, 5);
  chat.header.issued = 1750000000;
  chat.message = "hello";
  vumo_message_content content{core::message::Content(std::move(chat))};
  const vumo_message_content_summary summary{};
  const std::uint8_t key[] = {1};

  // The closures capture by reference and run in the loop right after the table. Upload gets a
  // temporary object of its own, because it may write a name and key into what it is given, and
  // `object` is used again by other entries.
  const std::vector<std::pair<const char*, std::function<vumo_status()>>> blocking = {
      {"sdk_register", [&] { vumo_token* t = nullptr; return vumo_account_sdk_register(idle, address.get(), &t); }},
      {"connection_negotiate", [&] { return vumo_account_connection_negotiate(idle, address.get(), address.get(), 0); }},
      {"connection_negotiate_out_of_band",
       [&] { vumo_key_package* k = nullptr; return vumo_account_connection_negotiate_out_of_band(idle, address.get(), 0, &k); }},
      {"connection_establish",
       [&] { vumo_signing_public_key* g = nullptr; return vumo_account_connection_establish(idle, address.get(), &key_package, &g); }},
      {"connection_accept",
       [&] { vumo_signing_public_key* g = nullptr; return vumo_account_connection_accept(idle, address.get(), &welcome, &g); }},
      {"group_member_as", [&] { vumo_signing_public_key* g = nullptr; return vumo_account_group_member_as(idle, address.get(), &g); }},
      {"group_with", [&] { vumo_signing_public_key* g = nullptr; return vumo_account_group_with(idle, address.get(), &g); }},
      {"message_send", [&] { return vumo_account_message_send(idle, address.get(), &content); }},
      {"notification_send", [&] { return vumo_account_notification_send(idle, address.get(), &summary); }},
      {"object_upload", [&] { return vumo_account_object_upload(idle, object_with("x").get(), false); }},
      {"object_download", [&] { return vumo_account_object_download(idle, reference.get()); }},
      {"object_store", [&] { return vumo_account_object_store(idle, object.get()); }},
      {"object_retrieve",
       [&] { vumo_object* o = nullptr; return vumo_account_object_retrieve(idle, object->object.hash.data(), &o); }},
      {"document_scan",
       [&] { vumo_document_scan_result* r = nullptr; return vumo_account_document_scan(idle, object.get(), &r); }},
      {"backup_key_create", [&] { return vumo_account_backup_key_create(idle, presentation.get(), key, sizeof key); }},
  };
  // EXPECT and not ASSERT: a wrong answer is reported with the export's name, and the remaining
  // exports are still tried.
  for (const auto& [name, call] : blocking) EXPECT_EQ(call(), STATUS_ACCOUNT_NOT_CONFIGURED) << name;

  vumo_completion_status_cb status_only = StatusCompleted::status_only;
  vumo_completion_signing_public_key_cb with_address = Completed<vumo_signing_public_key>::with_result;
  vumo_completion_token_cb with_token = Completed<vumo_token>::with_result;
  vumo_completion_object_cb with_object = Completed<vumo_object>::with_result;
  vumo_completion_document_scan_result_cb with_scan = Completed<vumo_document_scan_result>::with_result;
  // One collector for each call, so that statuses and call counts cannot mix. All are declared
  // ahead of the calls and outlive the account, which is destroyed before this scope ends.
  StatusCompleted negotiated, notified, uploaded, created;
  Completed<vumo_signing_public_key> established, accepted;
  Completed<vumo_token> registered;
  Completed<vumo_object> downloaded;
  Completed<vumo_document_scan_result> scanned;
  vumo_account_sdk_register_async(idle, address.get(), &with_token, &registered);
  vumo_account_connection_negotiate_async(idle, address.get(), address.get(), 0, &status_only, &negotiated);
  vumo_account_connection_establish_async(idle, address.get(), &key_package, &with_address, &established);
  vumo_account_connection_accept_async(idle, address.get(), &welcome, &with_address, &accepted);
  vumo_account_notification_send_async(idle, address.get(), &summary, &status_only, &notified);
  // A separate object, since the twin encrypts into the caller's object before it returns and
  // `object` is still needed unchanged for the scan.
  auto encrypted = object_with("y");
  vumo_account_object_upload_async(idle, encrypted.get(), false, &status_only, &uploaded);
  vumo_account_object_download_async(idle, reference.get(), &with_object, &downloaded);
  vumo_account_document_scan_async(idle, object.get(), &with_scan, &scanned);
  vumo_account_backup_key_create_async(idle, presentation.get(), key, sizeof key, &status_only, &created);
  // Generic because the collectors have different types but the same members. A failed ASSERT
  // returns only from this lambda, so the other collectors are still examined.
  const auto answered_4 = [](const char* name, auto& completed) {
    ASSERT_TRUE(completed.wait_once()) << name;
    // The completion may have run on another thread, so its fields are read under the collector's
    // mutex.
    std::lock_guard lock(completed.mutex);
    EXPECT_EQ(completed.status, STATUS_ACCOUNT_NOT_CONFIGURED) << name;
    EXPECT_EQ(completed.result, nullptr) << name;
  };
  answered_4("sdk_register", registered);
  answered_4("connection_negotiate", negotiated);
  answered_4("connection_establish", established);
  answered_4("connection_accept", accepted);
  answered_4("notification_send", notified);
  answered_4("object_upload", uploaded);
  answered_4("object_download", downloaded);
  answered_4("document_scan", scanned);
  answered_4("backup_key_create", created);
  // Destroying the account runs what its callback threads still had queued: nothing more
  // can arrive after that.
  EXPECT_EQ(vumo_account_destroy(idle), STATUS_OK);
  // The account just destroyed is the only one this test made, hence the last in the fixture's
  // list. It is removed so that no dangling pointer stays behind there.
  accounts_.pop_back();
  // Read without locks, which is sound only after the destroy above: no callback thread is left to
  // change the counts.
  const int calls[] = {registered.calls, negotiated.calls, established.calls, accepted.calls, notified.calls,
                       uploaded.calls,   downloaded.calls, scanned.calls,     created.calls};
  // Exactly one completion for each twin. Counting earlier would miss a second one that was still
  // queued.
  for (int count : calls) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace vumo::interface::testing
