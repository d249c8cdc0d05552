/*
 * Converts each `ParameterValue` alternative to a type number with raw bytes, and back. The type
 * number gives only the family, such as signed or float; the byte length then picks the exact
 * width, so a value returns as the same alternative it was written from. Reading checks length and
 * content before it builds a value and reports every rejection as the same error.
 */
#include "message/parameter.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

#include "log/log.hpp"
#include "message/content.pb.h"
#include "message/wire_check.hpp"

namespace vumo::core::message {

namespace {

// The number helpers copy memory as it stands, without swapping bytes, so the wire order is right
// only on a little-endian target.
static_assert(std::endian::native == std::endian::little, "parameter values are little-endian");

template <class Number>
Bytes little_endian(Number number) {
  Bytes bytes(sizeof(Number));
  std::memcpy(bytes.data(), &number, sizeof(Number));
  return bytes;
}

// `bytes` must hold at least sizeof(Number) bytes, as nothing is checked here; callers pick Number
// from the length. The memcpy also avoids a misaligned read.
template <class Number>
Number read_number(const Bytes& bytes) {
  Number number;
  std::memcpy(&number, bytes.data(), sizeof(Number));
  return number;
}

// Byte arrays and text arrays share this one wire message, so only the parameter's type number
// tells them apart. An empty array becomes zero bytes.
template <class Element>
Bytes encode_array(const std::vector<Element>& values) {
  wire::ParameterArray array;
  for (const auto& value : values) array.add_values()->assign(value.begin(), value.end());
  Bytes bytes(array.ByteSizeLong());
  array.SerializeWithCachedSizesToArray(bytes.data());
  return bytes;
}

Result<ParameterValue> unsupported() { return fail(SdkErrorKind::MessageUnsupportedParameterType); }

}  // namespace

Parameter make_parameter(std::string key, const ParameterValue& value) {
  Parameter parameter;
  parameter.key = std::move(key);
  // The order of the branches matters: bool counts as an integral type, so it must be caught
  // before the integer branch or it would be written as Unsigned. As an example, an int16_t of 258
  // gets type 3 and the bytes 02 01. The last branch takes whatever is left, today StringArray
  // alone, so a new alternative needs its own branch above it.
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, Bytes>) {
          parameter.type = static_cast<std::int32_t>(ParameterEncoding::Bytes);
          parameter.value = item;
        } else if constexpr (std::is_same_v<T, std::string>) {
          parameter.type = static_cast<std::int32_t>(ParameterEncoding::String);
          parameter.value.assign(item.begin(), item.end());
        } else if constexpr (std::is_same_v<T, bool>) {
          parameter.type = static_cast<std::int32_t>(ParameterEncoding::Bool);
          parameter.value = {static_cast<std::uint8_t>(item ? 1 : 0)};
        } else if constexpr (std::is_floating_point_v<T>) {
          parameter.type = static_cast<std::int32_t>(ParameterEncoding::Float);
          parameter.value = little_endian(item);
        } else if constexpr (std::is_integral_v<T>) {
          parameter.type = static_cast<std::int32_t>(std::is_signed_v<T> ? ParameterEncoding::Signed
                                                                         : ParameterEncoding::Unsigned);
          parameter.value = little_endian(item);
        } else if constexpr (std::is_same_v<T, ByteArray>) {
          parameter.type = static_cast<std::int32_t>(ParameterEncoding::ArrayBytes);
          parameter.value = encode_array(item.values);
        } else {
          parameter.type = static_cast<std::int32_t>(ParameterEncoding::ArrayString);
          parameter.value = encode_array(item.values);
        }
      },
      value);
  return parameter;
}

Result<ParameterValue> read_parameter(const Parameter& parameter) {
  const Bytes& value = parameter.value;
  switch (parameter.type) {
    case static_cast<std::int32_t>(ParameterEncoding::Bytes):
      return ParameterValue(value);
    case static_cast<std::int32_t>(ParameterEncoding::String):
      if (!wire_check::is_utf8(value)) return unsupported();
      return ParameterValue(std::string(value.begin(), value.end()));
    case static_cast<std::int32_t>(ParameterEncoding::Bool):
      // The length is tested first, so an empty value is refused before its first byte is looked
      // at.
      if (value.size() != 1 || value[0] > 1) return unsupported();
      return ParameterValue(value[0] == 1);
    case static_cast<std::int32_t>(ParameterEncoding::Signed):
      // The result keeps the width it was sent in: bytes 02 01 come back as an int16_t of 258, not
      // as a wider integer. Lengths such as 0 or 3 match no width and are refused.
      switch (value.size()) {
        case 1: return ParameterValue(read_number<std::int8_t>(value));
        case 2: return ParameterValue(read_number<std::int16_t>(value));
        case 4: return ParameterValue(read_number<std::int32_t>(value));
        case 8: return ParameterValue(read_number<std::int64_t>(value));
        default: return unsupported();
      }
    case static_cast<std::int32_t>(ParameterEncoding::Unsigned):
      switch (value.size()) {
        case 1: return ParameterValue(read_number<std::uint8_t>(value));
        case 2: return ParameterValue(read_number<std::uint16_t>(value));
        case 4: return ParameterValue(read_number<std::uint32_t>(value));
        case 8: return ParameterValue(read_number<std::uint64_t>(value));
        default: return unsupported();
      }
    case static_cast<std::int32_t>(ParameterEncoding::Float):
      if (value.size() == 4) return ParameterValue(read_number<float>(value));
      if (value.size() == 8) return ParameterValue(read_number<double>(value));
      return unsupported();
    case static_cast<std::int32_t>(ParameterEncoding::ArrayBytes):
    case static_cast<std::int32_t>(ParameterEncoding::ArrayString): {
      wire::ParameterArray array;
      // The decoder's text goes only to the log; the caller sees the general unsupported-type
      // error.
      if (auto failure = wire_check::parse(array, value)) {
        if (log::enabled(log::Level::Warn)) {
          log::write(log::Level::Warn, "vumo_sdk::message::credential", "protobuf decode error: " + *failure);
        }
        return unsupported();
      }
      if (parameter.type == static_cast<std::int32_t>(ParameterEncoding::ArrayBytes)) {
        ByteArray out;
        for (const auto& element : array.values()) out.values.emplace_back(element.begin(), element.end());
        return ParameterValue(std::move(out));
      }
      StringArray out;
      // One element that is not UTF-8 rejects the whole array. Each element is checked before it
      // is moved out, and moving is fine because `array` is local and not used again.
      for (auto& element : *array.mutable_values()) {
        if (!wire_check::is_utf8({reinterpret_cast<const std::uint8_t*>(element.data()), element.size()})) {
          return unsupported();
        }
        out.values.push_back(std::move(element));
      }
      return ParameterValue(std::move(out));
    }
    default:
      return unsupported();
  }
}

}  // namespace vumo::core::message
