// Writing a new file's bytes past the page cache (O_DIRECT) where the file
// system takes it. Bulk content written once and read later, or never, costs
// the kernel a copy and a page per 4 KiB, and then its write-out, about a
// second of CPU per GiB: direct writes hand the device the caller's memory.
// Where the file system refuses direct writes (tmpfs before Linux 6.6, some
// network or FUSE ones) the same calls write through the page cache,
// starting each range's write-out at once. Either way the bytes are durable
// only after an fsync or fdatasync, which also makes the final length durable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zu {

// Offsets, lengths and memory of direct writes are multiples of this.
inline constexpr std::size_t kDirectAlign = 4096;

// Page-aligned memory for direct writes. Not cleared when it grows; wiped
// when it is freed, as it may hold file content.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t capacity) { reserve(capacity); }
  AlignedBuffer(AlignedBuffer&&) noexcept = default;
  AlignedBuffer& operator=(AlignedBuffer&&) noexcept = default;
  ~AlignedBuffer() = default;

  // At least n bytes of room (rounded up to kDirectAlign); the content is
  // kept only when no new memory was needed.
  void reserve(std::size_t n);
  std::uint8_t* data() { return mem_.get(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Free {
    std::size_t n;
    void operator()(std::uint8_t* p) const noexcept;
  };
  std::unique_ptr<std::uint8_t[], Free> mem_;
  std::size_t capacity_ = 0;
};

// Appends to a file, open for writing and empty. Each append is written
// before it returns, in pieces of at most the staging buffer's capacity (a
// multiple of kDirectAlign; at least one block), except for a last part
// block, which waits for the next append; finish writes it padded to a whole
// block and then cuts the file back to its length. Not safe from two threads
// at once.
class DirectAppender {
 public:
  // The file's descriptor stays the caller's; direct writes are switched on
  // here when the file system takes them.
  DirectAppender(int fd, AlignedBuffer& staging);
  DirectAppender(const DirectAppender&) = delete;
  DirectAppender& operator=(const DirectAppender&) = delete;

  // 0, or the errno of the write that failed.
  int append(std::span<const std::uint8_t> bytes);
  // Writes what is staged and sets the length: 0 or errno. Appending after
  // it is not allowed.
  int finish();

  bool direct() const { return direct_; }
  std::uint64_t size() const { return written_ + staged_; }

 private:
  // Writes n staged bytes (a multiple of the block, unless buffered) at the
  // file's current end.
  int write_staged(std::size_t n);
  int write_buffered(const std::uint8_t* data, std::size_t n);
  int to_buffered();

  int fd_;
  AlignedBuffer& staging_;
  std::size_t piece_;
  std::size_t staged_ = 0;
  std::uint64_t written_ = 0;  // bytes of content before the staged ones
  bool direct_ = false;
};

}  // namespace zu
