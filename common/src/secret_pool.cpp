/*
 * Recycles byte buffers and wipes their memory before it goes back to the allocator.
 * SecretBufferPool::take hands out a buffer that shares ownership of the pool's Shelf; on release
 * its memory returns to that shelf while the pool lives and has room, and is otherwise wiped and
 * freed. The shelf's mutex guards the idle list and the open flag. Shelving does not wipe, so the
 * bytes of a taken buffer are unspecified until written.
 */
#include "zu/secret_pool.hpp"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace zu {

struct SecretBuffer::Shelf {
  explicit Shelf(std::size_t k) : keep(k) { idle.reserve(k); }
  std::mutex mu;
  const std::size_t keep;
  std::vector<SecretBuffer> idle;  // reserved whole: putting one back never allocates
  bool open = true;
};

SecretBuffer::SecretBuffer(const SecretBytes& bytes) {
  resize_for_overwrite(bytes.size());
  if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
}

// Copies the bytes but not home_: the copy's memory is freed at its end, not shelved.
SecretBuffer::SecretBuffer(const SecretBuffer& other) {
  resize_for_overwrite(other.size_);
  if (size_ != 0) std::memcpy(data_, other.data_, size_);
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      home_(std::move(other.home_)) {}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
  if (this != &other) {
    resize_for_overwrite(other.size_);
    if (size_ != 0) std::memcpy(data_, other.data_, size_);
  }
  return *this;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    home_ = std::move(other.home_);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { release(); }

void SecretBuffer::resize_for_overwrite(std::size_t n) {
  if (n <= capacity_) {
    size_ = n;
    return;
  }
  // Growing drops the old contents. Freeing first also leaves a valid empty buffer if the
  // allocation throws.
  free_wiped();
  data_ = std::allocator<std::uint8_t>{}.allocate(n);
  capacity_ = size_ = n;
}

void SecretBuffer::free_wiped() noexcept {
  if (data_ != nullptr) {
    // The whole capacity, not just size_: an earlier shrink may have left old bytes past the end.
    secure_wipe(data_, capacity_);
    std::allocator<std::uint8_t>{}.deallocate(data_, capacity_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void SecretBuffer::release() noexcept {
  // Shelved buffers carry no home_, so the shelf never owns itself and destroying them frees their
  // memory. home outlives the lock, so the mutex is released before the shelf can go.
  if (std::shared_ptr<Shelf> home = std::move(home_); home && data_ != nullptr) {
    std::lock_guard lock(home->mu);
    if (home->open && home->idle.size() < home->keep) {
      SecretBuffer& kept = home->idle.emplace_back();
      kept.data_ = std::exchange(data_, nullptr);
      kept.capacity_ = std::exchange(capacity_, 0);
      size_ = 0;
      return;
    }
  }
  free_wiped();
}

SecretBufferPool::SecretBufferPool(std::size_t keep) : shelf_(std::make_shared<SecretBuffer::Shelf>(keep)) {}

SecretBufferPool::~SecretBufferPool() {
  std::vector<SecretBuffer> idle;
  {
    std::lock_guard lock(shelf_->mu);
    shelf_->open = false;
    idle.swap(shelf_->idle);
  }
  // Wiped and freed here, outside the lock.
}

SecretBuffer SecretBufferPool::take(std::size_t n) {
  SecretBuffer out;
  {
    std::lock_guard lock(shelf_->mu);
    auto& idle = shelf_->idle;
    if (!idle.empty()) {
      // The smallest that fits, so the large ones stay for large chunks;
      // else the largest (replaced by one that fits).
      std::size_t pick = 0;
      // With idle capacities 100, 50 and 200, n = 60 picks 100 and n = 300 picks 200.
      for (std::size_t i = 1; i < idle.size(); ++i) {
        const std::size_t c = idle[i].capacity_, best = idle[pick].capacity_;
        if (best >= n ? (c >= n && c < best) : c > best) pick = i;
      }
      out = std::move(idle[pick]);
      if (pick + 1 != idle.size()) idle[pick] = std::move(idle.back());
      idle.pop_back();
    }
  }
  out.home_ = shelf_;
  // Outside the lock, because this may wipe, free and allocate.
  out.resize_for_overwrite(n);
  return out;
}

std::size_t SecretBufferPool::idle() const {
  std::lock_guard lock(shelf_->mu);
  return shelf_->idle.size();
}

}  // namespace zu
