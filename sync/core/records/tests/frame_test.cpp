// Message frames and the chunk exchange over real socket pairs, the other end
// played by a scripted peer on a thread.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "zu/sync/frame.hpp"

namespace zu::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Tests the message frame reader and writer and the chunk request and reply exchange against real
// AF_UNIX stream sockets. The frame tests write at end a and read at end b; a frame is a four-byte
// big-endian length and then its JSON body. The chunk tests go through ScriptedPeer, which makes
// one such pair for a stream, hands end a to the code under test and runs a script on end b in a
// thread of its own. Writes too large for the socket's buffer need a reader running at the same
// time, while small ones are made first and read afterwards on one thread.
struct Pair {
  std::unique_ptr<FdStream> a, b;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a = std::make_unique<FdStream>(fds[0]);
    b = std::make_unique<FdStream>(fds[1]);
  }
};

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A bye whose frame body is exactly n bytes.
Msg bye_of_body_size(std::size_t n) {
  // The fixed part is 23 bytes and each 'x' needs no escape, so n = 1500 gives a reason of 1477
  // characters. n must be at least 23, or the unsigned subtraction wraps round.
  const std::size_t overhead = std::string(R"({"t":"bye","reason":""})").size();
  return Msg{Msg::Bye{std::string(n - overhead, 'x')}};
}

TEST(MsgFrame, LargestFramePassesOneMoreFailsOnBothSides) {
  Pair p;
  const Msg big = bye_of_body_size(MAX_MSG_FRAME_LEN);
  // A 16 MiB frame does not fit in the socket's buffer, so the write blocks until this thread
  // reads; both on one thread would deadlock.
  std::thread writer([&] { EXPECT_TRUE(write_msg_frame(*p.a, big)); });
  auto got = read_msg_frame(*p.b);
  // Joined before the ASSERTs: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable terminates the process.
  writer.join();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, big);

  // No thread reads here, so the call can only come back because the size is checked before the
  // body is sent.
  auto too_big = write_msg_frame(*p.a, bye_of_body_size(MAX_MSG_FRAME_LEN + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "trama demasiado grande");

  // Nothing was written by the refused frame: the next frame reads cleanly.
  ASSERT_TRUE(write_msg_frame(*p.a, Msg{Msg::Want{3}}));
  auto next = read_msg_frame(*p.b);
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ(**next, (Msg{Msg::Want{3}}));

  // A prefix announcing one byte too many is refused before the body is read.
  const std::uint8_t prefix[] = {0x01, 0x00, 0x00, 0x01};
  // Only the prefix is sent and a stays open, so a reader that went on to the body would wait for
  // it instead of returning this error.
  ASSERT_TRUE(p.a->write_all(prefix, std::nullopt).ok());
  auto refused = read_msg_frame(*p.b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "trama demasiado grande");
}

TEST(MsgFrame, EndsAndFaults) {
  struct Case {
    const char* name;
    std::string sent;
    // End is a successful result holding no message, Error is a failed result, and Message is a
    // successful result with a value in it.
    enum { End, Error, Message } outcome;
  };
  const std::string body = R"({"t":"want","since":1})";
  // The length is given because the prefix starts with NUL bytes, at which the plain C string
  // constructor would stop. 0x16 is 22, the body's size; the 0x18 used below is 24 and covers two
  // more bytes after the object.
  const std::string prefix("\x00\x00\x00\x16", 4);
  ASSERT_EQ(body.size(), 0x16u);
  // A stream that ends before the four prefix bytes are complete counts as a normal end, but once
  // the length is known a short body is an error. White space may fill the rest of a body, a
  // second value may not.
  const Case cases[] = {
      {"nothing", "", Case::End},
      {"two prefix bytes", std::string("\x00\x00", 2), Case::End},
      {"half a body", prefix + body.substr(0, 11), Case::Error},
      {"length zero", std::string(4, '\0'), Case::Error},
      {"whole frame", prefix + body, Case::Message},
      {"body with white space after", std::string("\x00\x00\x00\x18", 4) + body + " \n", Case::Message},
      {"body with a second object", std::string("\x00\x00\x00\x18", 4) + body + "{}", Case::Error},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(p.a->write_all(bytes(c.sent), std::nullopt).ok());
    // Ending the sending side is what lets the reader see the end of the stream in the short
    // cases; without it, it would wait for more bytes.
    ASSERT_TRUE(p.a->finish(std::nullopt).ok());
    auto r = read_msg_frame(*p.b);
    switch (c.outcome) {
      case Case::End:
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_FALSE(r->has_value()) << c.name;
        break;
      case Case::Error:
        EXPECT_FALSE(r) << c.name;
        break;
      case Case::Message:
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_TRUE(r->has_value()) << c.name;
        break;
    }
  }
}

