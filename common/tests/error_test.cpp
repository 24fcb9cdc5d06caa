/*
 * Exercises the base layer other code leans on: errors that gather context, memory that is wiped
 * after use, and clocks and randomness that a test can replace. The error tests follow a failure
 * through the helper functions and the ZU_TRY macros and count calls to prove that later steps are
 * skipped. The secret tests read raw bytes after a move, wipe or destructor to see what is left.
 * ScopedClock and ScopedRandom install a substitute for the life of a block and restore the
 * earlier one at its end, so their scopes must nest.
 */
#include "zu/error.hpp"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zu/clock.hpp"
#include "zu/random.hpp"
#include "zu/secret.hpp"

namespace {

using testing::ElementsAre;

// ---- Error -------------------------------------------------------------------

TEST(Error, ContextsStackOutwards) {
  zu::Error e("disk full");
  EXPECT_EQ(e.message(), "disk full");
  EXPECT_EQ(e.outer(), "disk full");
  EXPECT_EQ(e.text(), "disk full");

  // context() returns the error itself, so calls can be strung together. The chain is stored from
  // the cause outwards, while text() prints it from the outside in.
  e.context("writing vault").context("saving");
  EXPECT_EQ(e.message(), "disk full");
  EXPECT_EQ(e.outer(), "saving");
  EXPECT_THAT(e.chain(), ElementsAre("disk full", "writing vault", "saving"));
  EXPECT_EQ(e.text(), "saving: writing vault: disk full");

  // The rvalue overload hands the same error on.
  zu::Error moved = zu::Error("inner").context("outer");
  EXPECT_EQ(moved.text(), "outer: inner");
}

TEST(Error, EmptyErrorHasEmptyTexts) {
  const zu::Error e;
  EXPECT_EQ(e.message(), "");
  EXPECT_EQ(e.outer(), "");
  EXPECT_EQ(e.text(), "");
  EXPECT_TRUE(e.chain().empty());
}

TEST(Error, EqualityComparesTheWholeChain) {
  EXPECT_EQ(zu::Error("a"), zu::Error("a"));
  EXPECT_NE(zu::Error("a"), zu::Error("b"));
  // Both have the message "a"; the added context alone makes them differ.
  EXPECT_NE(zu::Error("a"), zu::Error("a").context("c"));
  EXPECT_EQ(zu::Error("a").context("c"), zu::Error("a").context("c"));
}

TEST(Error, FailAndWithContext) {
  zu::Result<int> bad = zu::fail("no key");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no key");

  zu::Result<int> good = 7;
  // On success the context text is dropped and the value comes back as it was.
  auto kept = zu::with_context(good, "unused");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 7);

  auto wrapped = zu::with_context(bad, "opening vault");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().text(), "opening vault: no key");

  // fail() also takes a finished Error and keeps its chain, so "top" lands after "mid" instead of
  // replacing it.
  zu::Status st = zu::fail(zu::Error("inner").context("mid"));
  st = zu::with_context(std::move(st), "top");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().chain(), ElementsAre("inner", "mid", "top"));
  EXPECT_TRUE(zu::with_context(zu::Status{}, "unused"));
}

TEST(Error, AndThenRunsOnlyOnSuccess) {
  int calls = 0;
  // Counts its runs, so the checks below can tell a step that failed from one that was not run: 8
  // and 3 both raise the count, an earlier failure does not.
  auto half = [&](int v) -> zu::Result<int> {
    ++calls;
    if (v % 2) return zu::fail("odd");
    return v / 2;
  };

  auto r = zu::and_then(zu::Result<int>(8), half);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(calls, 1);

  r = zu::and_then(zu::Result<int>(3), half);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "odd");
  EXPECT_EQ(calls, 2);

  r = zu::and_then(zu::Result<int>(zu::fail("earlier")), half);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "earlier");
  EXPECT_EQ(calls, 2);

  // Status in, any Result out.
  auto s = zu::and_then(zu::Status{}, [&]() -> zu::Result<std::string> { return "done"; });
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "done");
  auto stopped = zu::and_then(zu::Status(zu::fail("locked")), [&]() -> zu::Status {
    ++calls;
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "locked");
  EXPECT_EQ(calls, 2);

  // Move-only values pass through.
  auto p = zu::and_then(zu::Result<std::unique_ptr<int>>(std::make_unique<int>(5)),
                        [](std::unique_ptr<int> v) -> zu::Result<int> { return *v + 1; });
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 6);
}

