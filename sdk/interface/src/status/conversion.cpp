#include "status/conversion.hpp"

#include <array>
#include <cstddef>

namespace vumo::interface {

namespace {

struct Row {
  core::SdkErrorKind kind;
  vumo_status status;
};

// Keyed by the variant: the data file lists the variants in declaration order.
constexpr std::array<Row, core::sdk_error_kind_count> error_status_table = {{
#define VUMO_SDK_ERROR(variant, code, status, text) {core::SdkErrorKind::variant, status},
#include "error/sdk_errors.def"
}};

constexpr bool table_keyed_by_variant() {
  for (std::size_t i = 0; i < error_status_table.size(); ++i) {
    if (static_cast<std::size_t>(error_status_table[i].kind) != i) return false;
  }
  return true;
}
static_assert(table_keyed_by_variant(), "the conversion table must be indexed by the variant");

}  // namespace

vumo_status error_to_status(core::SdkError error) noexcept {
  const auto index = static_cast<std::size_t>(error.kind());
  // Only a value forged by a cast can fall outside; it must still never read as success.
  if (index >= error_status_table.size()) return STATUS_UNKNOWN;
  return error_status_table[index].status;
}

}  // namespace vumo::interface
