// What the host and joiner of a pairing share: reading one frame of the
// pairing stream within a time limit, with the time-out told apart.
#pragma once

#include <chrono>

#include "zu/net/quic/endpoint.hpp"
#include "zu/sync/frame.hpp"

namespace zu::sync::pair_detail {

struct FrameRead {
  enum class Kind { Message, End, TimedOut, Failed };
  Kind kind = Kind::Failed;
  Msg msg;
  Error error;
};

inline FrameRead read_frame_within(ByteStream& stream, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto r = read_msg_frame(stream, deadline);
  FrameRead out;
  if (!r) {
    out.kind = Clock::now() >= deadline ? FrameRead::Kind::TimedOut : FrameRead::Kind::Failed;
    out.error = std::move(r).error();
  } else if (!*r) {
    out.kind = FrameRead::Kind::End;
  } else {
    out.kind = FrameRead::Kind::Message;
    out.msg = std::move(**r);
  }
  return out;
}

}  // namespace zu::sync::pair_detail