TEST(MsgFrame, FramesFollowEachOther) {
  Pair p;
  const Msg msgs[] = {Msg{Msg::Want{1}}, Msg{Msg::Bye{"fin"}}, Msg{Msg::PairReject{"bad_code"}}};
  // All three frames are in the socket before the first read, so each read must take exactly its
  // own frame: bytes read ahead and dropped would lose the next message.
  for (const auto& m : msgs) ASSERT_TRUE(write_msg_frame(*p.a, m));
  ASSERT_TRUE(p.a->finish(std::nullopt).ok());
  for (const auto& m : msgs) {
    auto r = read_msg_frame(*p.b);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, m);
  }
  auto end = read_msg_frame(*p.b);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

// The stall limit bounds each gap in a frame's body, not the whole body: a
// body sent in pieces, each gap well under the limit and the total well over
// it, is read whole; a body that stops coming fails once the limit passes.
TEST(MsgFrame, ASlowBodyIsReadWholeAndAStalledOneFails) {
  using std::chrono::milliseconds;
  // The values must keep kGap < kStall < kPieces * kGap, here 200 < 1500 < 3000 ms, or the first
  // half no longer tells a limit on each gap from a limit on the whole body.
  constexpr milliseconds kStall{1'500};
  constexpr milliseconds kGap{200};
  constexpr std::size_t kPieces = 15;  // 3 s in all
  const Msg msg = bye_of_body_size(kPieces * 100);
  std::string frame;
  {
    // Gets the frame's exact bytes by writing it to a spare pair and reading it back raw. The 1504
    // bytes fit in the socket's buffer, so no thread is needed.
    Pair scratch;
    ASSERT_TRUE(write_msg_frame(*scratch.a, msg));
    frame.resize(4 + kPieces * 100);
    ASSERT_TRUE(scratch.b->read_exact({reinterpret_cast<std::uint8_t*>(frame.data()), frame.size()}, std::nullopt).ok());
  }
  {
    Pair p;
    std::thread writer([&] {
      ASSERT_TRUE(p.a->write_all(bytes(std::string_view(frame).substr(0, 4)), std::nullopt).ok());
      // Piece i starts at 4 + i * 100, after the prefix; the last one, i = 14, covers bytes 1404
      // to 1503 and completes the frame.
      for (std::size_t i = 0; i < kPieces; ++i) {
        std::this_thread::sleep_for(kGap);
        ASSERT_TRUE(p.a->write_all(bytes(std::string_view(frame).substr(4 + i * 100, 100)), std::nullopt).ok());
      }
    });
    const auto start = Clock::now();
    auto got = read_msg_frame(*p.b, std::nullopt, kStall);
    const auto took = Clock::now() - start;
    writer.join();
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, msg);
    EXPECT_GT(took, kStall) << "the body came in faster than the limit: the test proves nothing";
  }
  {
    Pair p;
    // Sends the prefix and 300 of the 1500 body bytes, then leaves a open and silent, so the
    // failure comes from the time limit and not from an end of stream.
    ASSERT_TRUE(p.a->write_all(bytes(std::string_view(frame).substr(0, 4 + 300)), std::nullopt).ok());
    const auto start = Clock::now();
    auto stalled = read_msg_frame(*p.b, std::nullopt, kStall);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().text(), "leer trama: el cuerpo dejó de llegar (1500 ms sin datos)");
    EXPECT_GE(Clock::now() - start, kStall);
  }
}

