#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "mls/codec.hpp"

namespace vumo::core::mls::testing {

// One working-group vector file, read from the shared fixtures at test time.
nlohmann::json load_vectors(const std::string& file_name);
Bytes hex(const nlohmann::json& value);
std::string hex_of(ByteView bytes);

}  // namespace vumo::core::mls::testing
