/*
 * Moves encrypted objects between the account, its local storage and the object store, and has
 * documents scanned through the rpc service. The Account entries run on the caller's thread: they
 * check the object, copy what is needed and spawn a coroutine on the account's runtime. The
 * coroutines use storage first and release it before any transfer, then answer through the
 * completion; every failing step calls it and stops, so it runs once. A download yields a
 * DownloadedObject, which apply_download then writes into an object.
 */
#include "account/object_operations.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "account/account.hpp"
#include "account/rpc_await.hpp"
#include "crypto/primitives.hpp"
#include "encoding/hex.hpp"
#include "log/log.hpp"
#include "storage/object_queries.hpp"
#include "storage/transaction.hpp"

namespace vumo::core::account {

namespace {

constexpr std::string_view log_target = "vumo_sdk::account::operation";

void warn(const std::string& text) { log::write(log::Level::Warn, log_target, text); }

}  // namespace

void Account::object_upload(const AccountParts& parts, crypto::aead::Object& object, bool persist_locally,
                            Completion<void> completion) {
  // Must come before the checks: the object is passed by mutable reference, and its hash, id and
  // key are read only after encryption.
  auto ciphertext = crypto::aead::encrypt_object(object);
  if (!ciphertext) {
    completion(fail(ciphertext.error()));
    return;
  }
  // This check and the next guard the dereferences below, where data, id and key are unwrapped
  // without a further test.
  if (object.hash.empty() || !object.data) {
    completion(fail(SdkErrorKind::ObjectDataInvalid));
    return;
  }
  if (!object.key || !object.id) {
    completion(fail(SdkErrorKind::ObjectKeyMissing));
    return;
  }
  // Everything but the ciphertext is copied, because the object stays with the caller while the
  // task runs.
  operation::ObjectUpload upload{object.hash,      *object.data, object.mime_type, *object.id, *object.key,
                                 std::move(*ciphertext), persist_locally};
  boost::asio::co_spawn(parts.runtime, operation::object_upload(parts, std::move(upload), std::move(completion)),
                        boost::asio::detached);
}

void Account::object_download(const AccountParts& parts, const crypto::aead::Object& object,
                              Completion<DownloadedObject> completion, std::optional<std::size_t> max_size) {
  if (!object.id) {
    completion(fail(SdkErrorKind::ObjectIdMissing));
    return;
  }
  operation::ObjectDownload download{*object.id, object.mime_type, std::nullopt, max_size};
  // An empty hash means the plaintext hash is not known. It is left unset, and the local lookup
  // then goes by the object's id.
  if (!object.hash.empty()) download.hash = object.hash;
  boost::asio::co_spawn(parts.runtime, operation::object_download(parts, std::move(download), std::move(completion)),
                        boost::asio::detached);
}

void Account::document_scan(const AccountParts& parts, const crypto::aead::Object& object,
                            Completion<transport::rpc::ScannedDocument> completion) {
  // An object never encrypted is referenced by an empty id and key.
  transport::rpc::ObjectReference reference{object.id.value_or(Bytes{}), object.key.value_or(Bytes{})};
  boost::asio::co_spawn(parts.runtime, operation::document_scan(parts, std::move(reference), std::move(completion)),
                        boost::asio::detached);
}

Result<void> apply_download(crypto::aead::Object& object, DownloadedObject found) {
  // A local copy is already plaintext, so no key is needed. It replaces data the object may hold,
  // and the hash is left as it was.
  if (!found.downloaded) {
    object.data = std::move(found.data);
    return {};
  }
  // Tested before the key, so an object that has data but no key succeeds here.
  if (object.data) return {};
  if (!object.key) return fail(SdkErrorKind::ObjectKeyMissing);
  auto plaintext = crypto::aead::decrypt_object(found.data, *object.key);
  if (!plaintext) return fail(plaintext.error());
  // Hash and data are set only after decryption has succeeded; a wrong key leaves the object
  // unchanged.
  const auto hash = crypto::sha3_256(*plaintext);
  object.hash.assign(hash.begin(), hash.end());
  object.data = std::move(*plaintext);
  return {};
}

namespace operation {

// The parameters are taken by value so that they live in the coroutine's frame and not in that of
// the entry, which returns at once.
boost::asio::awaitable<void> object_upload(AccountParts parts, ObjectUpload upload, Completion<void> completion) {
  auto storage = parts.storage->require();
  if (!storage) {
    completion(fail(storage.error()));
    co_return;
  }
  auto stored = storage::Transaction::run(**storage, [&](storage::Connection& connection) -> Result<void> {
    // Without local persistence the transaction does nothing, but storage has still been required
    // above, so an upload fails without it either way.
    if (!upload.persist_locally) return {};
    if (auto made = storage::query::object_create(connection, upload.hash, upload.data, upload.mime); !made) {
      return made;
    }
    // The key row ties the ciphertext id to the plaintext hash. A later download that knows only
    // the id finds the local copy through it.
    return storage::query::object_key_create(connection, upload.hash, upload.id, upload.key);
  });
  storage->reset();  // the store is not held across the transfer
  if (!stored) {
    completion(fail(stored.error()));
    co_return;
  }
  auto object = parts.object->require();
  if (!object) {
    completion(fail(object.error()));
    co_return;
  }
  // A plain call, not awaited: the runtime thread is held until the transfer returns, and its
  // result becomes the operation's.
  completion((*object)->upload(upload.ciphertext));
}

boost::asio::awaitable<void> object_download(AccountParts parts, ObjectDownload download,
                                             Completion<DownloadedObject> completion) {
  auto storage = parts.storage->require();
  if (!storage) {
    completion(fail(storage.error()));
    co_return;
  }
  auto local = storage::Transaction::run(
      **storage, [&](storage::Connection& connection) -> Result<std::optional<storage::query::StoredObject>> {
        // With a hash the object is looked up directly. Without one the path is id, key row,
        // plaintext hash, object. A missing key row is no error but an empty result, which leads
        // to the fetch below.
        if (download.hash) return storage::query::object_lookup(connection, *download.hash);
        auto keyed = storage::query::object_key_lookup(connection, download.id);
        if (!keyed) return fail(keyed.error());
        if (!*keyed) return std::optional<storage::query::StoredObject>();
        return storage::query::object_lookup(connection, (*keyed)->plaintext_hash);
      });
  storage->reset();
  if (!local) {
    completion(fail(local.error()));
    co_return;
  }
  // Required before the local result is looked at, so even an object held locally fails when there
  // is no object store.
  auto object = parts.object->require();
  if (!object) {
    completion(fail(object.error()));
    co_return;
  }
  if (*local) {
    // The bound is inclusive: with a max_size of 1000, a local copy of 1000 bytes is returned and
    // one of 1001 fails.
    if (download.max_size && (*local)->data.size() > *download.max_size) {
      completion(fail(SdkErrorKind::HTTPResponsePayloadTooLarge));
      co_return;
    }
    completion(DownloadedObject{std::move((*local)->mime), false, std::move((*local)->data)});
    co_return;
  }
  // A bound so large that the tag does not fit beside it is no bound (SIZE_MAX, say).
  std::optional<std::size_t> ciphertext_limit;
  if (download.max_size) {
    // The tag is subtracted from the maximum, not added to max_size, because the sum could wrap
    // round to a tiny limit. A max_size of 1000 gives 1000 plus the tag size; SIZE_MAX stays
    // SIZE_MAX.
    ciphertext_limit = *download.max_size > std::numeric_limits<std::size_t>::max() - crypto::aead::kObjectTagSize
                           ? std::numeric_limits<std::size_t>::max()
                           : *download.max_size + crypto::aead::kObjectTagSize;
  }
  auto fetched = (*object)->download(download.id, ciphertext_limit);
  if (!fetched) {
    completion(fail(fetched.error()));
    co_return;
  }
  // The id names the ciphertext: whatever the store sent that does not hash to it is not
  // this object.
  const auto digest = crypto::sha3_256(*fetched);
  // The comparison covers the length too, so an id that is not exactly as long as the digest never
  // matches.
  if (!std::ranges::equal(digest, download.id)) {
    warn("object download: content does not match object id " + encoding::hex_encode(download.id));
    completion(fail(SdkErrorKind::ObjectDataInvalid));
    co_return;
  }
  // The flag true marks the data as ciphertext, which makes apply_download decrypt it.
  completion(DownloadedObject{std::move(download.mime), true, std::move(*fetched)});
}

boost::asio::awaitable<void> document_scan(AccountParts parts, transport::rpc::ObjectReference object,
                                           Completion<transport::rpc::ScannedDocument> completion) {
  auto rpc = parts.rpc->require();
  if (!rpc) {
    completion(fail(rpc.error()));
    co_return;
  }
  // The object is captured by reference, which holds because the parameter lives in this
  // coroutine's frame until the await is over. It is moved from inside, so `start` can be called
  // only once.
  auto start = [client = *rpc, &object](transport::rpc::Completion<transport::rpc::ScannedDocument> done) {
    client->document_scan(std::move(object), std::move(done));
  };
  auto scanned = co_await await_rpc<transport::rpc::ScannedDocument>(start);
  completion(std::move(scanned));
}

}  // namespace operation

}  // namespace vumo::core::account
