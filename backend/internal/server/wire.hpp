/*
 * Frames body data for HTTP/1.1 chunked transfer: a hexadecimal size line, the data, then a
 * terminator.
 */
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace zub::server {

// One chunk of a chunked body.
inline std::string chunk(std::string_view data) {
  // 26 bytes give the size line "1a"; empty data gives the same bytes as kLastChunk, which end the
  // body.
  char size[20];
  const auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
  std::string out(size, end);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace zub::server
