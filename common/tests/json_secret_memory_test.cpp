// Reading a secret value (a decrypted vault item) leaves no copy of its texts
// in freed memory: every block freed while a text is read and its value
// dropped is searched for the secret. This binary counts the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "zu/json.hpp"
#include "zu/testing/heap_counter.hpp"

namespace zu::json {
namespace {

constexpr std::string_view kSecret = "Qx7-secret-MARKER-v9";
constexpr std::string_view kSecretNumber = "98765432109876543210987";

std::atomic<int> found{0};

void look(const unsigned char* block, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(block), size);
  if (bytes.find(kSecret) != std::string_view::npos || bytes.find(kSecretNumber) != std::string_view::npos) ++found;
}

// Reads text as V and drops the value; how many freed blocks held a secret.
template <class V>
int copies_left(const std::string& text, const ReadOptions& options, bool& read) {
  found = 0;
  {
    testing::ScopedFreeObserver observe(look);
    V value;
    ParseError err;
    read = parse_into(text, options, value, err);
  }
  return found.load();
}

TEST(JsonSecretMemory, NoUnwipedCopyOfSecretTexts) {
  const std::string s(kSecret);
  const std::string n(kSecretNumber);
  struct Case {
    const char* name;
    std::string text;
    bool reads_refusing;   // repeated keys refused
    bool reads_last_wins;  // repeated keys last-wins, repeats reported
  };
  const Case cases[] = {
      {"plain member", R"({"password":")" + s + R"(","n":[1,2]})", true, true},
      {"escaped member", R"({"password":"a\n)" + s + R"(\u00e9\ud83d\ude00"})", true, true},
      {"long member", R"({"notes":")" + s + std::string(300, 'x') + s + R"("})", true, true},
      {"secret key", R"({")" + s + R"(":true})", true, true},
      // The way to a repeat is noted; the keys on the way to other values are not copied.
      {"key on the way to another value", R"({")" + s + R"(":{"x":[1]},"b":{"k":1,"k":2}})", false, true},
      {"secret number", R"({"pin":)" + n + R"(,"code":-)" + n + "}", true, true},
      {"refused after the secret", R"({"password":")" + s + R"(","x":tru})", false, false},
      {"refused inside the secret", R"({"password":")" + s + "\x01\"}", false, false},
  };
  std::vector<Repeat> repeats;
  const ReadOptions refuse{};
  const ReadOptions last{.duplicates = Duplicates::LastWins, .repeats = &repeats};
  for (const auto& c : cases) {
    for (const bool last_wins : {false, true}) {
      const ReadOptions& options = last_wins ? last : refuse;
      const bool reads = last_wins ? c.reads_last_wins : c.reads_refusing;
      bool read = false;
      EXPECT_EQ(copies_left<SecretValue>(c.text, options, read), 0) << c.name;
      EXPECT_EQ(read, reads) << c.name;
      EXPECT_EQ(copies_left<SecretOrderedValue>(c.text, options, read), 0) << c.name << " (ordered)";
      EXPECT_EQ(read, reads) << c.name << " (ordered)";
    }
  }
  // The repeat itself was reported, by the path of plain keys.
  ASSERT_FALSE(repeats.empty());
  EXPECT_EQ(repeats.back().key, "k");
  EXPECT_EQ(repeats.back().path, (Path{std::string("b")}));
}

TEST(JsonSecretMemory, ThePlainValueDoesCopy) {
  // The check finds copies where there are some: a plain value frees its
  // strings unwiped.
  bool read = false;
  EXPECT_GT(copies_left<Value>(R"({"notes":")" + std::string(kSecret) + std::string(300, 'x') + "\"}", {}, read), 0);
  EXPECT_TRUE(read);
}

}  // namespace
}  // namespace zu::json