TEST(Error, TransformMapsTheValue) {
  int calls = 0;
  auto r = zu::transform(zu::Result<int>(20), [&](int v) {
    ++calls;
    return std::to_string(v);
  });
  // The result type follows from the function: int in and std::string out turn Result<int> into
  // Result<std::string>.
  static_assert(std::is_same_v<decltype(r), zu::Result<std::string>>);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "20");

  auto failed = zu::transform(zu::Result<int>(zu::fail("gone")), [&](int v) {
    ++calls;
    return v;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "gone");
  // Still 1 from the successful call, so the mapper did not run on the failed result.
  EXPECT_EQ(calls, 1);

  // A function returning nothing gives a Status.
  int seen = 0;
  auto st = zu::transform(zu::Result<int>(9), [&](int v) { seen = v; });
  static_assert(std::is_same_v<decltype(st), zu::Status>);
  EXPECT_TRUE(st);
  EXPECT_EQ(seen, 9);
}

// Functions that use the macros the way callers do.
zu::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return zu::fail(std::string("not a digit: ") + c);
  return c - '0';
}

// The value left in reached tells where control stopped: 0 if the first digit failed, 1 if the
// second did, 2 if both were read. It goes out by reference because a failing ZU_TRY returns
// before the sum.
zu::Result<int> add_digits(const char* s, int& reached) {
  reached = 0;
  int a = ZU_TRY(parse_digit(s[0]));
  reached = 1;
  int b = ZU_TRY_CTX("second digit", parse_digit(s[1]));
  reached = 2;
  return a + b;
}

// The value is move-only, so unbox compiles only if ZU_TRY moves the value out and does not copy
// it.
zu::Result<std::unique_ptr<int>> boxed(bool ok) {
  if (!ok) return zu::fail("no box");
  return std::make_unique<int>(41);
}

zu::Result<int> unbox(bool ok, int& evaluations) {
  // The comma expression counts how often the macro evaluates its argument; the test wants exactly
  // one more per call. The inner parentheses are needed, or the preprocessor would split the
  // argument at the comma.
  auto p = ZU_TRY((++evaluations, boxed(ok)));
  return *p + 1;
}

zu::Status status_of(bool ok) {
  zu::Result<int> r = ok ? zu::Result<int>(1) : zu::Result<int>(zu::fail("bad"));
  // Here the macro stands as a statement on a named Result: the int is discarded, and a failure
  // leaves as a Status although r is a Result<int>.
  ZU_TRY_CTX("in status_of", r);
  return {};
}

zu::Result<int> after_status(bool ok, int& reached) {
  reached = 0;
  // With ok false this line already returns, so reached stays 0 and the context "again" does not
  // show up in the error.
  ZU_TRY(status_of(ok));
  reached = 1;
  ZU_TRY_CTX("again", status_of(ok));
  return 5;
}

TEST(Error, TryWorksOnStatus) {
  int reached = -1;
  EXPECT_EQ(after_status(true, reached), 5);
  EXPECT_EQ(reached, 1);
  auto r = after_status(false, reached);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "in status_of: bad");
  EXPECT_EQ(reached, 0);
}

TEST(Error, TryUnwrapsOrReturnsEarly) {
  int reached = -1;
  auto ok = add_digits("34", reached);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(reached, 2);

  auto first = add_digits("x4", reached);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "not a digit: x");
  EXPECT_EQ(reached, 0);

  auto second = add_digits("3y", reached);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "second digit: not a digit: y");
  EXPECT_THAT(second.error().chain(), ElementsAre("not a digit: y", "second digit"));
  EXPECT_EQ(reached, 1);

  int evaluations = 0;
  auto u = unbox(true, evaluations);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, 42);
  EXPECT_EQ(evaluations, 1);
  auto v = unbox(false, evaluations);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "no box");
  EXPECT_EQ(evaluations, 2);

  EXPECT_TRUE(status_of(true));
  auto s = status_of(false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "in status_of: bad");
}

