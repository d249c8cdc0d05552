/*
 * Encodes bytes as a QR symbol and draws it as SVG or as text. The encoder copies the library's
 * modules into a plain grid, and both renderers work from that grid alone, adding the quiet zone
 * by shifting coordinates. An instance of the grid can therefore be drawn repeatedly without
 * encoding again.
 */
#include "event/qr.hpp"

#include <qrcodegen.hpp>

#include <algorithm>

namespace vumo::core::event {

namespace {

// The drawing is this many pixels wide at least; modules stay whole pixels.
constexpr int kMinimumImageSize = 200;

}  // namespace

std::optional<QrSymbol> make_qr_symbol(message::ByteView data) {
  // Only the library's too-long error becomes an absent result; other exceptions, such as a failed
  // allocation, pass through to the caller.
  try {
    // Level M is part of the format: the library must not raise it when a version has room.
    const auto code = qrcodegen::QrCode::encodeSegments(
        {qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(data.begin(), data.end()))},
        qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION,
        /*mask=*/-1, /*boostEcl=*/false);
    QrSymbol symbol;
    symbol.version = code.getVersion();
    symbol.size = code.getSize();
    symbol.dark.resize(static_cast<std::size_t>(symbol.size) * symbol.size);
    for (int y = 0; y < symbol.size; ++y) {
      for (int x = 0; x < symbol.size; ++x) symbol.dark[static_cast<std::size_t>(y) * symbol.size + x] = code.getModule(x, y);
    }
    return symbol;
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
}

std::string render_qr_svg(const QrSymbol& symbol) {
  const int width = symbol.size + 2 * kQrQuietZone;
  // Rounds up, so the image reaches the minimum width. A version 1 symbol has 21 modules and a
  // width of 29: (200 + 28) / 29 gives 7 pixels per module and an image of 203.
  const int unit = std::max(1, (kMinimumImageSize + width - 1) / width);
  const std::string image = std::to_string(width * unit);
  const std::string unit_text = std::to_string(unit);

  std::string svg;
  svg.reserve(256 + symbol.dark.size() * 24);
  svg += "<?xml version=\"1.0\" standalone=\"yes\"?>";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + image + "\" height=\"" + image +
         "\" viewBox=\"0 0 " + image + " " + image + "\" shape-rendering=\"crispEdges\">";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + image + "\" height=\"" + image + "\" fill=\"#ffffff\"/>";
  svg += "<path fill=\"#000000\" d=\"";
  for (int y = 0; y < symbol.size; ++y) {
    const std::string top = std::to_string((y + kQrQuietZone) * unit);
    for (int x = 0; x < symbol.size; ++x) {
      if (!symbol.is_dark(x, y)) continue;
      const std::string left = std::to_string((x + kQrQuietZone) * unit);
      // Each dark module is a closed square: right, down, then back to the absolute left and top.
      // The module at 0,0 with a unit of 7 gives M28 28h7v7H28V28.
      svg += 'M';
      svg += left;
      svg += ' ';
      svg += top;
      svg += 'h';
      svg += unit_text;
      svg += 'v';
      svg += unit_text;
      svg += 'H';
      svg += left;
      svg += 'V';
      svg += top;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

std::string render_qr_unicode(const QrSymbol& symbol) {
  const int width = symbol.size + 2 * kQrQuietZone;
  // Light modules and the quiet zone are 1: the blocks draw the light parts.
  auto light = [&](int x, int y) {
    if (y >= width) return 0;  // the partner of the last, unpaired row
    const int sx = x - kQrQuietZone, sy = y - kQrQuietZone;
    if (sx < 0 || sy < 0 || sx >= symbol.size || sy >= symbol.size) return 1;
    return symbol.is_dark(sx, sy) ? 0 : 1;
  };
  static constexpr const char* kBlocks[] = {" ", "\xe2\x96\x84", "\xe2\x96\x80", "\xe2\x96\x88"};
  std::string text;
  // Each block takes up to three UTF-8 bytes, plus one newline per line.
  text.reserve(static_cast<std::size_t>((width + 1) / 2) * (static_cast<std::size_t>(width) * 3 + 1));
  for (int y = 0; y < width; y += 2) {
    if (y > 0) text += '\n';
    // The upper module counts 2 and the lower 1: light above dark gives index 2, the upper half
    // block.
    for (int x = 0; x < width; ++x) text += kBlocks[2 * light(x, y) + light(x, y + 1)];
  }
  return text;
}

}  // namespace vumo::core::event
