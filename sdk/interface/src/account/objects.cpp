/*
 * Exports the C calls that upload, download, store and retrieve objects and that scan an object as
 * a document. Transfers and scans go through Account with the parts of the account core, while
 * store and retrieve run as frames on the local store. The blocking download fills the caller's
 * object in place; the asynchronous one works on a copy and hands a new handle to the callback.
 * Results that leave as new handles are built by new_object and new_scan_result, so both forms of
 * the scan apply the same text rule.
 */
#include <memory>
#include <utility>

#include "account/async_calls.hpp"
#include "account/frames.hpp"
#include "account/handle.hpp"
#include "account/object_operations.hpp"
#include "records/records.hpp"
#include "storage/object_queries.hpp"

namespace {

using vumo::core::Result;
using vumo::core::SdkErrorKind;
using vumo::core::account::Account;
using vumo::core::account::DownloadedObject;
using vumo::core::crypto::aead::Object;
using vumo::core::storage::Connection;
using vumo::core::transport::rpc::ScannedDocument;

// The handle keeps the MIME type a second time beside the object. It is copied out first, because
// the object is moved into the handle before the second member is initialised.
vumo_object* new_object(Object object) {
  std::string mime = object.mime_type;
  return new vumo_object{std::move(object), std::move(mime)};
}

// The document type is handed out as C text, so a type holding a NUL byte has no C form.
Result<vumo_document_scan_result*> new_scan_result(ScannedDocument scanned) {
  // A type of "a", NUL, "b" would read as "a" in C. Here find returns 1 rather than npos, and the
  // result is refused instead of shortened.
  if (scanned.document_type.find('\0') != std::string::npos) return vumo::core::fail(SdkErrorKind::MessageEncodingInvalid);
  return new vumo_document_scan_result{std::move(scanned.document_type), std::move(scanned.fields)};
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_status vumo_account_object_upload(vumo_account* account, vumo_object* object, bool persist_locally) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto uploaded = vumo::interface::blocking_frame<void>([&](auto completion) {
    Account::object_upload(parts, object->object, persist_locally, std::move(completion));
  });
  return vumo::interface::status_of(uploaded);
}

VUMO_EXPORT void vumo_account_object_upload_async(vumo_account* account, vumo_object* object, bool persist_locally,
                                                  vumo_completion_status_cb* completion, void* user_data) {
  // The completion and the null account are left to async_status_call; the lambda only starts the
  // upload.
  vumo::interface::async_status_call(account, completion, user_data, [&](auto& parts, auto done) {
    Account::object_upload(parts, object->object, persist_locally, std::move(done));
  });
}

namespace {

// An object that already holds data is answered without a transfer, and even without an account,
// since that test comes first. Otherwise the download is awaited and its result applied to the
// caller's object.
vumo_status download_into(vumo_account* account, vumo_object* object, std::optional<std::size_t> max_size) {
  if (object->object.data) {
    // The bound is inclusive: 10 bytes held pass a max_size of 10 and are refused for 9. An absent
    // bound skips the test.
    if (max_size && object->object.data->size() > *max_size) return STATUS_HTTP_STATUS_PAYLOAD_TOO_LARGE;
    return STATUS_OK;
  }
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto found = vumo::interface::blocking_frame_5s<DownloadedObject>([&](auto completion) {
    Account::object_download(parts, object->object, std::move(completion), max_size);
  });
  if (!found) return vumo::interface::status_of(found);
  // The object is filled here, after the frame has delivered the download, and a failure to apply
  // it becomes the status of the call.
  return vumo::interface::status_of(vumo::core::account::apply_download(object->object, std::move(*found)));
}

}  // namespace

VUMO_EXPORT vumo_status vumo_account_object_download(vumo_account* account, vumo_object* object) {
  return download_into(account, object, std::nullopt);
}

VUMO_EXPORT vumo_status vumo_account_object_download_bounded(vumo_account* account, vumo_object* object,
                                                             size_t max_size) {
  // The size becomes a present bound, so 0 does not mean unlimited: data already held then passes
  // only if it is empty.
  return download_into(account, object, max_size);
}

// Unlike the blocking form, this starts a download even if the object already holds data, and it
// sets no size bound.
VUMO_EXPORT void vumo_account_object_download_async(vumo_account* account, vumo_object* object,
                                                    vumo_completion_object_cb* completion, void* user_data) {
  // The function pointer is read now, so the variable that completion points to need not outlive
  // this call.
  const vumo_completion_object_cb call = completion == nullptr ? nullptr : *completion;
  // Without a callback there is nobody to take the result, so nothing is started.
  if (call == nullptr) return;
  // This answer comes on the calling thread, before the function returns.
  if (account == nullptr) return call(user_data, STATUS_ACCOUNT_NOT_CONFIGURED, nullptr);
  auto parts = account->core->parts();
  // The completion fills this copy, not the caller's object. Holding it through a shared_ptr also
  // lets the lambda, whose captures are const, modify it.
  auto copy = std::make_shared<Object>(object->object);
  vumo::interface::async_frame<DownloadedObject>(
      *account, [&](auto done) { Account::object_download(parts, object->object, std::move(done)); },
      [call, user_data, copy](Result<DownloadedObject> found) {
        if (!found) return call(user_data, vumo::interface::status_of(found), nullptr);
        // Tested after the download result, so a failed download is reported as such even when the
        // key is missing too.
        if (!copy->key) return call(user_data, STATUS_OBJECT_KEY_MISSING, nullptr);
        if (auto filled = vumo::core::account::apply_download(*copy, std::move(*found)); !filled) {
          return call(user_data, vumo::interface::status_of(filled), nullptr);
        }
        // Moves the content out of the shared copy, which leaves nothing for a second run of this
        // completion. The callback receives the new handle.
        call(user_data, STATUS_OK, new_object(std::move(*copy)));
      });
}

VUMO_EXPORT vumo_status vumo_account_object_store(vumo_account* account, vumo_object* object) {
  // Presence of data is what counts: zero-length data passes, an object without data does not. The
  // test precedes the account check, so it also decides the status when both fail.
  if (object->object.hash.empty() || !object->object.data) return STATUS_OBJECT_DATA_INVALID;
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto stored = vumo::interface::local_store_frame(*account, [&](Connection& connection) {
    // The hash, the data and the MIME type are what goes into the store; the object's key is not
    // passed along.
    return vumo::core::storage::query::object_create(connection, object->object.hash, *object->object.data,
                                                     object->object.mime_type);
  });
  return vumo::interface::status_of(stored);
}

VUMO_EXPORT vumo_status vumo_account_object_retrieve(vumo_account* account, const uint8_t* hash, vumo_object** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // Exactly 32 bytes are read, so hash must point to at least that many.
  const vumo_bytes key(hash, hash + 32);
  auto found = vumo::interface::local_store_frame(
      *account, [&](Connection& connection) -> Result<vumo::core::storage::query::StoredObject> {
        auto row = vumo::core::storage::query::object_lookup(connection, key);
        if (!row) return std::unexpected(row.error());
        // An empty row is made an error here, so after the frame a single test covers both a store
        // failure and an unknown hash.
        if (!*row) return vumo::core::fail(SdkErrorKind::ObjectNotFound);
        return std::move(**row);
      });
  if (!found) return vumo::interface::status_of(found);
  // Three fields are filled from the row and the given hash; the others, the key among them, keep
  // their defaults.
  Object object;
  object.mime_type = std::move(found->mime);
  object.hash = key;
  object.data = std::move(found->data);
  *out = new_object(std::move(object));
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_account_document_scan(vumo_account* account, const vumo_object* object,
                                                   vumo_document_scan_result** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto parts = account->core->parts();
  auto scanned = vumo::interface::blocking_frame_5s<ScannedDocument>([&](auto completion) {
    Account::document_scan(parts, object->object, std::move(completion));
  });
  if (!scanned) return vumo::interface::status_of(scanned);
  // A scan that succeeded can still fail here because of its document type, and *out is then left
  // as it was.
  auto result = new_scan_result(std::move(*scanned));
  if (!result) return vumo::interface::status_of(result);
  *out = *result;
  return STATUS_OK;
}

VUMO_EXPORT void vumo_account_document_scan_async(vumo_account* account, const vumo_object* object,
                                                  vumo_completion_document_scan_result_cb* completion,
                                                  void* user_data) {
  // The first lambda starts the scan, the second turns its result into the handle for the
  // callback. An error passes through unchanged, and the NUL rule of new_scan_result applies as in
  // the blocking call.
  vumo::interface::async_handle_call<ScannedDocument>(
      account, completion, user_data,
      [&](auto& parts, auto done) { Account::document_scan(parts, object->object, std::move(done)); },
      [](Result<ScannedDocument> scanned) -> Result<vumo_document_scan_result*> {
        if (!scanned) return std::unexpected(scanned.error());
        return new_scan_result(std::move(*scanned));
      });
}

}  // extern "C"