// EXPECT_DEATH runs the call in a child process and matches its stderr, so the abort does not end
// the test run. GoogleTest runs suites named *DeathTest ahead of the others.
TEST(ErrorDeathTest, FatalStopsWithTheMessage) {
  EXPECT_DEATH(zu::fatal("vault locked"), "fatal: vault locked");
}

// ---- secret memory -----------------------------------------------------------

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(Secret, SecureWipeZeroesExactlyTheRange) {
  char buf[32];
  std::memset(buf, 'A', sizeof buf);
  // Wipes offsets 4 to 23. Offsets 3 and 24 are the neighbours that must keep their 'A'.
  zu::secure_wipe(buf + 4, 20);
  EXPECT_EQ(buf[3], 'A');
  EXPECT_TRUE(all_zero(buf + 4, 20));
  EXPECT_EQ(buf[24], 'A');
  zu::secure_wipe(nullptr, 10);  // allowed, does nothing
  zu::secure_wipe(buf, 0);
  EXPECT_EQ(buf[0], 'A');
}

// Short texts live in the inline buffer, long ones on the heap; both must go.
const char* const kSecrets[] = {"pin", "correct horse battery staple, a long passphrase"};

TEST(Secret, MoveLeavesTheSourceEmptyAndWiped) {
  for (const char* text : kSecrets) {
    SCOPED_TRACE(text);
    zu::SecretString src(std::string_view{text});
    zu::SecretString dst(std::move(src));
    EXPECT_EQ(dst.view(), text);
    EXPECT_TRUE(src.empty());  // NOLINT(bugprone-use-after-move)
    // Checks the whole buffer and not just size() characters, since an emptied string can still
    // hold its old text behind the terminator. The extra 1 takes in the terminator's own place.
    EXPECT_TRUE(all_zero(src.data(), src.capacity() + 1));

    // The target already owns a long text, so this covers assignment over an old value, which
    // construction can't show.
    zu::SecretString target("something already here, long enough for the heap");
    zu::SecretString src2(std::string_view{text});
    target = std::move(src2);
    EXPECT_EQ(target.view(), text);
    EXPECT_TRUE(src2.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(all_zero(src2.data(), src2.capacity() + 1));

    zu::SecretStdString plain(text);
    zu::SecretString from_plain(std::move(plain));
    // Moving in from a SecretStdString must empty and wipe that string too, or a second copy of
    // the text would stay behind.
    EXPECT_EQ(from_plain.view(), text);
    EXPECT_TRUE(plain.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(all_zero(plain.data(), plain.capacity() + 1));
  }
}

TEST(Secret, SelfMoveAndCopyKeepTheValue) {
  for (const char* text : kSecrets) {
    SCOPED_TRACE(text);
    zu::SecretString s(std::string_view{text});
    zu::SecretString& alias = s;
    // A move assignment that cleared its target before reading the source would lose the text
    // here, since both are the same object.
    s = std::move(alias);
    EXPECT_EQ(s.view(), text);

    zu::SecretString copy(s);
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(s.view(), text);

    zu::SecretString assigned("x");
    assigned = s;
    EXPECT_EQ(assigned.view(), text);
    EXPECT_EQ(s.view(), text);
    EXPECT_TRUE(s == std::string_view(text));
    EXPECT_FALSE(s == std::string_view("other"));
  }
}

TEST(Secret, WipeClearsTheWholeCapacity) {
  for (const char* text : kSecrets) {
    SCOPED_TRACE(text);
    zu::SecretString s(std::string_view{text});
    // Makes the buffer larger than either text, so the check below also covers spare room behind
    // the old characters. The append afterwards shows that a wiped string can be used again.
    s.reserve(200);
    s.wipe();
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(all_zero(s.data(), s.capacity() + 1));
    s.append("reusable");
    EXPECT_EQ(s.view(), "reusable");
  }
}

// The object lives in storage the test owns, so its bytes can be read after
// the destructor ran.
struct Storage {
  // Placement new needs storage with the size and alignment of the object. No destructor runs by
  // itself, so each test calls it by hand, and the array stays readable afterwards.
  alignas(zu::SecretString) unsigned char bytes[sizeof(zu::SecretString)];
  // The view is given its length explicitly, so the search runs on past zero bytes.
  bool holds(std::string_view needle) const {
    return std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes).find(needle) !=
           std::string_view::npos;
  }
};

TEST(Secret, DestructionWipesTheInlineBuffer) {
  Storage st;
  auto* s = new (st.bytes) zu::SecretString(std::string_view("hunter2"));
  // Shows that the text really sits inside the object. If it were on the heap, the check after the
  // destructor would pass without proving anything.
  ASSERT_TRUE(st.holds("hunter2"));
  s->~SecretString();
  // The first letter is left out on purpose: clearing just the first byte would already hide
  // "hunter2" but not "unter2".
  EXPECT_FALSE(st.holds("unter2"));
}

// Growing onto the heap leaves bytes 8..14 of the short text in the object.
TEST(Secret, DestructionWipesInlineBytesLeftBehindByGrowth) {
  Storage st;
  auto* s = new (st.bytes) zu::SecretString(std::string_view("ABCDEFGHIJKLMN"));
  s->append(std::string(100, 'x'));
  s->~SecretString();
  EXPECT_FALSE(st.holds("IJKLMN"));
}

TEST(Secret, MovedFromStringKeepsNothing) {
  Storage st;
  auto* s = new (st.bytes) zu::SecretString(std::string_view("ABCDEFGHIJKLMN"));
  s->append(std::string(100, 'x'));
  zu::SecretString taken(std::move(*s));
  // Checked before the destructor runs, so the move itself must have cleared the old inline bytes.
  // The size below is 14 + 100 = 114.
  EXPECT_FALSE(st.holds("IJKLMN"));
  EXPECT_TRUE(s->empty());
  EXPECT_EQ(taken.size(), 114u);
  s->~SecretString();
  // Compared after the source was destroyed, which shows that taken owns its own buffer.
  EXPECT_TRUE(taken == std::string_view("ABCDEFGHIJKLMN" + std::string(100, 'x')));
  EXPECT_TRUE(taken == taken);
  EXPECT_FALSE(taken == "ABC");
}

TEST(Secret, SecretBytesBehavesAsAVector) {
  zu::SecretBytes b;
  // The cast keeps the low 8 bits, so element 999 is 999 - 3 * 256 = 231.
  for (int i = 0; i < 1000; ++i) b.push_back(static_cast<std::uint8_t>(i));  // several regrowths
  ASSERT_EQ(b.size(), 1000u);
  EXPECT_EQ(b[999], static_cast<std::uint8_t>(999));
  b.resize(3);
  b.shrink_to_fit();
  EXPECT_THAT(b, ElementsAre(0, 1, 2));
  zu::SecretBytes c = b;
  EXPECT_EQ(c, b);
  zu::SecretBytes text{'k', 'e', 'y'};
  EXPECT_EQ(zu::as_view(text), "key");
  EXPECT_EQ(zu::as_view(zu::SecretBytes{}), "");

  // Allocators of any element type are interchangeable.
  zu::SecretAllocator<char> a;
  zu::SecretAllocator<int> ai(a);
  EXPECT_TRUE(a == ai);
  // Both calls count elements, not bytes, and an allocator must get the same count back that it
  // was asked for.
  int* p = ai.allocate(4);
  p[0] = 1;
  ai.deallocate(p, 4);
}

// ---- clock -------------------------------------------------------------------

std::int64_t real_wall_ms() { return static_cast<std::int64_t>(std::time(nullptr)) * 1000; }

TEST(Clock, RealClocksWithoutOverride) {
  const std::int64_t now = zu::now_ms();
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(real_wall_ms()), 5000.0);
  const std::int64_t m1 = zu::monotonic_ms();
  const std::int64_t m2 = zu::monotonic_ms();
  // Equality is allowed because both reads can fall in the same millisecond.
  EXPECT_LE(m1, m2);
}

