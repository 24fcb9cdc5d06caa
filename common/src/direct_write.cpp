#include "zu/direct_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "zu/secret.hpp"

namespace zu {
namespace {

constexpr std::size_t round_up(std::size_t n) { return (n + kDirectAlign - 1) / kDirectAlign * kDirectAlign; }

int pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return 0;
}

}  // namespace

void AlignedBuffer::Free::operator()(std::uint8_t* p) const noexcept {
  secure_wipe(p, n);
  ::operator delete[](p, std::align_val_t{kDirectAlign});
}

void AlignedBuffer::reserve(std::size_t n) {
  if (n <= capacity_ && mem_) return;
  const std::size_t cap = round_up(std::max<std::size_t>(n, kDirectAlign));
  auto* p = static_cast<std::uint8_t*>(::operator new[](cap, std::align_val_t{kDirectAlign}));
  mem_ = std::unique_ptr<std::uint8_t[], Free>(p, Free{cap});
  capacity_ = cap;
}

DirectAppender::DirectAppender(int fd, AlignedBuffer& staging) : fd_(fd), staging_(staging) {
  staging_.reserve(kDirectAlign);
  piece_ = staging_.capacity() / kDirectAlign * kDirectAlign;
  const int flags = ::fcntl(fd_, F_GETFL);
  direct_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
}

int DirectAppender::to_buffered() {
  direct_ = false;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return errno;
  return 0;
}

int DirectAppender::write_staged(std::size_t n) {
  if (direct_) {
    const int err = pwrite_all(fd_, staging_.data(), n, written_);
    // A device or file system that takes the flag but not these writes.
    if (err != EINVAL) return err;
    if (const int e = to_buffered()) return e;
  }
  return write_buffered(staging_.data(), n);
}

int DirectAppender::write_buffered(const std::uint8_t* data, std::size_t n) {
  if (const int err = pwrite_all(fd_, data, n, written_)) return err;
  // Its write-out starts now, so a flush at the end waits for the last piece
  // only.
  (void)::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  return 0;
}

int DirectAppender::append(std::span<const std::uint8_t> bytes) {
  if (!direct_ && staged_ == 0 && !bytes.empty()) {
    // Through the cache nothing needs aligning: the bytes go as they are,
    // without a copy into the staging buffer.
    if (const int err = write_buffered(bytes.data(), bytes.size())) return err;
    written_ += bytes.size();
    return 0;
  }
  while (!bytes.empty()) {
    const std::size_t take = std::min(piece_ - staged_, bytes.size());
    std::memcpy(staging_.data() + staged_, bytes.data(), take);
    staged_ += take;
    bytes = bytes.subspan(take);
    if (staged_ < piece_ && !bytes.empty()) continue;
    // Each append goes out as it comes, but for a part block, which waits
    // at the front for the next.
    const std::size_t whole = direct_ ? staged_ / kDirectAlign * kDirectAlign : staged_;
    if (whole == 0) continue;
    if (const int err = write_staged(whole)) return err;
    written_ += whole;
    staged_ -= whole;
    std::memmove(staging_.data(), staging_.data() + whole, staged_);
  }
  return 0;
}

int DirectAppender::finish() {
  if (staged_ == 0) return 0;
  const std::size_t n = staged_;
  if (direct_) {
    // The last block whole, its padding cut off again below.
    const std::size_t padded = round_up(n);
    std::memset(staging_.data() + n, 0, padded - n);
    if (const int err = write_staged(padded)) return err;
    written_ += n;
    staged_ = 0;
    if (padded == n) return 0;
    // A fallback above may have written the padding through the cache too.
    return ::ftruncate(fd_, static_cast<off_t>(written_)) == 0 ? 0 : errno;
  }
  if (const int err = write_staged(n)) return err;
  written_ += n;
  staged_ = 0;
  return 0;
}

}  // namespace zu