// Each stream opened is a socket pair whose far end a scripted peer serves.
class ScriptedPeer : public PeerConnection {
 public:
  using Script = std::function<void(FdStream& far)>;
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {}
  ~ScriptedPeer() override {
    // The threads use script_ through this, so they must end before the members go. A script that
    // never returns makes this destructor hang.
    for (auto& t : threads_) t.join();
  }
  Result<std::unique_ptr<ByteStream>> open_bidi_stream(Deadline) override {
    Pair p;
    // The thread's copy of the pointer keeps the far end alive after this method returns; the near
    // end belongs to the caller.
    auto far = std::shared_ptr<FdStream>(std::move(p.b));
    threads_.emplace_back([far, this] { script_(*far); });
    return std::unique_ptr<ByteStream>(std::move(p.a));
  }

 private:
  Script script_;
  std::vector<std::thread> threads_;
};

const std::string kId(64, 'c');

// Reads the whole request, checks it, then sends `reply` and ends.
ScriptedPeer::Script replying(std::string reply, Bytes* request = nullptr) {
  return [reply, request](FdStream& far) {
    Bytes got(CHUNK_REQUEST_LEN);
    if (!far.read_exact(got, std::nullopt).ok()) return;
    std::uint8_t more;
    // One more read must meet the end of the stream, so the reply goes out only after the
    // requester has closed its sending side.
    EXPECT_EQ(far.read_exact({&more, 1}, std::nullopt).kind, Io::Kind::End) << "the requester finishes its side";
    // Stored before the reply is sent, because the test looks at it as soon as the fetch returns,
    // without joining this thread.
    if (request) *request = got;
    far.write_all(bytes(reply), std::nullopt);
    far.finish(std::nullopt);
  };
}

std::string be32(std::uint32_t v) {
  // Each cast keeps the low eight bits of the shifted value, so 5 becomes 00 00 00 05.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST(ChunkFetch, AgainstAScriptedPeer) {
  using K = ChunkFetchResult::Kind;
  struct Case {
    const char* name;
    std::string reply;
    K kind;
    std::size_t len;
  };
  // A reply is a status byte and, when that is 0, a four-byte length and the bytes. Both nonzero
  // statuses tried here, 1 and 7, mean absent; an empty chunk is still Found.
  const Case cases[] = {
      {"absent", "\x01", K::Absent, 0},
      {"status 0x07", "\x07", K::Absent, 0},
      {"empty chunk", std::string(1, '\0') + be32(0), K::Found, 0},
      {"some bytes", std::string(1, '\0') + be32(5) + "hello", K::Found, 5},
      {"largest", std::string(1, '\0') + be32(MAX_CHUNK_REPLY_LEN) + std::string(MAX_CHUNK_REPLY_LEN, 'z'), K::Found,
       MAX_CHUNK_REPLY_LEN},
      {"one byte too long", std::string(1, '\0') + be32(MAX_CHUNK_REPLY_LEN + 1), K::Failed, 0},
      {"shorter than announced", std::string(1, '\0') + be32(10) + "abc", K::Failed, 0},
      {"no status", "", K::Failed, 0},
      {"cut length", std::string(1, '\0') + "\x00\x00", K::Failed, 0},
  };
  for (const auto& c : cases) {
    Bytes request;
    ScriptedPeer peer(replying(c.reply, &request));
    const auto r = fetch_chunk_from_peer(peer, kId, std::chrono::seconds(60));
    EXPECT_EQ(r.kind, c.kind) << c.name << " " << r.error;
    EXPECT_EQ(r.bytes.size(), c.len) << c.name;
    // Picks out the over-limit row: it is the Failed one with just a status and a length, 1 + 4
    // bytes. No body follows, so the refusal rests on the length alone.
    if (c.kind == K::Failed && c.reply.size() == 5 && c.reply[0] == 0) {
      EXPECT_EQ(r.error, "trozo demasiado grande");
    }
    ASSERT_EQ(request.size(), CHUNK_REQUEST_LEN) << c.name;
    EXPECT_EQ(request[0], 0x43);
    EXPECT_EQ(std::string(request.begin() + 1, request.end()), kId);
  }
}