TEST(Clock, ScopedClockOverridesAndRestores) {
  // Declared outside the block because the clock function refers to it; it must outlive the
  // ScopedClock.
  std::int64_t fake = 1'000;
  {
    zu::ScopedClock clock([&] { return fake; }, [] { return std::int64_t{77}; });
    EXPECT_EQ(zu::now_ms(), 1'000);
    fake = 2'500;
    EXPECT_EQ(zu::now_ms(), 2'500);  // asked on every call, not captured once
    EXPECT_EQ(zu::monotonic_ms(), 77);
  }
  EXPECT_NEAR(static_cast<double>(zu::now_ms()), static_cast<double>(real_wall_ms()), 5000.0);
  EXPECT_NE(zu::monotonic_ms(), 77);
}

TEST(Clock, NestedScopesReplaceOnlyWhatTheyGive) {
  zu::ScopedClock outer([] { return std::int64_t{10}; }, [] { return std::int64_t{20}; });
  {
    zu::ScopedClock inner([] { return std::int64_t{30}; });
    EXPECT_EQ(zu::now_ms(), 30);
    EXPECT_EQ(zu::monotonic_ms(), 20);  // kept from the outer scope
    {
      // An empty function in the first place means that the wall clock is not replaced, so
      // now_ms() keeps giving 30 from the scope around it.
      zu::ScopedClock innermost({}, [] { return std::int64_t{40}; });
      EXPECT_EQ(zu::now_ms(), 30);
      EXPECT_EQ(zu::monotonic_ms(), 40);
    }
    EXPECT_EQ(zu::now_ms(), 30);
    EXPECT_EQ(zu::monotonic_ms(), 20);
  }
  EXPECT_EQ(zu::now_ms(), 10);
  EXPECT_EQ(zu::monotonic_ms(), 20);
}

TEST(Clock, WallOnlyOverrideKeepsTheRealMonotonicClock) {
  zu::ScopedClock clock([] { return std::int64_t{5}; });
  EXPECT_EQ(zu::now_ms(), 5);
  const std::int64_t m = zu::monotonic_ms();
  // The exact value is unknown here, so the test only asks for a positive reading that does not
  // run backwards.
  EXPECT_GT(m, 0);
  EXPECT_LE(m, zu::monotonic_ms());
}

// ---- randomness --------------------------------------------------------------

// A source that hands out the given 64-bit values, big-endian, and counts draws.
class FixedStream {
 public:
  explicit FixedStream(std::vector<std::uint64_t> values) : values_(values.begin(), values.end()) {}

  // The returned function keeps a pointer to this object, so the FixedStream must outlive the
  // ScopedRandom that holds it. The tests declare the stream first for that reason.
  std::function<void(std::span<std::uint8_t>)> source() {
    return [this](std::span<std::uint8_t> out) {
      // Counts requests, not values: a single request may take part of a value or run across
      // several.
      ++draws_;
      for (std::uint8_t& b : out) {
        if (bytes_.empty()) {
          // A test that draws more than it planned stops here instead of going on with invented
          // bytes.
          if (values_.empty()) zu::fatal("test stream ran dry");
          const std::uint64_t v = values_.front();
          values_.pop_front();
          // Highest byte first, so 0x0102030405060708 is handed out as 01, 02 and so on up to 08.
          // Bytes not taken wait in bytes_ for the next request.
          for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(std::uint8_t(v >> shift));
        }
        b = bytes_.front();
        bytes_.pop_front();
      }
    };
  }
  int draws() const { return draws_; }

 private:
  std::deque<std::uint64_t> values_;
  std::deque<std::uint8_t> bytes_;
  int draws_ = 0;
};

TEST(Random, ScopedRandomGivesTheFixedStream) {
  // The requests use up the stream without gaps: 8 bytes take the first value, 3 and 5 bytes share
  // the second, and the last 2 open the third.
  FixedStream stream({0x0102030405060708ull, 0x1122334455667788ull, 0xA0A1A2A3A4A5A6A7ull});
  zu::ScopedRandom fixed(stream.source());
  EXPECT_EQ(zu::random_u64(), 0x0102030405060708ull);
  EXPECT_THAT(zu::random_bytes(3), ElementsAre(0x11, 0x22, 0x33));
  zu::SecretBytes s = zu::random_secret(5);
  EXPECT_THAT(s, ElementsAre(0x44, 0x55, 0x66, 0x77, 0x88));
  std::uint8_t buf[2];
  zu::random_fill(buf);
  EXPECT_THAT(buf, ElementsAre(0xA0, 0xA1));
}

TEST(Random, NestedScopesRestoreTheOuterStream) {
  FixedStream outer({1, 2});
  FixedStream inner({3});
  zu::ScopedRandom a(outer.source());
  EXPECT_EQ(zu::random_u64(), 1u);
  {
    zu::ScopedRandom b(inner.source());
    EXPECT_EQ(zu::random_u64(), 3u);
  }
  // The outer stream goes on with 2, so the draw inside the block took nothing from it.
  EXPECT_EQ(zu::random_u64(), 2u);
}

TEST(Random, SystemSourceFillsBuffers) {
  // 64 zero bytes from getrandom would be a 2^-512 event.
  auto b = zu::random_bytes(64);
  ASSERT_EQ(b.size(), 64u);
  EXPECT_NE(b, std::vector<std::uint8_t>(64, 0));
  // Two equal draws of 16 bytes would be a 2^-128 event.
  EXPECT_NE(zu::random_bytes(16), zu::random_bytes(16));
  EXPECT_TRUE(zu::random_bytes(0).empty());
}

TEST(Random, BelowStaysInRange) {
  // Covers both ends: with 1 the only legal result is 0, and UINT64_MAX leaves almost the full
  // range.
  const std::uint64_t bounds[] = {1, 2, 3, 7, 1000, (1ull << 63) + 1, UINT64_MAX};
  for (std::uint64_t bound : bounds) {
    SCOPED_TRACE(bound);
    for (int i = 0; i < 2000; ++i) ASSERT_LT(zu::random_below(bound), bound);
  }
  // Every residue of a small bound shows up.
  std::vector<int> seen(6);
  // Each residue is expected about 500 times in 3000 draws, so a count of zero points to a fault
  // and not to chance.
  for (int i = 0; i < 3000; ++i) ++seen[zu::random_below(6)];
  for (int count : seen) EXPECT_GT(count, 0);
}

// A plain remainder would favour small results unless the bound divides 2^64. So the top 2^64 mod
// bound values are drawn again. For 10 these are kMax - 5 to kMax: kMax - 6 is kept, while kMax -
// 5 is rejected and the following 3 gives the result 3 after two draws.
TEST(Random, BelowRejectsTheBiasedTopBlock) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  constexpr std::uint64_t kHalfPlusOne = (1ull << 63) + 1;  // 2^64 mod it is 2^63 - 1
  struct Case {
    const char* name;
    std::uint64_t bound;
    std::vector<std::uint64_t> stream;
    std::uint64_t expected;
    int draws;
  };
  const Case cases[] = {
      // 2^64 mod 3 == 1: only the very top value is rejected.
      {"3, last accepted value", 3, {kMax - 1}, (kMax - 1) % 3, 1},
      {"3, top value redrawn", 3, {kMax, 5}, 2, 2},
      // 2^64 mod 10 == 6: the top six values are rejected.
      {"10, last accepted value", 10, {kMax - 6}, (kMax - 6) % 10, 1},
      {"10, first rejected value", 10, {kMax - 5, 3}, 3, 2},
      {"2^63+1, last accepted value", kHalfPlusOne, {1ull << 63}, 1ull << 63, 1},
      {"2^63+1, rejected twice", kHalfPlusOne, {kHalfPlusOne, kMax, 7}, 7, 3},
      // A power of two divides 2^64: nothing is rejected.
      {"2^63, top value accepted", 1ull << 63, {kMax}, (1ull << 63) - 1, 1},
      {"1, anything is 0", 1, {kMax}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedStream stream(c.stream);
    zu::ScopedRandom fixed(stream.source());
    EXPECT_EQ(zu::random_below(c.bound), c.expected);
    // The result alone could be right by luck; the number of draws shows whether a value was
    // accepted or redrawn.
    EXPECT_EQ(stream.draws(), c.draws);
  }
}

TEST(RandomDeathTest, BelowZeroIsAnEmptyRange) {
  EXPECT_DEATH(zu::random_below(0), "empty range");
}

}  // namespace
