#pragma once

// Reading a login code the way a phone's camera would: from the QR image the console shows.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account_double.hpp"

namespace vumo::doubles {

// The text form of the code in `shown`: either that text itself, or the image as the browser
// holds it ("data:image/svg+xml;base64,..."), which is drawn with rsvg-convert from the system
// and read here.
Expected<std::string> LoginCodeFromImage(std::string_view shown);

// The same from what a user saved: a PNG screenshot with the code anywhere in it, for
// instance of the whole sign-in dialog; or, when `saved` is text, the image's address or the
// code's text as above.
Expected<std::string> LoginCodeFromSaved(std::string_view saved);

// The bytes a QR code anywhere in a grey image holds (one byte a pixel, 0 black, rows top
// to bottom), exactly as they were put in: binary data comes back unconverted.
Expected<std::vector<std::uint8_t>> ReadQrCode(std::span<const std::uint8_t> grey, int width, int height);

}  // namespace vumo::doubles
