/*
 * Exports the C calls that issue, countersign, store and look up verifiable presentations. Signing
 * has two stages: a store frame finds the signers, then the presentation is signed with the
 * network time outside the frame. The look-ups differ in the query they pass to one shared
 * template, which runs it in a frame, decodes the rows from JSON and builds a collection for the
 * caller. Failures along these paths come back as a status.
 */
#include <string>
#include <utility>
#include <vector>

#include "account/frames.hpp"
#include "account/handle.hpp"
#include "credential/presentation.hpp"
#include "credential/store.hpp"
#include "records/values.hpp"
#include "storage/credential_queries.hpp"

namespace {

namespace credential = vumo::core::credential;
namespace query = vumo::core::storage::query;
using vumo::core::Result;
using vumo::core::account::operation::network_now_seconds;
using vumo::core::storage::Connection;
using vumo::interface::status_of;
using Presentations = std::vector<credential::VerifiablePresentation>;

// Decoding runs after the transaction; one row that does not decode fails the whole lookup.
Result<Presentations> decode(const std::vector<query::Bytes>& rows) {
  Presentations presentations;
  presentations.reserve(rows.size());
  for (const auto& row : rows) {
    // The view carries the row's size, so the stored JSON needs no terminating NUL.
    auto read = credential::VerifiablePresentation::from_json(
        std::string_view(reinterpret_cast<const char*>(row.data()), row.size()));
    if (!read) return std::unexpected(read.error());
    presentations.push_back(std::move(*read));
  }
  return presentations;
}

// Runs the given query and hands its rows out as a collection. The query decides which rows match;
// the null account, the decoding and the ownership of the result are dealt with here for all three
// look-ups.
template <class Query>
vumo_status lookup(vumo_account* account, vumo_collection_verifiable_presentation** out, Query query) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  auto rows = vumo::interface::local_store_frame(*account, query);
  if (!rows) return status_of(rows);
  auto presentations = decode(*rows);
  if (!presentations) return status_of(presentations);
  // Allocated after the last step that can return an error status, so no such return has a
  // collection to free. If the query gives no rows, the caller gets an empty collection and
  // STATUS_OK.
  auto* collection = new vumo_collection_verifiable_presentation{};
  collection->elements.reserve(presentations->size());
  // The elements are moved out of the decoded vector, which is not used afterwards.
  for (auto& element : *presentations) collection->push(std::move(element));
  *out = collection;
  return STATUS_OK;
}

}  // namespace

extern "C" {

// Leaves the unsigned presentation as it is and hands out a new, signed handle.
VUMO_EXPORT vumo_status vumo_account_presentation_issue(vumo_account* account, const vumo_presentation* presentation,
                                                        vumo_verifiable_presentation** out) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  const auto& unsigned_presentation = presentation->presentation;
  // The store is locked only for the key look-ups; signing follows once it is free.
  auto signers = vumo::interface::local_store_frame(*account, [&](Connection& connection) {
    return credential::presentation::issuing_signers(connection, unsigned_presentation);
  });
  if (!signers) return status_of(signers);
  auto issued = unsigned_presentation.sign(*signers, network_now_seconds());
  if (!issued) return status_of(issued);
  *out = new vumo_verifiable_presentation{std::move(*issued)};
  return STATUS_OK;
}

// Adds to the presentation in place: no new handle is made, and the caller's own one carries the
// result.
VUMO_EXPORT vumo_status vumo_account_presentation_sign(vumo_account* account,
                                                       vumo_verifiable_presentation* presentation) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // A non-const reference into the handle, so that sign below changes the caller's presentation
  // and not a copy.
  auto& signed_presentation = presentation->presentation;
  auto signers = vumo::interface::local_store_frame(*account, [&](Connection& connection) {
    return credential::presentation::countersigning_signers(connection, signed_presentation);
  });
  if (!signers) return status_of(signers);
  // The time is taken after the key look-ups, so a wait for the store does not make it stale.
  return status_of(signed_presentation.sign(*signers, network_now_seconds()));
}

VUMO_EXPORT vumo_status vumo_account_presentation_store(vumo_account* account,
                                                        const vumo_verifiable_presentation* presentation) {
  if (account == nullptr) return STATUS_ACCOUNT_NOT_CONFIGURED;
  // This call loads the connection itself instead of going through local_store_frame, so it has to
  // test for an absent one. The local keeps what was loaded for as long as store uses it.
  auto connection = account->core->storage()->load();
  if (!connection) return STATUS_ACCOUNT_NOT_CONFIGURED;
  return status_of(credential::presentation::store(*connection, presentation->presentation));
}

VUMO_EXPORT vumo_status vumo_account_presentation_lookup(vumo_account* account,
                                                         vumo_collection_verifiable_presentation** out) {
  return lookup(account, out, [](Connection& connection) { return query::presentation_all(connection); });
}

VUMO_EXPORT vumo_status vumo_account_presentation_lookup_by_holder(vumo_account* account,
                                                                   const vumo_signing_public_key* holder,
                                                                   vumo_collection_verifiable_presentation** out) {
  return lookup(account, out,
                [&](Connection& connection) { return query::presentation_by_holder(connection, holder->bytes); });
}

VUMO_EXPORT vumo_status vumo_account_presentation_lookup_by_presentation_type(
    vumo_account* account, const vumo_collection_presentation_type* presentation_type,
    vumo_collection_verifiable_presentation** out) {
  // These views borrow the text of the caller's elements, which must stay unchanged until the key
  // is encoded.
  std::vector<std::string_view> names;
  names.reserve(presentation_type->size());
  for (const auto& element : presentation_type->elements) names.emplace_back(*element);
  // The whole list is encoded into one key and looked up with one query, not type by type.
  const std::string key = credential::encode_type_list_str(names);
  // A view into key, not a copy, so key has to live until lookup has returned.
  const query::ByteView bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  return lookup(account, out, [&](Connection& connection) { return query::presentation_by_type(connection, bytes); });
}

}  // extern "C"
