/*
 * Turns relay frames into bytes and back. A frame is a kind byte, a four-byte big-endian length
 * and the content; a datagram's content begins with an eight-byte channel id. The encoder appends
 * to the caller's buffer, so frames can be packed back to back. The decoder takes bytes in pieces
 * of any size through feed(), and next() hands out whole frames until it returns nothing and needs
 * more.
 */
#include "zu/net/relay/frame.hpp"

#include <algorithm>

namespace zu::net {

namespace {
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

// The size check comes before the first write, so a refused frame leaves `out` as it was. A
// datagram with a 3-byte body has length 11 and takes 16 bytes; a keep-alive has length 0 and
// takes 5.
Status encode_mux_frame(const RelayFrame& frame, std::vector<std::uint8_t>& out) {
  std::uint8_t kind = 3;
  std::size_t length = 0;
  const std::vector<std::uint8_t>* body = nullptr;
  const RelayDatagramFrame* datagram = std::get_if<RelayDatagramFrame>(&frame.v);
  if (const auto* m = std::get_if<RelayMessageFrame>(&frame.v)) {
    kind = 1;
    body = &m->body;
    length = body->size();
  } else if (datagram != nullptr) {
    kind = 2;
    body = &datagram->body;
    length = 8 + body->size();
  }
  if (length > kRelayFrameLimit) return fail("trama demasiado grande");
  out.reserve(out.size() + kRelayFrameHeader + length);
  out.push_back(kind);
  put_be(out, length, 4);
  if (datagram != nullptr) put_be(out, datagram->channel, 8);
  if (body != nullptr) out.insert(out.end(), body->begin(), body->end());
  return {};
}

void RelayFrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  // Compact what was consumed once it dominates, so the buffer stays near one frame.
  if (at_ > 0 && at_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// An error does not advance at_, so the decoder stays on the bad frame and later calls fail the
// same way.
Result<std::optional<RelayFrame>> RelayFrameDecoder::next() {
  if (buffered() < kRelayFrameHeader) return std::optional<RelayFrame>();
  const std::uint8_t* p = buf_.data() + at_;
  const std::uint8_t kind = p[0];
  const std::uint64_t length = get_be(p + 1, 4);
  if (length > kRelayFrameLimit) return fail("trama demasiado grande (" + std::to_string(length) + ")");
  if (buffered() < kRelayFrameHeader + length) return std::optional<RelayFrame>();
  const std::uint8_t* content = p + kRelayFrameHeader;
  RelayFrame frame;
  switch (kind) {
    case 1:
      frame.v = RelayMessageFrame{std::vector<std::uint8_t>(content, content + length)};
      break;
    case 2:
      // Exactly 8 is valid: a channel id with an empty body.
      if (length < 8) return fail("trama desconocida 2");
      frame.v = RelayDatagramFrame{get_be(content, 8), std::vector<std::uint8_t>(content + 8, content + length)};
      break;
    case 3:
      frame.v = RelayKeepAliveFrame{};
      break;
    default:
      return fail("trama desconocida " + std::to_string(kind));
  }
  at_ += kRelayFrameHeader + length;
  if (at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  }
  return std::optional<RelayFrame>(std::move(frame));
}

Status RelayFrameDecoder::finish() const {
  if (buffered() < kRelayFrameHeader) return {};
  return fail("early eof");
}

}  // namespace zu::net
