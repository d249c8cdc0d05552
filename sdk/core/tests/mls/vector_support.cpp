#include "vector_support.hpp"

#include <fstream>
#include <stdexcept>

#include "encoding/hex.hpp"

namespace vumo::core::mls::testing {

nlohmann::json load_vectors(const std::string& file_name) {
  std::ifstream in(std::string(VUMO_SHARED_DIR) + "/vectors/mls/" + file_name);
  if (!in) throw std::runtime_error("missing vector file " + file_name);
  return nlohmann::json::parse(in);
}

Bytes hex(const nlohmann::json& value) {
  auto decoded = vumo::core::encoding::hex_decode(value.get<std::string>());
  if (!decoded) throw std::runtime_error("bad hex in vector");
  return *decoded;
}

std::string hex_of(ByteView bytes) { return vumo::core::encoding::hex_encode(bytes); }

}  // namespace vumo::core::mls::testing
