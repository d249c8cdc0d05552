#pragma once

// QR code symbols of byte data (model 2, level M, smallest version, best mask, quiet zone of
// 4 modules) and their two text renderings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "message/content.hpp"

namespace vumo::core::event {

// `vumo_qr_code_encoding`.
enum class QrCodeEncoding : std::uint32_t { Svg = 0, Unicode = 1 };

inline constexpr int kQrQuietZone = 4;

// A symbol's modules without the quiet zone; `dark[y * size + x]`.
struct QrSymbol {
  int version = 0;
  int size = 0;
  std::vector<bool> dark;

  bool is_dark(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// Absent when the data does not fit version 40 at level M.
std::optional<QrSymbol> make_qr_symbol(message::ByteView data);

// One line of SVG, no final newline; dark modules as path commands over a white square.
std::string render_qr_svg(const QrSymbol& symbol);
// Half-block characters, two rows per line, light parts drawn; lines joined by "\n".
std::string render_qr_unicode(const QrSymbol& symbol);

}  // namespace vumo::core::event
