/*
 * Loads the MLS test vectors from the mls folder under VUMO_VECTORS_DIR and converts their hex
 * strings to and from bytes. An unreadable file or bad hex throws, so a test cannot go on with
 * empty data.
 */
#include "vector_support.hpp"

#include <fstream>
#include <stdexcept>

#include "encoding/hex.hpp"

namespace vumo::core::mls::testing {

nlohmann::json load_vectors(const std::string& file_name) {
  const std::string path = std::string(VUMO_VECTORS_DIR) + "/mls/" + file_name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read vector file " + path);
  return nlohmann::json::parse(in);
}

Bytes hex(const nlohmann::json& value) {
  auto decoded = vumo::core::encoding::hex_decode(value.get<std::string>());
  if (!decoded) throw std::runtime_error("bad hex in vector");
  return *decoded;
}

std::string hex_of(ByteView bytes) { return vumo::core::encoding::hex_encode(bytes); }

}  // namespace vumo::core::mls::testing
