// The app's QR reader against codes drawn exactly as the console shows them: the SDK core's
// own symbol and SVG drawing, turned into pixels module by module, and read back byte for
// byte; and the screenshots a user saves.

#include "qr_image.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encoding/base64.hpp"
#include "core_qr_drawing.hpp"

namespace vumo::doubles {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Grey pixels, 0 black and 255 white, with the opacity of each.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> grey, alpha;

  Picture(int w, int h, std::uint8_t shade, std::uint8_t opacity)
      : width(w), height(h), grey(static_cast<std::size_t>(w) * h, shade), alpha(grey.size(), opacity) {}
  void fill(int x, int y, int size, std::uint8_t shade, std::uint8_t opacity) {
    for (int row = y; row < y + size; ++row) {
      for (int column = x; column < x + size; ++column) {
        grey[static_cast<std::size_t>(row) * width + column] = shade;
        alpha[static_cast<std::size_t>(row) * width + column] = opacity;
      }
    }
  }
};

int number_after(const std::string& text, std::size_t& at) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  EXPECT_EQ(error, std::errc());
  at = static_cast<std::size_t>(end - text.data());
  return value;
}

// The core's SVG, a white square and one path of dark squares, each "M x y h u v u H x V y",
// drawn `shown` pixels wide as a page shows it: with crisp edges, each edge on the nearest
// pixel boundary. It goes on `page` at (left, top); with `see_through` the white parts are
// left transparent, as a copied image may hold them.
void draw(const std::string& svg, Picture& page, int left, int top, bool see_through, int shown = 0) {
  std::size_t at = svg.find("width=\"");
  ASSERT_NE(at, std::string::npos);
  at += 7;
  const int size = number_after(svg, at);
  const double scale = shown == 0 ? 1.0 : static_cast<double>(shown) / size;
  const auto edge = [&](int unit) { return static_cast<int>(std::lround(unit * scale)); };
  if (!see_through) {
    for (int y = 0; y < edge(size); ++y) {
      for (int x = 0; x < edge(size); ++x) page.fill(left + x, top + y, 1, 255, 255);
    }
  }
  at = svg.find(" d=\"");
  ASSERT_NE(at, std::string::npos);
  at += 4;
  while (svg[at] == 'M') {
    ++at;
    const int x = number_after(svg, at);
    ++at;  // ' '
    const int y = number_after(svg, at);
    ++at;  // 'h'
    const int unit = number_after(svg, at);
    at = svg.find_first_of("M\"", at);
    ASSERT_NE(at, std::string::npos);
    for (int row = edge(y); row < edge(y + unit); ++row) {
      for (int column = edge(x); column < edge(x + unit); ++column) page.fill(left + column, top + row, 1, 0, 255);
    }
  }
  ASSERT_EQ(svg[at], '"');
}

std::string png_of(const Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_GA;
  std::vector<std::uint8_t> pixels;
  for (std::size_t i = 0; i < picture.grey.size(); ++i) {
    pixels.push_back(picture.grey[i]);
    pixels.push_back(picture.alpha[i]);
  }
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::string png(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr), 0) << image.message;
  png.resize(size);
  return png;
}

std::string svg_of(const Bytes& envelope) {
  std::string svg = testing::CoreQrSvg(envelope);
  EXPECT_FALSE(svg.empty());
  return svg;
}

// Envelopes of a login's sizes: the console's discovery request with its key package is an
// envelope of 550 bytes; a few either side reach the neighbouring symbol versions.
constexpr std::size_t kShortestLogin = 520;
constexpr std::size_t kLongestLogin = 580;

TEST(LoginQrCode, EveryLoginSizedEnvelopeIsReadBackExactly) {
  std::mt19937_64 random(0x51C0DE);
  std::uniform_int_distribution<std::size_t> length(kShortestLogin, kLongestLogin);
  std::uniform_int_distribution<int> byte(0, 255);
  constexpr int kEnvelopes = 1000;
  // The whole way the app goes, the image's address drawn by rsvg-convert, for some of them.
  constexpr int kThroughTheAddress = 20;
  int misread = 0;
  for (int i = 0; i < kEnvelopes; ++i) {
    Bytes envelope(length(random));
    for (auto& b : envelope) b = static_cast<std::uint8_t>(byte(random));
    const std::string svg = svg_of(envelope);
    ASSERT_FALSE(svg.empty());
    std::size_t at = svg.find("width=\"") + 7;
    const int size = number_after(svg, at);
    Picture picture(size, size, 255, 255);
    draw(svg, picture, 0, 0, false);
    const auto read = ReadQrCode(picture.grey, picture.width, picture.height);
    if (!read || *read != envelope) {
      ++misread;
      ADD_FAILURE() << "envelope " << i << " of " << envelope.size() << " bytes: "
                    << (read ? std::to_string(read->size()) + " other bytes read" : read.error());
    }
    // As a screenshot of the dialog holds it: 200 pixels wide, modules of one or two pixels.
    Picture dialog(240, 240, 255, 255);
    draw(svg, dialog, 20, 20, false, 200);
    const auto seen = ReadQrCode(dialog.grey, dialog.width, dialog.height);
    if (!seen || *seen != envelope) {
      ++misread;
      ADD_FAILURE() << "envelope " << i << " of " << envelope.size() << " bytes as the dialog shows it: "
                    << (seen ? std::to_string(seen->size()) + " other bytes read" : seen.error());
    }
    if (i < kThroughTheAddress) {
      const std::string address = "data:image/svg+xml;base64," +
                                  core::encoding::base64_encode(Bytes(svg.begin(), svg.end()));
      EXPECT_EQ(LoginCodeFromImage(address), core::encoding::base64url_encode(envelope)) << "envelope " << i;
    }
  }
  EXPECT_EQ(misread, 0) << "of " << kEnvelopes;
}

TEST(LoginQrCode, ScreenshotsAreReadWhereverTheCodeIsAndWhatIsNotACodeIsRefused) {
  const Bytes envelope(550, 0x30);  // all "0": the kind of byte a misreading reader appends
  const std::string svg = svg_of(envelope);
  const std::string expected = core::encoding::base64url_encode(envelope);

  Picture on_page(640, 480, 0xee, 255);
  draw(svg, on_page, 300, 150, false);
  // The dialog shows the code 200 pixels wide, whatever the SVG's own size.
  Picture in_dialog(640, 480, 0xee, 255);
  draw(svg, in_dialog, 220, 130, false, 200);
  // Copied from the browser: only the dark modules are opaque, the rest shows the page.
  Picture see_through(640, 480, 0, 0);
  draw(svg, see_through, 40, 20, true);
  const Picture blank(320, 240, 255, 255);

  struct Case {
    const char* name;
    std::string saved;
    std::string code;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"the code at its own size on a page", png_of(on_page), expected, ""},
      {"the code as the dialog shows it", png_of(in_dialog), expected, ""},
      {"transparent around the modules", png_of(see_through), expected, ""},
      {"a page without a code", png_of(blank), "", "no QR code"},
      {"not an image", std::string("\x89PNX\r\n\x1a\n\x01\x02", 10), "", "not a PNG image"},
      {"a cut PNG", png_of(on_page).substr(0, 100), "", "PNG image cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = LoginCodeFromSaved(c.saved);
    if (c.code.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    } else {
      EXPECT_EQ(read, c.code);
    }
  }
}

}  // namespace
}  // namespace vumo::doubles
