// The native-messaging host: the process a browser starts for the extension.
// It relays length-prefixed messages from standard input to the running
// program's browser socket as JSON lines, and the lines that come back to
// standard output; with no program to reach it answers each message itself and
// can start the program in the background. One host per process: the main
// thread reads input, a relay thread (connected mode only) writes output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zu/error.hpp"

namespace zu::pass::browser {

// Incoming messages hold at most this many bytes.
inline constexpr std::uint32_t kMaxNativeMessage = 1048576;

struct EndOfInput {};
// The next message's bytes, the end of input (also inside a length field), or
// an error ("message too large" for a length above the limit; its body is not read).
Result<std::variant<std::vector<std::uint8_t>, EndOfInput>> read_native_message(int fd);
// Length (native byte order) and text; everything written or an error.
Status write_native_message(int fd, std::string_view text);

struct HostOptions {
  std::optional<std::string> executable;  // started with --background on "launch"
  int in_fd = 0;
  int out_fd = 1;
};

// Runs until input ends, an error, or the program closes the connection (the
// relay thread then ends the process with status 0).
Status run_browser_host(const HostOptions& options);

}  // namespace zu::pass::browser
