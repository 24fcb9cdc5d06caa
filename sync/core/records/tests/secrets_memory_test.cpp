// Reading key material (secrets.json, the pairing payload) leaves no copy of
// a key in freed memory: every block freed while a text is read and its
// record dropped is searched for the key. This binary counts the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "zu/sync/keys.hpp"
#include "zu/sync/pair_payload.hpp"
#include "zu/testing/heap_counter.hpp"

namespace zu::sync {
namespace {

// 64 hex digits, as the keys are written.
const std::string kKey = "4b4559deadbeef00112233445566778899aabbccddeeff0011223344556677ab";

std::atomic<int> found{0};

void look(const unsigned char* block, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(block), size);
  if (bytes.find(std::string_view(kKey).substr(8, 40)) != std::string_view::npos) ++found;
}

template <class Read>
int copies_left(Read read, bool& ok) {
  found = 0;
  {
    zu::testing::ScopedFreeObserver observe(look);
    ok = read();
  }
  return found.load();
}

TEST(SecretsMemory, NoUnwipedCopyOfKeys) {
  const std::string& k = kKey;
  // The same key with every digit escaped.
  std::string escaped;
  for (char c : kKey) escaped += "\\u00" + std::string(c < 'a' ? "3" : "6") + std::string(1, c < 'a' ? c : static_cast<char>(c - 'a' + '1'));
  const std::string group = R"({"group_id":"g","id_key":")" + k + R"(","epochs":{"fp":{"counter":1,"key":")" + k +
                            R"("}},"retired":{"old":")" + k + R"("},"retired_ids":[")" + k + R"(",")" + escaped + R"("]})";
  struct Case {
    const char* name;
    std::string text;
    bool payload;  // a pairing payload, else secrets.json
    bool reads;
  };
  const Case cases[] = {
      {"box secret", R"({"box_secret":")" + k + R"(","group":null})", false, true},
      {"box secret escaped", R"({"box_secret":")" + escaped + R"("})", false, true},
      {"every key of a group", R"({"box_secret":")" + k + R"(","group":)" + group + "}", false, true},
      {"refused after the keys",
       R"({"box_secret":")" + k + R"(","group":{"group_id":"g","id_key":")" + k +
           R"(","epochs":{"fp":{"counter":1,"key":")" + k + R"("}},"retired_ids":[")" + k + R"(",7]}})",
       false, false},
      {"refused for its form", R"({"box_secret":")" + k + R"(","group":)" + group + "} x", false, false},
      {"pairing payload", R"({"keys":)" + group + R"(,"records":[],"addrs":[],"name":"n"})", true, true},
      {"pairing payload refused", R"({"keys":)" + group + R"(,"records":[],"addrs":[],"name":7})", true, false},
  };
  for (const auto& c : cases) {
    bool ok = false;
    const int left = copies_left(
        [&] { return c.payload ? pair_payload_from_str(c.text).has_value() : secrets_from_json(c.text).has_value(); },
        ok);
    EXPECT_EQ(left, 0) << c.name;
    EXPECT_EQ(ok, c.reads) << c.name;
  }
  // The key read back is the one written, escaped or not.
  auto s = secrets_from_json(R"({"box_secret":")" + escaped + R"("})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->box_secret.view(), kKey);
}

}  // namespace
}  // namespace zu::sync
