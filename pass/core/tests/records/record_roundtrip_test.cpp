// Round-trip properties of the record readers and writers over the fuzz
// corpus, over records built at random, and over random mutations of both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "records/roundtrip.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;

fs::path corpus_dir() { return fs::path(ZU_PASS_CORE_SOURCE_DIR) / "fuzz" / "corpus"; }

// Reads in binary so that the bytes arrive unchanged. The order of the entries is whatever the
// file system gives, so a position in the result does not name a fixed file.
std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(corpus_dir())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out.push_back(s.str());
  }
  return out;
}

TEST(RecordRoundTrip, CorpusReachesFixedPoint) {
  const auto texts = corpus();
  // An empty or misplaced directory would otherwise let the loop below pass without testing
  // anything.
  ASSERT_GE(texts.size(), 5u);
  std::size_t accepted = 0;
  for (const auto& t : texts) {
    EXPECT_EQ(testing::record_round_trip(t), std::nullopt) << t;
    // The round trip also reports nothing for a text that all readers refuse, so acceptance is
    // counted separately. One text can add up to three, so the total shows that the readers accept
    // enough overall, not that each text was accepted.
    accepted += parse_vault_item(t).has_value() + deserialize_index_v2(t).has_value() +
                deserialize_index_v1(t).has_value();
  }
  EXPECT_GE(accepted, texts.size());
}

