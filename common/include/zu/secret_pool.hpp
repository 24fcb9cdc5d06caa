// Reused buffers for secrets that pass through at a high rate (a received
// file's chunk plaintext, a megabyte each): a buffer taken from a pool goes
// back there when its owner drops it, so the next one needs no fresh pages,
// no clearing and no wipe. Its bytes are not wiped in between (the next user
// overwrites them); they are wiped, over the whole buffer, when the pool lets
// the buffer go: past its bound, or with the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zu/secret.hpp"

namespace zu {

class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  // A copy of bytes in a buffer of its own (no pool): for the rare or small
  // caller; the hot path opens straight into a buffer.
  SecretBuffer(const SecretBytes& bytes);  // NOLINT: implicit, as the bytes it stands for
  SecretBuffer(const SecretBuffer& other);  // a copy owns its buffer, no pool's
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(const SecretBuffer& other);
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  // Back to its pool, or wiped and freed.
  ~SecretBuffer();

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::uint8_t* begin() noexcept { return data_; }
  std::uint8_t* end() noexcept { return data_ + size_; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

  // n bytes for a caller that overwrites all of them: nothing is cleared, so
  // they hold whatever the buffer held. A buffer too small is wiped and
  // replaced by one of n bytes.
  void resize_for_overwrite(std::size_t n);

 private:
  friend class SecretBufferPool;
  struct Shelf;
  // The buffer back to its shelf, or wiped and freed; this one left empty.
  void release() noexcept;
  void free_wiped() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::shared_ptr<Shelf> home_;  // none: not from a pool
};

// At most `keep` idle buffers. Safe from several threads; buffers may
// outlive it (they are then wiped and freed when dropped).
class SecretBufferPool {
 public:
  explicit SecretBufferPool(std::size_t keep);
  // The idle buffers are wiped and freed.
  ~SecretBufferPool();
  SecretBufferPool(const SecretBufferPool&) = delete;
  SecretBufferPool& operator=(const SecretBufferPool&) = delete;

  // A buffer of n bytes (see resize_for_overwrite), an idle one when there is
  // one, that comes back here when dropped.
  SecretBuffer take(std::size_t n);
  // Idle buffers held now.
  std::size_t idle() const;

 private:
  std::shared_ptr<SecretBuffer::Shelf> shelf_;
};

}  // namespace zu
