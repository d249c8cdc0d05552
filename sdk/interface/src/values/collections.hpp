#pragma once

// Conversions between the type collections of the flat interface and the core's plain lists of
// texts, and the document scan result, for the exports of other families that take or hand out
// such values.

#include <string>
#include <string_view>
#include <vector>

#include "records/values.hpp"
#include "transport/rpc/rpc.hpp"

namespace vumo::interface::collections {

// A new collection holding NUL-terminated copies of the texts, in order; NULL when a text holds
// a NUL byte (it has no NUL-terminated form).
vumo_collection_credential_type* credential_types_from_list(const std::vector<std::string>& types);
vumo_collection_presentation_type* presentation_types_from_list(const std::vector<std::string>& types);
vumo_collection_credential_claim_field* claim_fields_from_list(const std::vector<std::string>& fields);

// The collection's texts as owned copies, in order.
std::vector<std::string> credential_types_to_list(const vumo_collection_credential_type& types);
std::vector<std::string> presentation_types_to_list(const vumo_collection_presentation_type& types);

// Views of the collection's texts, in order, valid as long as the collection.
std::vector<std::string_view> credential_type_strings(const vumo_collection_credential_type& types);

// Takes the scan over; NULL when its document type holds a NUL byte.
vumo_document_scan_result* document_scan_result_from_scan(core::transport::rpc::ScannedDocument scan);

}  // namespace vumo::interface::collections