// Builds random records and damaged texts from one seeded engine. All draws share its state, so
// adding, removing or reordering one changes everything generated after it, and a failing
// iteration can be repeated only by replaying the same calls from the same seed.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap round to the largest size for
  // 0.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  // Joins up to five pieces chosen to stress escaping: quotes, backslashes, control characters and
  // UTF-8 sequences of two to four bytes. The pieces are whole characters, so the result is valid
  // UTF-8.
  std::string text() {
    static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "\x1f", "/", "\x7f", "\xC3\xA9",
                                   "\xE2\x82\xAC", "\xF0\x9F\x94\x91", "passkey", "id", "", "0", "\t"};
    std::string s;
    const std::size_t n = below(6);
    for (std::size_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }

  std::int64_t integer() {
    static const std::int64_t edges[] = {0, 1, -1, INT64_MAX, INT64_MIN, 1700000000000, -5};
    // The engine yields 32 bits, so the other half of the draws lie between 0 and 4294967295;
    // larger and negative values come from the edge table.
    return coin() ? edges[below(std::size(edges))] : static_cast<std::int64_t>(rng_());
  }

  json::SecretValue value(int depth = 0) {
    // Past depth 3 only the six scalar cases can be drawn, which bounds the recursion: a container
    // at depth 3 can hold scalars but no further containers.
    switch (below(depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return integer();
      // These exceed INT64_MAX, so they survive only if the unsigned type is kept through writing
      // and reading.
      case 3: return static_cast<std::uint64_t>(UINT64_MAX - below(3));
      case 4: return std::ldexp(static_cast<double>(rng_()), static_cast<int>(below(40)) - 20);
      case 5: return SecretStdString(text());
      case 6: {
        json::SecretValue a = json::SecretValue::array();
        for (std::size_t i = below(4); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        json::SecretValue o = json::SecretValue::object();
        for (std::size_t i = below(4); i > 0; --i) o[SecretStdString(text())] = value(depth + 1);
        return o;
      }
    }
  }

  Extra extra(std::initializer_list<std::string_view> own) {
    Extra e;
    for (std::size_t i = below(3); i > 0; --i) {
      // The suffix turns a piece such as "id" into "id_x", so an unknown member does not take the
      // name of a real one and read back as that field instead.
      std::string k = text() + "_x";
      bool clash = false;
      for (auto o : own) clash = clash || o == k;
      if (!clash) e[SecretStdString(k)] = value();
    }
    return e;
  }

  VaultItem item() {
    VaultItem it;
    it.id = text();
    // The type is drawn independently of the data blocks below, so a note may carry a login and a
    // card together. The cast relies on ItemType having the values 0 to 5.
    it.type = static_cast<ItemType>(below(6));
    it.name = SecretString(text());
    if (coin()) it.folder_id = text();
    it.favorite = coin();
    it.notes = SecretString(text());
    if (coin()) it.icon = text();
    if (coin()) {
      it.login = LoginData{SecretString(text()), SecretString(text()), {}, SecretString(text()), extra({})};
      for (std::size_t i = below(3); i > 0; --i) it.login->uris.emplace_back(text());
    }
    if (coin()) it.card = CardData{SecretString(text()), SecretString(text()), {}, {}, {}, SecretString(text()), extra({})};
    if (coin()) {
      it.identity = IdentityData{};
      it.identity->tax_id = SecretString(text());
      it.identity->extra = extra({});
    }
    if (coin()) it.wifi = WifiData{SecretString(text()), {}, SecretString(text()), coin(), extra({})};
    for (std::size_t i = below(3); i > 0; --i) {
      it.fields.push_back({SecretString(text()), SecretString(text()), coin() ? FieldKind::Text : FieldKind::Hidden});
    }
    for (std::size_t i = below(3); i > 0; --i) it.password_history.push_back({SecretString(text()), integer()});
    it.created = integer();
    it.modified = integer();
    it.password_changed = integer();
    it.extra = extra({});
    return it;
  }

  VersionVector vv() {
    VersionVector v;
    for (std::size_t i = below(3); i > 0; --i) v[text()] = integer();
    return v;
  }

  IndexV2 index() {
    IndexV2 x;
    x.schema = integer();
    x.counter = integer();
    // Keys may repeat, above all the empty one, and then overwrite each other, so the map can hold
    // fewer entries than were drawn.
    for (std::size_t i = below(4); i > 0; --i) x.items[text()] = ItemEntry{integer(), text(), integer(), text(), vv(), {}};
    for (std::size_t i = below(3); i > 0; --i) x.tombstones[text()] = Tombstone{integer(), text(), vv(), {}};
    for (std::size_t i = below(3); i > 0; --i) {
      x.folders[text()] = FolderEntry{text(), integer(), integer(), text(), vv(), {}};
    }
    x.keys.d = text();
    for (std::size_t i = below(3); i > 0; --i) x.devices[text()] = Device{integer(), text(), integer(), {}};
    // Unknown members only under names that are not the records' own.
    if (coin()) x.extra["zz_future"] = json::Value::parse(json::write(value()));
    if (!x.items.empty() && coin()) x.items.begin()->second.extra["later"] = json::Value::parse(json::write(value()));
    return x;
  }

  // Applies one to three random edits to its own copy: erase, insert or overwrite. On an empty
  // text only insertion does anything, and below(0) is avoided.
  std::string mutate(std::string s) {
    static const char* inserts[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "1.0", "-", "e9", "\\u0000",
                                    "\"m\":1", "\"name\":\"x\"", "\xff", "0"};
    for (std::size_t n = 1 + below(3); n > 0; --n) {
      const std::size_t at = s.empty() ? 0 : below(s.size());
      switch (below(3)) {
        // The count may run past the end, where erase stops: removing four bytes at position 2 of
        // "abc" takes just "c".
        case 0: if (!s.empty()) s.erase(at, 1 + below(4)); break;
        case 1: s.insert(at, inserts[below(std::size(inserts))]); break;
        default: if (!s.empty()) s[at] = static_cast<char>(rng_()); break;
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

TEST(RecordRoundTrip, GeneratedItemsReadBackEqual) {
  Generator g(1234);
  for (int i = 0; i < 2000; ++i) {
    const VaultItem item = g.item();
    const SecretString text = serialize_vault_item(item);
    auto back = parse_vault_item(text.view());
    ASSERT_TRUE(back) << text.view() << ": " << back.error().text();
    // Comparing with the generated item catches a member that the writer drops. The fixed-point
    // check below starts from the written text, where such a member would already be missing.
    ASSERT_EQ(*back, item) << text.view();
    ASSERT_EQ(testing::item_round_trip(text.view()), std::nullopt) << text.view();
  }
}

TEST(RecordRoundTrip, GeneratedIndexesReadBackEqual) {
  Generator g(99);
  for (int i = 0; i < 2000; ++i) {
    const IndexV2 index = g.index();
    const SecretString text = serialize_index_v2(index);
    auto back = deserialize_index_v2(text.view());
    ASSERT_TRUE(back) << text.view() << ": " << back.error().text();
    ASSERT_EQ(*back, index) << text.view();
    IndexV1 v1 = index_v1_from_v2(index, g.integer());
    auto back1 = deserialize_index_v1(serialize_index_v1(v1).view());
    ASSERT_TRUE(back1);
    // index_v1_round_trip compares only the bytes of the two writes, so equality of the version 1
    // records themselves is checked here.
    ASSERT_EQ(*back1, v1);
  }
}

TEST(RecordRoundTrip, MutatedTextsNeverBreakTheFixedPoint) {
  Generator g(7);
  auto seeds = corpus();
  for (int i = 0; i < 50; ++i) {
    seeds.emplace_back(serialize_vault_item(g.item()).view());
    seeds.emplace_back(serialize_index_v2(g.index()).view());
  }
  for (int i = 0; i < 10000; ++i) {
    // mutate works on a copy, so damage does not build up in the seeds: a text is at most three
    // edits away from its seed. Refused results pass, as the property covers only accepted ones.
    const std::string text = g.mutate(seeds[g.below(seeds.size())]);
    ASSERT_EQ(testing::record_round_trip(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace zu::pass
