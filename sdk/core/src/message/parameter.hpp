#pragma once

// Typed values of a verification request's parameters, in the encodings of the `type`
// number: integers and floats little-endian, their width given by the value's length.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "error/sdk_error.hpp"
#include "message/content.hpp"

namespace vumo::core::message {

// The `type` wire numbers. No other number is written.
enum class ParameterEncoding : std::int32_t {
  Bytes = 0,
  String = 1,
  Bool = 2,
  Signed = 3,
  Unsigned = 4,
  Float = 5,
  ArrayBytes = 6,
  ArrayString = 7,
};

struct ByteArray {
  std::vector<Bytes> values;
  friend bool operator==(const ByteArray&, const ByteArray&) = default;
};
struct StringArray {
  std::vector<std::string> values;
  friend bool operator==(const StringArray&, const StringArray&) = default;
};

using ParameterValue = std::variant<Bytes, std::string, bool, std::int8_t, std::int16_t, std::int32_t,
                                    std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t,
                                    float, double, ByteArray, StringArray>;

Parameter make_parameter(std::string key, const ParameterValue& value);

// MessageUnsupportedParameterType for a `type` number outside 0 to 7 (never read as some
// other type), a width the type does not allow, a boolean byte other than 0 or 1, or an
// array that does not decode; text values must be UTF-8.
Result<ParameterValue> read_parameter(const Parameter& parameter);

}  // namespace vumo::core::message
