#pragma once

// The SDK core's own QR drawing of any bytes, behind plain types: the core's headers and the
// binding's share names, so the test that uses the double reaches the core only through here.

#include <cstdint>
#include <string>
#include <vector>

namespace vumo::doubles::testing {

// The SVG the core draws for `data` (what the console shows); empty when it does not fit.
std::string CoreQrSvg(const std::vector<std::uint8_t>& data);

}  // namespace vumo::doubles::testing
