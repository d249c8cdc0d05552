#include <array>
#include <cstddef>

#include "vumo.h"

namespace {

// Every code named by the data file must carry the same number in the public header, so the
// two can only disagree at compile time, never in a caller's hands.
#define VUMO_SDK_ERROR(variant, code, status, text) \
  static_assert(status == (code), #status " is numbered differently in vumo.h");
#define VUMO_INTERFACE_STATUS(code, status, text) \
  static_assert(status == (code), #status " is numbered differently in vumo.h");
#include "error/sdk_errors.def"

struct MessageTable {
  std::array<const char*, VUMO_STATUS_COUNT> texts{};
  std::array<int, VUMO_STATUS_COUNT> rows_per_code{};
};

// Constant data indexed by code: a lookup is one bounds check and one load, needs no
// initialisation at run time, and so is safe from any number of threads at once.
constexpr MessageTable build_messages() {
  MessageTable table;
  auto put = [&table](int code, const char* text) {
    table.texts[static_cast<std::size_t>(code)] = text;
    ++table.rows_per_code[static_cast<std::size_t>(code)];
  };
#define VUMO_SDK_ERROR(variant, code, status, text) put(code, text);
#define VUMO_INTERFACE_STATUS(code, status, text) put(code, text);
#include "error/sdk_errors.def"
  return table;
}

constexpr MessageTable kMessages = build_messages();

constexpr bool every_code_named_once() {
  for (int rows : kMessages.rows_per_code) {
    if (rows != 1) return false;
  }
  return true;
}
static_assert(every_code_named_once(), "every status code needs exactly one row in the data file");

}  // namespace

extern "C" VUMO_EXPORT const char* vumo_status_message(vumo_status status) {
  // Callers only hold codes the library gave them, but a stray value must not read outside
  // the table.
  if (status >= VUMO_STATUS_COUNT) return kMessages.texts[STATUS_UNKNOWN];
  return kMessages.texts[static_cast<std::size_t>(status)];
}
