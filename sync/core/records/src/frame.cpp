/*
 * Moves messages and chunks over byte streams. FdStream reads and writes a socket under an
 * absolute deadline and reports each outcome as an Io with the bytes moved. A message frame is a
 * four-byte big-endian length followed by the serialized Msg. A chunk fetch takes a stream of its
 * own: one request out, then a status byte back and, for a present chunk, its length and bytes.
 * Lengths sent by the peer are checked against a maximum before memory is taken for them.
 */
#include "zu/sync/frame.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "zu/json_value.hpp"
#include "zu/os_error.hpp"
#include "zu/utf8.hpp"

namespace zu::sync {

namespace {

// The error number comes in as an argument, so errno is read at the call, before building the text
// could change it.
Io failed(std::size_t count, int err) {
  Io io;
  io.kind = Io::Kind::Failed;
  io.count = count;
  io.error = errno_text(err);
  return io;
}

// Most significant byte first, whatever the host order: 258 becomes 0, 0, 1, 2.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Each shifted byte is widened to unsigned first; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// End and TimedOut carry no text of their own, so their wording is made here; other kinds bring it
// in io.error.
Error io_error(const Io& io, std::string_view what) {
  switch (io.kind) {
    case Io::Kind::End: return Error(std::string(what) + ": el otro cerró el flujo");
    case Io::Kind::TimedOut: return Error(std::string(what) + ": tiempo agotado");
    default: return Error(std::string(what) + ": " + io.error);
  }
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Repeats read_some until out is full. On failure the count is the total of all rounds, not of the
// last: with 10 bytes wanted and 6 read before the peer closes, the result is End with count 6.
// The deadline is a point in time, so it bounds the whole read and not each round.
Io FdStream::read_exact(std::span<std::uint8_t> out, Deadline deadline) {
  Io io;
  while (io.count < out.size()) {
    Io some = read_some(out.subspan(io.count), deadline);
    io.count += some.count;
    if (!some.ok()) {
      some.count = io.count;
      return some;
    }
  }
  return io;
}

// Returns after the first recv that yields data, often with less than out can hold. An empty span
// returns at once: recv would give 0 for it, which looks like the end of the stream.
Io FdStream::read_some(std::span<std::uint8_t> out, Deadline deadline) {
  Io io;
  while (!out.empty()) {
    const int ready = wait_fd(fd_.get(), POLLIN, deadline);
    if (ready == 0) {
      io.kind = Io::Kind::TimedOut;
      return io;
    }
    if (ready < 0) return failed(0, errno);
    const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (n > 0) {
      io.count = static_cast<std::size_t>(n);
      return io;
    }
    if (n == 0) {
      io.kind = Io::Kind::End;
      return io;
    }
    // An interrupted call, or readiness that came to nothing, goes back to waiting under the same
    // deadline; other errors end the read.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return failed(0, errno);
  }
  return io;
}

Io FdStream::write_all(std::span<const std::uint8_t> data, Deadline deadline) {
  WriteAllOptions how;
  how.socket = true;
  how.wait = true;
  how.deadline = deadline;
  const WriteAllResult r = zu::write_all(fd_.get(), data, how);
  // A timeout is told apart first, so that it keeps its own kind and does not turn into a general
  // failure.
  if (r.timed_out) {
    Io io;
    io.kind = Io::Kind::TimedOut;
    io.count = r.written;
    return io;
  }
  // A send that takes nothing for a non-empty buffer does not happen on a
  // stream socket; should it, the stream is as good as lost.
  if (!r.ok()) return failed(r.written, r.error ? r.error : EPIPE);
  Io io;
  io.count = r.written;
  return io;
}

// Closes only the sending half: the peer sees the end of our data while its reply can still be
// read. The deadline is unused because shutdown does not wait.
Io FdStream::finish(Deadline) {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return failed(0, errno);
  return {};
}

// A stream that ends while the prefix is being read gives an empty optional, not an error; an end
// inside the body is an error. The deadline covers the whole frame, while the stall limit starts
// afresh with each piece of the body and does not apply to the prefix.
Result<std::optional<Msg>> read_msg_frame(ByteStream& in, Deadline deadline,
                                          std::optional<std::chrono::milliseconds> stall) {
  std::uint8_t prefix[4];
  const Io head = in.read_exact(prefix, deadline);
  if (head.kind == Io::Kind::End) return std::optional<Msg>();
  if (!head.ok()) return fail(io_error(head, "leer trama"));
  const std::uint32_t n = get_be32(prefix);
  // Checked before the body is allocated, since a 32-bit prefix could otherwise ask for nearly 4
  // GiB.
  if (n > MAX_MSG_FRAME_LEN) return fail("trama demasiado grande");
  std::string body(n, '\0');
  std::span<std::uint8_t> rest{reinterpret_cast<std::uint8_t*>(body.data()), body.size()};
  while (!rest.empty()) {
    // Each wait for more of the body is bounded by the stall limit, so a
    // long body that keeps arriving is read whole.
    Deadline until = deadline;
    // A timeout does not say which limit ran out, so the nearer one is noted. With a stall limit
    // of 5 s and a deadline 60 s away, the stall limit applies and the error names it; with the
    // deadline 2 s away, the error is the general timeout.
    bool stall_first = false;
    if (stall) {
      const auto gap_end = Clock::now() + *stall;
      stall_first = !until || gap_end < *until;
      if (stall_first) until = gap_end;
    }
    const Io some = in.read_some(rest, until);
    rest = rest.subspan(some.count);
    if (some.ok()) continue;
    if (some.kind == Io::Kind::TimedOut && stall_first)
      return fail("leer trama: el cuerpo dejó de llegar (" + std::to_string(stall->count()) + " ms sin datos)");
    return fail(io_error(some, "leer trama"));
  }
  return std::optional<Msg>(ZU_TRY_CTX("leer trama", msg_deserialize(body)));
}

// The size check also makes the cast to 32 bits lossless. Prefix and body are separate writes, so
// after a failure the stream may stand in the middle of a frame and cannot carry another one.
Status write_frame_body(ByteStream& out, std::string_view body, Deadline deadline) {
  if (body.size() > MAX_MSG_FRAME_LEN) return fail("trama demasiado grande");
  std::uint8_t prefix[4];
  put_be32(prefix, static_cast<std::uint32_t>(body.size()));
  const Io head = out.write_all(prefix, deadline);
  if (!head.ok()) return fail(io_error(head, "escribir trama"));
  const Io rest = out.write_all(bytes_of(body), deadline);
  if (!rest.ok()) return fail(io_error(rest, "escribir trama"));
  return {};
}

Status write_msg_frame(ByteStream& out, const Msg& m, Deadline deadline) {
  std::string body;
  body.reserve(128);
  msg_serialize(m, body);
  return write_frame_body(out, body, deadline);
}

// One kind byte and then the id as it stands, with no length: the receiver counts on a fixed
// request size.
std::string chunk_request_bytes(std::string_view chunk_id) {
  std::string out;
  out.reserve(1 + chunk_id.size());
  out.push_back(static_cast<char>(CHUNK_REQUEST_KIND));
  out.append(chunk_id);
  return out;
}

// The size is tested first, so that request[0] and the id lie within the span. Bytes past
// CHUNK_REQUEST_LEN are ignored.
std::optional<std::string> chunk_request_id(std::span<const std::uint8_t> request) {
  if (request.size() < CHUNK_REQUEST_LEN || request[0] != CHUNK_REQUEST_KIND) return std::nullopt;
  const std::string_view id(reinterpret_cast<const char*>(request.data()) + 1, CHUNK_REQUEST_LEN - 1);
  if (!utf8_valid(id)) return std::nullopt;
  return std::string(id);
}

// An absent chunk is a single byte. A present one has five, the status and a big-endian length:
// 300 bytes give 0, 0, 1, 44 after the status. The size has to fit 32 bits, as the cast drops the
// rest.
std::string chunk_reply_head(std::optional<std::size_t> chunk_size) {
  std::string out;
  if (!chunk_size) {
    out.push_back(static_cast<char>(CHUNK_ABSENT));
    return out;
  }
  out.resize(5);
  out[0] = static_cast<char>(CHUNK_PRESENT);
  put_be32(reinterpret_cast<std::uint8_t*>(out.data()) + 1, static_cast<std::uint32_t>(*chunk_size));
  return out;
}

// An empty span is a present chunk of length 0; only nullopt is answered as absent.
std::string chunk_reply_bytes(std::optional<std::span<const std::uint8_t>> chunk) {
  std::string out = chunk_reply_head(chunk ? std::optional<std::size_t>(chunk->size()) : std::nullopt);
  if (chunk) out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  return out;
}

namespace {

// A timeout keeps its own kind so callers can tell a slow peer from a broken stream. An early end
// counts as Failed.
ChunkFetchResult outcome_of(const Io& io, std::string_view what) {
  ChunkFetchResult r;
  if (io.kind == Io::Kind::TimedOut) {
    r.kind = ChunkFetchResult::Kind::TimedOut;
  } else {
    r.kind = ChunkFetchResult::Kind::Failed;
    r.error = io_error(io, what).text();
  }
  return r;
}

}  // namespace

// Yields either a stream ready for read_chunk_reply or a result that already settles the fetch.
std::variant<std::unique_ptr<ByteStream>, ChunkFetchResult> send_chunk_request(PeerConnection& conn,
                                                                               std::string_view chunk_id,
                                                                               Deadline deadline) {
  auto opened = conn.open_bidi_stream(deadline);
  if (!opened) {
    ChunkFetchResult r;
    // The error from opening has no kind, so the clock decides whether it counts as a timeout.
    if (deadline && Clock::now() >= *deadline) {
      r.kind = ChunkFetchResult::Kind::TimedOut;
    } else {
      r.error = opened.error().text();
    }
    return r;
  }
  std::unique_ptr<ByteStream> stream = std::move(*opened);
  const std::string request = chunk_request_bytes(chunk_id);
  if (Io io = stream->write_all(bytes_of(request), deadline); !io.ok()) return outcome_of(io, "pedir trozo");
  // A holder that has read the request may stop our side before we end it:
  // the reply decides, and a stream that is really gone fails the read.
  (void)stream->finish(deadline);
  return stream;
}

// The buffer in reuse comes back to the caller only inside a Found result; with other outcomes it
// is released, and the next call starts without one.
ChunkFetchResult read_chunk_reply(ByteStream& stream, Deadline deadline, ChunkBytes reuse) {
  std::uint8_t status = 0;
  if (Io io = stream.read_exact({&status, 1}, deadline); !io.ok()) return outcome_of(io, "leer trozo");
  ChunkFetchResult r;
  // Every status but CHUNK_PRESENT is taken as absent, and nothing more is read.
  if (status != CHUNK_PRESENT) {
    r.kind = ChunkFetchResult::Kind::Absent;
    return r;
  }
  std::uint8_t len_bytes[4];
  if (Io io = stream.read_exact(len_bytes, deadline); !io.ok()) return outcome_of(io, "leer trozo");
  const std::uint32_t len = get_be32(len_bytes);
  if (len > MAX_CHUNK_REPLY_LEN) {
    r.kind = ChunkFetchResult::Kind::Failed;
    r.error = "trozo demasiado grande";
    return r;
  }
  r.bytes = std::move(reuse);
  r.bytes.clear();
  if (r.bytes.capacity() < len) {
    // Replaced, not copied, by one that takes any chunk: a buffer handed from
    // reply to reply then stops growing (and faulting in fresh pages) at
    // each larger chunk. Its pages are touched only as replies fill them.
    ChunkBytes fresh;
    fresh.reserve(MAX_CHUNK_REPLY_LEN);
    r.bytes = std::move(fresh);
  }
  r.bytes.resize(len);
  if (Io io = stream.read_exact(r.bytes, deadline); !io.ok()) return outcome_of(io, "leer trozo");
  r.kind = ChunkFetchResult::Kind::Found;
  return r;
}

// The limit becomes one deadline shared by opening, sending and reading: of 10 s, an open that
// takes 4 s leaves 6 s for the rest.
ChunkFetchResult fetch_chunk_from_peer(PeerConnection& conn, std::string_view chunk_id,
                                       std::chrono::milliseconds limit) {
  const Deadline deadline = Clock::now() + limit;
  auto sent = send_chunk_request(conn, chunk_id, deadline);
  if (auto* done = std::get_if<ChunkFetchResult>(&sent)) return std::move(*done);
  // The stream is released when this returns, whatever the outcome.
  const std::unique_ptr<ByteStream> stream = std::move(std::get<std::unique_ptr<ByteStream>>(sent));
  return read_chunk_reply(*stream, deadline);
}

}  // namespace zu::sync
