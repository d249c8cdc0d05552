/*
 * Translates between the four numberings of the content kinds and reads numbers received from
 * outside into enums. Variant order is the hub: tables lead from it to the wire and interface
 * numbers, and one leads from the wire number to the kind code. Range checks come before the casts
 * and the lookup by received number, so a foreign number ends as "unknown" or absent.
 */
#include "message/content.hpp"

#include <array>

namespace vumo::core::message {

namespace {

// Indexed by the kind's order.
constexpr std::array<WireContentType, kContentKindCount> kWireByOrder = {1, 2, 14, 3, 4, 5, 12,
                                                                          13, 6, 7, 8, 9, 10, 11};
constexpr std::array<InterfaceContentType, kContentKindCount> kInterfaceByOrder = {
    2, 3, 4, 5, 6, 7, 14, 15, 8, 9, 10, 11, 12, 13};
// Indexed by the wire number 0 to 14.
constexpr std::array<ContentKindCode, 15> kCodeByWire = {1, 2, 3, 5, 6, 7, 10, 11,
                                                         12, 13, 14, 15, 8, 9, 4};

}  // namespace

ResponseStatus response_status(const ResponseHeader& header) {
  if (header.status < 0 || header.status > 8) return ResponseStatus::Unknown;
  return static_cast<ResponseStatus>(header.status + 1);
}

std::int32_t response_status_number(ResponseStatus status) {
  return static_cast<std::int32_t>(status) - 1;
}

std::optional<ComparisonOperator> comparison_operator(const PresentationDetailParameter& parameter) {
  if (parameter.operator_number < 0 || parameter.operator_number > 5) return std::nullopt;
  return static_cast<ComparisonOperator>(parameter.operator_number);
}

// The lambda's explicit `ByteView` return type matters: a deduced type would copy the id, and the
// view would then point into a destroyed temporary.
ByteView Content::id() const {
  return std::visit([](const auto& kind) -> ByteView { return kind.header.id; }, value);
}

std::optional<ContentKind> kind_of_code(ContentKindCode code) {
  if (code < 2 || code > 15) return std::nullopt;
  return static_cast<ContentKind>(code - 2);
}

WireContentType wire_content_type_from_i32_or_unknown(std::int32_t content_type) {
  return content_type >= 0 && content_type <= 14 ? content_type : 0;
}

// Must agree with `kWireByOrder` and `kind_code_of`: a signing request has order 6, wire number
// 12, and entry 12 here is 8, which is 6 + 2.
ContentKindCode content_kind_code_from_wire(WireContentType wire) {
  if (wire < 0 || wire > 14) return 1;
  return kCodeByWire[static_cast<std::size_t>(wire)];
}

WireContentType wire_content_type_of(ContentKind kind) {
  return kWireByOrder[static_cast<std::size_t>(kind)];
}

InterfaceContentType interface_content_type_of(ContentKind kind) {
  return kInterfaceByOrder[static_cast<std::size_t>(kind)];
}

}  // namespace vumo::core::message
