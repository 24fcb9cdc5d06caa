// The byte framing between two engines: length-prefixed message frames on a
// stream, and the one-shot chunk exchange on a stream of its own. Streams are
// behind a small interface (read exactly, write all, finish, each with a
// deadline) so any transport can carry them. The functions keep no state; a
// caller owns a stream half for the length of a call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zu/error.hpp"
#include "zu/fd.hpp"
#include "zu/sync/msg.hpp"

namespace zu::sync {

inline constexpr std::size_t MAX_MSG_FRAME_LEN = 16'777'216;
inline constexpr std::size_t MAX_CHUNK_REPLY_LEN = 4'195'328;
inline constexpr std::uint8_t CHUNK_REQUEST_KIND = 0x43;
inline constexpr std::uint8_t CHUNK_PRESENT = 0x00;
inline constexpr std::uint8_t CHUNK_ABSENT = 0x01;
inline constexpr std::size_t CHUNK_REQUEST_LEN = 65;

using Clock = std::chrono::steady_clock;
// No value: no time limit.
using Deadline = std::optional<Clock::time_point>;

struct Io {
  enum class Kind {
    Ok,
    End,       // the peer finished its side first
    TimedOut,  // the deadline passed first
    Failed,    // reset, lost, refused
  };
  Kind kind = Kind::Ok;
  std::size_t count = 0;  // bytes moved before the outcome
  std::string error;      // for Failed
  bool ok() const { return kind == Kind::Ok; }
};

// One bidirectional byte stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills `out` completely, or says why not.
  virtual Io read_exact(std::span<std::uint8_t> out, Deadline deadline) = 0;
  // Whatever is there (at least one byte), or End / TimedOut / Failed.
  virtual Io read_some(std::span<std::uint8_t> out, Deadline deadline) = 0;
  // Hands all of `data` to the stream.
  virtual Io write_all(std::span<const std::uint8_t> data, Deadline deadline) = 0;
  // Ends this side's sending half; the stream can still be read.
  virtual Io finish(Deadline deadline) = 0;
};

// A connection to a peer that opens streams of its own.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual Result<std::unique_ptr<ByteStream>> open_bidi_stream(Deadline deadline) = 0;
};

// A ByteStream over a connected stream socket; owns the descriptor.
class FdStream final : public ByteStream {
 public:
  explicit FdStream(int fd) noexcept : fd_(fd) {}

  Io read_exact(std::span<std::uint8_t> out, Deadline deadline) override;
  Io read_some(std::span<std::uint8_t> out, Deadline deadline) override;
  Io write_all(std::span<const std::uint8_t> data, Deadline deadline) override;
  Io finish(Deadline deadline) override;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// One Msg, or no value when the peer finished its side before a whole length
// prefix arrived. A length above MAX_MSG_FRAME_LEN fails with
// "trama demasiado grande" before anything more is read. With a stall limit,
// once the length has arrived the body must keep coming: a gap longer than
// the limit with no new byte fails with "leer trama: el cuerpo dejó de
// llegar", however slow but steady a long body may be.
Result<std::optional<Msg>> read_msg_frame(ByteStream& in, Deadline deadline = std::nullopt,
                                          std::optional<std::chrono::milliseconds> stall = std::nullopt);
// Encodes m fully in memory, then writes the length and the body; the stream
// stays open for the next frame.
Status write_msg_frame(ByteStream& out, const Msg& m, Deadline deadline = std::nullopt);
// The same for a body already encoded (it need not be a valid Msg).
Status write_frame_body(ByteStream& out, std::string_view body, Deadline deadline = std::nullopt);

// The 65-byte request: 0x43 and the 64 characters of the id.
std::string chunk_request_bytes(std::string_view chunk_id);
// The responder's reading of a request: the id, or no value when the request
// gets no reply (shorter than 65 bytes, another kind, id not UTF-8).
std::optional<std::string> chunk_request_id(std::span<const std::uint8_t> request);
// The reply: CHUNK_PRESENT, the length and the bytes; or CHUNK_ABSENT alone.
std::string chunk_reply_bytes(std::optional<std::span<const std::uint8_t>> chunk);
// Its head alone (CHUNK_PRESENT and the length, or CHUNK_ABSENT), for a
// responder that writes the chunk's bytes after it from where they are.
std::string chunk_reply_head(std::optional<std::size_t> chunk_size);

// A received chunk's bytes: sized before the read fills them, so the
// allocator leaves them unset rather than zeroing a megabyte per chunk that
// the read overwrites at once.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using ChunkBytes = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;

struct ChunkFetchResult {
  enum class Kind { Found, Absent, Failed, TimedOut };
  Kind kind = Kind::Failed;
  ChunkBytes bytes;                 // Found
  std::string error;                // Failed
};

// Opens a stream, asks for one chunk and reads the reply, all within `limit`.
ChunkFetchResult fetch_chunk_from_peer(PeerConnection& conn, std::string_view chunk_id,
                                       std::chrono::milliseconds limit);

// The two halves of fetch_chunk_from_peer, so that several requests can be
// in flight while their replies are read one after the other: the stream with
// the request sent (or the result the fetch ends with), then its reply.
std::variant<std::unique_ptr<ByteStream>, ChunkFetchResult> send_chunk_request(PeerConnection& conn,
                                                                               std::string_view chunk_id,
                                                                               Deadline deadline);
// `reuse`: a buffer the reply's bytes go into, its memory kept (from a reply
// before, say).
ChunkFetchResult read_chunk_reply(ByteStream& stream, Deadline deadline, ChunkBytes reuse = {});

}  // namespace zu::sync
