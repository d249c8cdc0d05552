#pragma once

// Reading a login code the way a phone's camera would: from the QR image the console shows.

#include <string>
#include <string_view>

#include "account_double.hpp"

namespace vumo::doubles {

// The text form of the code in `shown`: either that text itself, or the image as the browser
// holds it ("data:image/svg+xml;base64,..."), which is rendered with rsvg-convert and read with
// zbarimg, both from the system.
Expected<std::string> LoginCodeFromImage(std::string_view shown);

// The same from what a user saved: a screenshot (PNG, or any other image zbarimg reads) with the
// code anywhere in it, for instance of the whole sign-in dialog; or, when `saved` is text, the
// image's address or the code's text as above.
Expected<std::string> LoginCodeFromSaved(std::string_view saved);

}  // namespace vumo::doubles
