/*
 * Checks the relay's frame codec in both directions: frames become bytes through encode_mux_frame,
 * and a RelayFrameDecoder is fed bytes and asked for frames. A call to next() gives an error, a
 * frame, or an empty value when more bytes are needed, while finish() says whether the input may
 * end there. Layouts and error texts are compared literally, so a change to the wire format or to
 * a message fails here.
 */
#include "zu/net/relay/frame.hpp"

#include <gtest/gtest.h>

#include "zu/encoding.hpp"

namespace zu::net {
namespace {

// Reads two digits per byte; the bound on i + 1 drops an odd last digit, and std::stoi throws on a
// pair that does not start with a hex digit.
std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(RelayFrame, EncodesTheLayoutExamples) {
  struct Case {
    RelayFrame frame;
    std::string hex;
  };
  // One type byte, then a four-byte length with the high byte first. A datagram's length also
  // counts its eight-byte channel: "ab" on channel 1 gives 8 + 2 = 0x0a, and an empty one gives 8.
  const std::vector<Case> cases = {
      {RelayFrame{RelayKeepAliveFrame{}}, "0300000000"},
      {RelayFrame{RelayMessageFrame{{'{', '}'}}}, "01000000027b7d"},
      {RelayFrame{RelayDatagramFrame{1, {'a', 'b'}}}, "020000000a00000000000000016162"},
      {RelayFrame{RelayDatagramFrame{7, {}}}, "02000000080000000000000007"},
      {RelayFrame{RelayMessageFrame{{}}}, "0100000000"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode_mux_frame(c.frame, out));
    EXPECT_EQ(hex_encode(out), c.hex);
    RelayFrameDecoder d;
    d.feed(out);
    auto back = d.next();
    ASSERT_TRUE(back && *back) << c.hex;
    EXPECT_EQ(**back, c.frame);
    EXPECT_TRUE(d.finish());
  }
}

TEST(RelayFrame, TheLimitIsSixtyFourKibibytesBothWays) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_mux_frame(RelayFrame{RelayMessageFrame{std::vector<std::uint8_t>(65'536, 'x')}}, out));
  RelayFrameDecoder d;
  d.feed(out);
  auto back = d.next();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(std::get<RelayMessageFrame>((*back)->v).body.size(), 65'536u);

  out.clear();
  // The channel's eight bytes count towards the limit: 65,529 + 8 = 65,537 is one too many, while
  // 65,528 + 8 = 65,536 below still fits.
  auto big = encode_mux_frame(RelayFrame{RelayDatagramFrame{1, std::vector<std::uint8_t>(65'529, 'x')}}, out);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "trama demasiado grande");
  // A refused frame must leave no partial header behind, as the buffer may already hold other
  // frames.
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(encode_mux_frame(RelayFrame{RelayDatagramFrame{1, std::vector<std::uint8_t>(65'528, 'x')}}, out));
}

TEST(RelayFrame, ReaderErrorsAndEnds) {
  struct Case {
    std::string hex;
    std::string error;  // empty: a normal end with no frame
  };
  // The first case is refused from its header alone: 0x00010001 is 65,537. In the second, seven
  // bytes cannot hold a channel, so type 2 is reported as unknown. Three bytes of a header, or
  // none, count as a normal end.
  const std::vector<Case> cases = {
      {"0100010001", "trama demasiado grande (65537)"},
      {"0200000007aabbccddeeff00", "trama desconocida 2"},
      {"0000000000", "trama desconocida 0"},
      {"0400000000", "trama desconocida 4"},
      {"010000", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    RelayFrameDecoder d;
    d.feed(unhex(c.hex));
    auto f = d.next();
    if (c.error.empty()) {
      ASSERT_TRUE(f) << c.hex;
      EXPECT_FALSE(*f);
      EXPECT_TRUE(d.finish());
    } else {
      ASSERT_FALSE(f) << c.hex;
      EXPECT_EQ(f.error().text(), c.error);
    }
  }
  // Inside the content the end is an error; a keep-alive's content is ignored.
  RelayFrameDecoder part;
  // The header announces five bytes and only two follow, so next() has no frame to give yet and
  // only finish() can report the cut.
  part.feed(unhex("01000000057b"));
  auto none = part.next();
  ASSERT_TRUE(none && !*none);
  ASSERT_FALSE(part.finish());
  EXPECT_EQ(part.finish().error().text(), "early eof");
  RelayFrameDecoder keep;
  // The first keep-alive carries two bytes, which must be consumed or the second header would be
  // read from the wrong place.
  keep.feed(unhex("0300000002abcd0300000000"));
  for (int i = 0; i < 2; ++i) {
    auto f = keep.next();
    ASSERT_TRUE(f && *f);
    EXPECT_TRUE(std::holds_alternative<RelayKeepAliveFrame>((*f)->v));
  }
}

TEST(RelayFrame, FramesArriveInPieces) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encode_mux_frame(RelayFrame{RelayDatagramFrame{std::uint64_t(i), {1, 2, 3}}}, all));
  RelayFrameDecoder d;
  int got = 0;
  for (auto b : all) {
    d.feed(std::span<const std::uint8_t>(&b, 1));
    while (auto f = d.next()) {
      // An empty value still makes the Result true, so without this break the loop would spin once
      // the bytes run out.
      if (!*f) break;
      EXPECT_EQ(std::get<RelayDatagramFrame>((*f)->v).channel, std::uint64_t(got));
      ++got;
    }
  }
  EXPECT_EQ(got, 3);
}

}  // namespace
}  // namespace zu::net
