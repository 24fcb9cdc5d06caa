// How much memory reading one message frame takes. A pairing peer can send a
// 16 MiB frame before it is authenticated, so the reader must stay within a
// small multiple of the frame, whatever the frame holds. The heap is counted
// through this binary's global operator new and delete.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "zu/sync/frame.hpp"
#include "zu/testing/heap_counter.hpp"

namespace zu::sync {
namespace {

// Peak heap over the frame's size, the frame buffer itself included.
constexpr std::size_t kMaxPeakPerFrameByte = 4;

// head, then `unit` as often as fits, then tail; white space after the value
// makes the body exactly MAX_MSG_FRAME_LEN bytes.
std::string frame_body(std::string_view head, std::string_view unit, std::string_view first, std::string_view tail) {
  std::string body(head);
  body.append(first);
  while (body.size() + unit.size() + tail.size() <= MAX_MSG_FRAME_LEN) body.append(unit);
  body.append(tail);
  body.append(MAX_MSG_FRAME_LEN - body.size(), ' ');
  return body;
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct FrameCase {
  const char* name;
  std::string body;
  bool reads;
};

// Sends one frame over a socket pair from another thread and reads it here.
Result<std::optional<Msg>> read_one_frame(const std::string& body, std::size_t& peak) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail("socketpair");
  FdStream in(fds[0]);
  Status sent;
  std::thread writer([&] {
    FdStream out(fds[1]);
    sent = write_frame_body(out, body);
  });
  Result<std::optional<Msg>> got = std::optional<Msg>();
  peak = testing::peak_heap_during([&] { got = read_msg_frame(in); });
  writer.join();
  if (!sent) return fail(std::move(sent).error());
  return got;
}

TEST(FrameMemory, SixteenMebibyteFramesStayWithinAFewTimesTheirSize) {
  const FrameCase cases[] = {
      {"want with a long array in an unknown member", frame_body(R"({"t":"want","since":0,"x":[)", ",0", "0", "]}"), true},
      {"want whose since is a long array", frame_body(R"({"t":"want","since":[)", ",0", "0", "]}"), false},
      {"want in positional form with a long tail", frame_body(R"(["want",0)", ",0", "", "]"), false},
      {"records given a long array of numbers", frame_body(R"({"t":"records","records":[)", ",0", "0", "]}"), false},
      {"index given a long array of empty arrays", frame_body(R"({"t":"index","last":0,"recs":[)", ",[]", "[]", "]}"), false},
      {"unknown member holding a long escaped text", frame_body(R"({"t":"bye","reason":"","x":")", "\\n", "", "\"}"), true},
      {"unknown member holding a map of escaped keys",
       frame_body(R"({"t":"bye","reason":"","x":{)", R"(,"\u0061":0)", R"("\u0061":0)", "}}"), true},
      {"many unknown members with escaped names", frame_body(R"({"t":"bye","reason":"")", R"(,"\u0061":0)", "", "}"), true},
      {"unknown member of deep nests", frame_body(R"({"t":"bye","reason":"","x":[)", "," + nested(120), nested(120), "]}"),
       true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.body.size(), MAX_MSG_FRAME_LEN) << c.name;
    std::size_t peak = 0;
    auto m = read_one_frame(c.body, peak);
    EXPECT_EQ(m.has_value(), c.reads) << c.name << (m ? "" : ": " + m.error().text());
    EXPECT_LE(peak, kMaxPeakPerFrameByte * c.body.size())
        << c.name << ": " << peak / (1 << 20) << " MiB at most for a frame of " << c.body.size() / (1 << 20) << " MiB";
    // The frame buffer is the only thing that grows with the frame.
    EXPECT_LT(peak, c.body.size() + (1 << 20)) << c.name << ": " << peak << " bytes";
  }
}

}  // namespace
}  // namespace zu::sync