TEST(ChunkFetch, AReplyGoesIntoTheBufferItIsGiven) {
  // Smaller and larger than the buffer held before: exactly the reply's
  // bytes, in the buffer's own memory while it fits.
  ChunkBytes buf;
  buf.reserve(1000);
  const std::uint8_t* memory = buf.data();
  // The order matters: 3 and then 999 shows that a short reply does not give up capacity, and 1500
  // comes last because it outgrows the 1000 reserved and may move the memory.
  for (const std::size_t n : {std::size_t{1000}, std::size_t{3}, std::size_t{999}, std::size_t{1500}}) {
    // The sizes give the letters m, d, l and s, so bytes left over from an earlier reply would
    // show.
    const std::string body(n, static_cast<char>('a' + n % 26));
    ScriptedPeer peer(replying(std::string(1, '\0') + be32(static_cast<std::uint32_t>(n)) + body));
    auto sent = send_chunk_request(peer, kId, Clock::now() + std::chrono::seconds(60));
    auto* stream = std::get_if<std::unique_ptr<ByteStream>>(&sent);
    ASSERT_TRUE(stream) << n;
    auto r = read_chunk_reply(**stream, Clock::now() + std::chrono::seconds(60), std::move(buf));
    ASSERT_EQ(r.kind, ChunkFetchResult::Kind::Found) << n << " " << r.error;
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), body) << n;
    if (n <= 1000) {
      EXPECT_EQ(r.bytes.data(), memory) << n;
    }
    buf = std::move(r.bytes);
  }
}

TEST(ChunkFetch, StalledPeerTimesOut) {
  std::promise<void> release;
  // Shared because std::function needs a copyable callable, and a plain std::future captured in
  // the script could not be copied.
  auto released = release.get_future().share();
  ScriptedPeer peer([released](FdStream& far) {
    Bytes got(CHUNK_REQUEST_LEN);
    far.read_exact(got, std::nullopt);
    released.wait();  // never answers until the test is over
  });
  const auto start = Clock::now();
  const auto r = fetch_chunk_from_peer(peer, kId, std::chrono::milliseconds(200));
  EXPECT_EQ(r.kind, ChunkFetchResult::Kind::TimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  // Must come before the end of the scope: peer is destroyed before release, and its destructor
  // joins the thread that waits for this.
  release.set_value();
}

TEST(ChunkRequest, ResponderSide) {
  const std::string req = chunk_request_bytes(kId);
  EXPECT_EQ(req.size(), 65u);
  EXPECT_EQ(chunk_request_id(bytes(req)), kId);
  EXPECT_FALSE(chunk_request_id(bytes(req.substr(0, 64))));
  EXPECT_FALSE(chunk_request_id(bytes("D" + kId)));
  std::string bad_utf8 = req;
  // The byte 0xff occurs nowhere in valid UTF-8, and index 10 lies inside the id, so the length
  // and the first byte stay right.
  bad_utf8[10] = static_cast<char>(0xff);
  EXPECT_FALSE(chunk_request_id(bytes(bad_utf8)));
  EXPECT_EQ(chunk_reply_bytes(std::nullopt), std::string("\x01", 1));
  const std::string hello = "hello";
  EXPECT_EQ(chunk_reply_bytes(bytes(hello)), std::string("\x00\x00\x00\x00\x05hello", 10));
  // The head a responder writes before the chunk's own bytes.
  EXPECT_EQ(chunk_reply_head(std::nullopt), chunk_reply_bytes(std::nullopt));
  EXPECT_EQ(chunk_reply_head(hello.size()) + hello, chunk_reply_bytes(bytes(hello)));
  // 0x400400 has differing length bytes, 00 40 04 00 after the status 0, so a wrong byte order
  // would show.
  EXPECT_EQ(chunk_reply_head(0x400400), std::string("\x00\x00\x40\x04\x00", 5));
}

}  // namespace
}  // namespace zu::sync
