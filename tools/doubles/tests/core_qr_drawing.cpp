/*
 * Makes a QR symbol from the bytes and renders it as SVG, or gives an empty string.
 */
#include "core_qr_drawing.hpp"

#include "event/qr.hpp"

namespace vumo::doubles::testing {

std::string CoreQrSvg(const std::vector<std::uint8_t>& data) {
  const auto symbol = core::event::make_qr_symbol(data);
  return symbol ? core::event::render_qr_svg(*symbol) : std::string();
}

}  // namespace vumo::doubles::testing
