/*
 * Draws text as a QR code in block characters, packing two rows of modules into each line of text;
 * empty or unencodable text gives nullopt.
 */
#include "zu/sync/cli/qr_terminal.hpp"

#include <qrencode.h>

#include <memory>

namespace zu::sync::cli {

std::optional<std::string> qr_terminal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::nullopt;
  // The QR standard asks for a light margin four modules wide.
  constexpr int kQuiet = 4;
  const int n = code->width;
  const int side = n + 2 * kQuiet;
  const auto dark = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    if (x < 0 || y < 0 || x >= n || y >= n) return false;
    // In libqrencode the lowest bit of each byte marks a dark module.
    return (code->data[y * n + x] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y);
      // The side is odd, so the last line has no lower row: 21 modules give 29 rows and 15 lines.
      const bool bottom = y + 1 < side && dark(x, y + 1);
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace zu::sync::cli
