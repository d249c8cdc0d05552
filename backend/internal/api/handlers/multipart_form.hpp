#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/http.hpp"

namespace zub::handlers {

struct MultipartFile {
  std::string filename;
  std::string contentType;
  std::string content;
};

// A multipart/form-data body read whole: text fields and files by field name, in the order
// they came.
struct MultipartForm {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, std::vector<MultipartFile>, std::less<>> files;

  // The first text value of `name`, or empty.
  std::string Value(std::string_view name) const;
  // The first file of `name`, or null.
  const MultipartFile* File(std::string_view name) const;
};

// Bounds on what one form may hold, so a hostile body cannot make the parser allocate without
// end. The request body itself is already bounded by the server.
struct MultipartLimits {
  std::size_t maxBytes = 10 * 1024 * 1024;  // all part contents together
  std::size_t maxParts = 256;
  std::size_t maxHeaderBytes = 16 * 1024;  // the header block of one part
};

struct MultipartError {
  std::string text;
  bool tooLarge = false;  // a limit was exceeded: answered 413, not 400
};

// Reads the request's multipart/form-data body (RFC 7578). A part with a file name is a file;
// every other part is a text field.
std::expected<MultipartForm, MultipartError> ParseMultipartForm(const server::Request& request,
                                                                const MultipartLimits& limits = {});

// The missing-file error text.
inline constexpr std::string_view kMissingFile = "http: no such file";

}  // namespace zub::handlers
