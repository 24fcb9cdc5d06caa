// Relay frames: how the one byte stream of a relay connection is cut into
// messages, channel datagrams and keep-alives (kind, 32-bit big-endian length,
// content; at most 64 KiB of content). Pure values and functions; a decoder
// belongs to one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zu/error.hpp"

namespace zu::net {

inline constexpr std::size_t kRelayFrameLimit = 65'536;
inline constexpr std::size_t kRelayFrameHeader = 5;

struct RelayMessageFrame {
  std::vector<std::uint8_t> body;  // compact JSON of one message
  friend bool operator==(const RelayMessageFrame&, const RelayMessageFrame&) = default;
};
struct RelayDatagramFrame {
  std::uint64_t channel = 0;
  std::vector<std::uint8_t> body;
  friend bool operator==(const RelayDatagramFrame&, const RelayDatagramFrame&) = default;
};
struct RelayKeepAliveFrame {
  friend bool operator==(const RelayKeepAliveFrame&, const RelayKeepAliveFrame&) = default;
};

struct RelayFrame {
  using Message = RelayMessageFrame;
  using Datagram = RelayDatagramFrame;
  using KeepAlive = RelayKeepAliveFrame;
  std::variant<Message, Datagram, KeepAlive> v;
  friend bool operator==(const RelayFrame&, const RelayFrame&) = default;
};

// The frame's bytes appended to `out`; "trama demasiado grande" (nothing
// appended) when the content would pass the limit.
Status encode_mux_frame(const RelayFrame& frame, std::vector<std::uint8_t>& out);

// Takes frames off the stream's bytes as they arrive. After an error the
// decoder is spent: the stream cannot be resynchronised.
class RelayFrameDecoder {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole frame, nothing until more bytes come. Errors:
  // "trama demasiado grande ({length})", "trama desconocida {kind}".
  Result<std::optional<RelayFrame>> next();
  // At the end of the stream: fine inside the 5 header bytes (a normal end),
  // "early eof" inside a frame's content.
  Status finish() const;
  std::size_t buffered() const noexcept { return buf_.size() - at_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t at_ = 0;
};

}  // namespace zu::net
