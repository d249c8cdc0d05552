#pragma once

// The bodies of object upload and download and of document scan, run as tasks on the
// account's runtime by `Account::object_upload`, `Account::object_download` and
// `Account::document_scan`. They work on copies: the caller's object is touched only by the
// entries.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/operation.hpp"
#include "account/parts.hpp"
#include "crypto/object_encryption.hpp"
#include "transport/rpc/rpc.hpp"

namespace vumo::core::account {

// What a download found: the plaintext of a local copy (`downloaded` false) or the
// ciphertext fetched from the object store (`downloaded` true), already checked against the
// object's id.
struct DownloadedObject {
  std::string mime;  // the local row's, or the requesting object's when fetched
  bool downloaded = false;
  std::vector<std::uint8_t> data;
};

// Fills `object` with what a download found: a local plaintext as it is; fetched ciphertext
// decrypted with the object's key, its hash then recomputed from the plaintext. An object
// that holds data by then keeps it. The mime never changes. ObjectKeyMissing for ciphertext
// and an object without key; the decryption's error for a key that does not open it.
Result<void> apply_download(crypto::aead::Object& object, DownloadedObject found);

namespace operation {

struct ObjectUpload {
  std::vector<std::uint8_t> hash;  // of the plaintext
  std::vector<std::uint8_t> data;  // the plaintext
  std::string mime;
  std::vector<std::uint8_t> id;   // of the ciphertext
  std::vector<std::uint8_t> key;  // the 44-byte object key
  std::vector<std::uint8_t> ciphertext;
  bool persist_locally = false;
};

struct ObjectDownload {
  std::vector<std::uint8_t> id;
  std::string mime;
  std::optional<std::vector<std::uint8_t>> hash;
  std::optional<std::size_t> max_size;  // of the plaintext; none: the object store's own bound
};

// Keeps the plaintext and its key row when asked to (committed before any network work),
// then sends the ciphertext to the object store. The local rows stay when the upload fails.
boost::asio::awaitable<void> object_upload(AccountParts parts, ObjectUpload upload, Completion<void> completion);

// Answers from the local copy when there is one, else fetches the ciphertext and accepts it
// only when its SHA3-256 is the object's id. With `max_size`, an object whose plaintext is
// larger fails with HTTPResponsePayloadTooLarge, and its fetch stops as soon as the
// ciphertext passes that size and its tag.
boost::asio::awaitable<void> object_download(AccountParts parts, ObjectDownload download,
                                             Completion<DownloadedObject> completion);

// Asks the rpc service to read the document in the referenced object.
boost::asio::awaitable<void> document_scan(AccountParts parts, transport::rpc::ObjectReference object,
                                           Completion<transport::rpc::ScannedDocument> completion);

}  // namespace operation

}  // namespace vumo::core::account
