// The pairing link as a QR code drawn with text for a terminal: error
// correction M, the smallest version that fits, a quiet zone of four modules,
// and one line per two module rows ("▀" top dark, "▄" bottom dark, "█" both,
// a blank for neither). Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zu::sync::cli {

// The lines of the code, each ended by a line feed; nothing when the text
// cannot be encoded.
std::optional<std::string> qr_terminal(std::string_view text);

}  // namespace zu::sync::cli
