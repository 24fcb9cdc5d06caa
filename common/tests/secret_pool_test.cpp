// The reused secret buffers: the size asked for, no more idle buffers than
// the bound, reuse without a fresh allocation, and nothing freed unwiped,
// whether the pool drops a buffer past its bound, with itself, or when the
// buffer comes back after the pool is gone. This binary counts the heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "zu/secret_pool.hpp"
#include "zu/testing/heap_counter.hpp"

namespace zu {
namespace {

constexpr std::string_view kMarker = "Pl41n-chunk-MARKER";

std::atomic<int> unwiped{0};
std::atomic<int> freed_large{0};

void look(const unsigned char* block, std::size_t size) {
  if (size >= 4096) ++freed_large;
  const std::string_view bytes(reinterpret_cast<const char*>(block), size);
  if (bytes.find(kMarker) != std::string_view::npos) ++unwiped;
}

// A buffer of n bytes from the pool, filled with copies of the marker.
SecretBuffer marked(SecretBufferPool& pool, std::size_t n) {
  SecretBuffer b = pool.take(n);
  for (std::size_t at = 0; at < b.size(); at += kMarker.size())
    std::memcpy(b.data() + at, kMarker.data(), std::min(kMarker.size(), b.size() - at));
  return b;
}

TEST(SecretBufferPool, GivesTheSizeAskedAndReusesItsIdleBuffers) {
  SecretBufferPool pool(2);
  const std::uint8_t* first = nullptr;
  {
    SecretBuffer b = pool.take(100'000);
    EXPECT_EQ(b.size(), 100'000u);
    first = b.data();
  }
  EXPECT_EQ(pool.idle(), 1u);
  // The same memory again, for the same size or a smaller one.
  const std::size_t live = testing::live_bytes();
  for (const std::size_t n : {std::size_t{100'000}, std::size_t{64}, std::size_t{0}}) {
    SecretBuffer b = pool.take(n);
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(b.data(), first) << n;
    EXPECT_EQ(pool.idle(), 0u);
    EXPECT_EQ(testing::live_bytes(), live) << "no allocation for " << n;
  }
  // A larger size than any idle buffer holds gets a buffer that large.
  SecretBuffer big = pool.take(300'000);
  EXPECT_EQ(big.size(), 300'000u);
  EXPECT_GE(big.capacity(), 300'000u);
  std::memset(big.data(), 7, big.size());  // all of it usable (ASan would see past its end)
}

TEST(SecretBufferPool, TakesTheSmallestIdleBufferThatFits) {
  SecretBufferPool pool(3);
  const std::uint8_t* small = nullptr;
  const std::uint8_t* large = nullptr;
  {
    SecretBuffer a = pool.take(10'000);
    SecretBuffer b = pool.take(200'000);
    small = a.data();
    large = b.data();
  }
  // The large one went back first: a small chunk still leaves it for a large one.
  const SecretBuffer for_small = pool.take(5'000);
  EXPECT_EQ(for_small.data(), small);
  const SecretBuffer for_large = pool.take(150'000);
  EXPECT_EQ(for_large.data(), large);
}

TEST(SecretBufferPool, KeepsNoMoreIdleBuffersThanItsBound) {
  SecretBufferPool pool(3);
  {
    std::vector<SecretBuffer> out;
    for (int i = 0; i < 8; ++i) out.push_back(pool.take(50'000));
  }
  EXPECT_EQ(pool.idle(), 3u);
  // Taken again, the idle ones go out first; moved buffers still come back once.
  std::vector<SecretBuffer> again;
  for (int i = 0; i < 5; ++i) again.push_back(pool.take(50'000));
  EXPECT_EQ(pool.idle(), 0u);
  SecretBuffer moved = std::move(again.front());
  again.clear();
  EXPECT_EQ(pool.idle(), 3u);
  moved = SecretBuffer{};
  EXPECT_EQ(pool.idle(), 3u);
}

TEST(SecretBufferPool, WipesEveryBufferItLetsGo) {
  struct Case {
    const char* name;
    // Takes marked buffers from the pool and lets them go some way.
    void (*run)(std::optional<SecretBufferPool>& pool);
    int frees;  // large blocks freed while it runs
  };
  const Case cases[] = {
      {"past the bound",
       [](std::optional<SecretBufferPool>& pool) {
         std::vector<SecretBuffer> out;
         for (int i = 0; i < 4; ++i) out.push_back(marked(*pool, 20'000));
       },
       2},
      {"with the pool",
       [](std::optional<SecretBufferPool>& pool) {
         for (int i = 0; i < 2; ++i) (void)marked(*pool, 20'000);
         pool.reset();
       },
       1},
      {"after the pool",
       [](std::optional<SecretBufferPool>& pool) {
         const SecretBuffer b = marked(*pool, 20'000);
         pool.reset();
       },
       1},
      {"too small for the next use",
       [](std::optional<SecretBufferPool>& pool) {
         (void)marked(*pool, 20'000);
         SecretBuffer b = marked(*pool, 40'000);
         b = SecretBuffer{};
       },
       1},
      {"without a pool, and its copies",
       [](std::optional<SecretBufferPool>&) {
         SecretBytes bytes(20'000);
         std::fill(bytes.begin(), bytes.end(), 'x');
         std::memcpy(bytes.data(), kMarker.data(), kMarker.size());
         SecretBuffer own(bytes);
         SecretBuffer copy = own;
       },
       3},
  };
  for (const Case& c : cases) {
    std::optional<SecretBufferPool> pool(std::in_place, 2);
    unwiped = 0;
    freed_large = 0;
    {
      testing::ScopedFreeObserver observe(look);
      c.run(pool);
    }
    EXPECT_EQ(unwiped.load(), 0) << c.name;
    EXPECT_EQ(freed_large.load(), c.frees) << c.name;
  }
}

TEST(SecretBufferPool, BuffersMayComeBackFromOtherThreads) {
  SecretBufferPool pool(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        SecretBuffer b = pool.take(static_cast<std::size_t>(1000 + i));
        b.data()[b.size() - 1] = 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.idle(), 4u);
}

}  // namespace
}  // namespace zu
