#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vumo::binding::event {

// Bytes in the URL-safe base64 alphabet of RFC 4648 section 5, without "=" fill: the text form
// of an anonymous message, which the flat interface reads back.
std::string encodeURLBase64(std::span<const std::uint8_t> bytes);

}  // namespace vumo::binding::event
