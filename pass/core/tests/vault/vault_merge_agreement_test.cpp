// merge_sibling_vaults folds all copies in one pass; merge_vaults merges two.
// On random sets of copies (shared ids, equal and differing hashes and values,
// concurrent vectors, zero counts, tombstones, conflict copies that later
// copies already hold or deleted, folders, keys and devices) the one pass must
// give exactly what merging the copies one after another in name order gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "zu/pass/vault/merge.hpp"

namespace zu::pass {
namespace {

constexpr std::int64_t kNow = 1765800000000;

std::string text_of(const json::SecretValue& v) {
  std::string out;
  json::write_to(out, v);
  return out;
}

// Deterministic sealing: the record and hash follow from the id and value, so
// both ways of merging can be compared byte for byte.
SealItemValue fake_seal() {
  return [](std::string_view id, const json::SecretValue& value) {
    const std::string text = text_of(value);
    const std::string h = "s" + std::to_string(std::hash<std::string>{}(std::string(id) + "|" + text));
    return std::pair{SealedItem{std::string(id), 1, "n-" + h, "c-" + text}, h};
  };
}

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  VersionVector vector() {
    VersionVector v;
    for (const char* dev : {"A", "B", "C"}) {
      if (chance(60)) v[dev] = pick(4);  // zero counts included
    }
    return v;
  }

  std::string device() { return std::string(1, static_cast<char>('A' + pick(3))); }

  ItemEntry entry(const std::string& h) {
    ItemEntry e;
    e.r = 1 + pick(3);
    e.h = h;
    e.m = 100 + pick(4);
    e.d = device();
    e.v = vector();
    if (chance(10)) e.extra[json::SecretValue::string_t("x")] = json::SecretValue(pick(3));
    return e;
  }

  Tombstone tomb() {
    Tombstone t;
    t.m = chance(15) ? kNow - kTombstoneMaxAgeMs - 1 : 100 + pick(4);
    t.d = device();
    t.v = vector();
    return t;
  }

  json::SecretValue value(const std::string& id) {
    // A few names only, so concurrent versions often hold the same value.
    static const char* const kNames[] = {"one", "two", "three"};
    std::string text = R"({"id":")" + id + R"(","type":"note","name":")" + kNames[pick(3)] +
                       R"(","modified":)" + std::to_string(pick(5)) + "}";
    if (chance(5)) text = "[1]";  // not an object: never becomes a conflict copy
    auto v = json::parse<json::SecretValue>(text, kItemReadOptions);
    EXPECT_TRUE(v);
    return std::move(*v);
  }

  void add_item(VaultContents& c, const std::string& id) {
    static const char* const kHashes[] = {"h1", "h2", "h3", "h4"};
    ItemEntry e = entry(kHashes[pick(4)]);
    c.sealed_items[id] = SealedItem{id, e.r, "n-" + e.h, "c-" + e.h};
    if (!chance(5)) c.item_values[id] = value(id);  // now and then a value is missing
    c.index.items[id] = std::move(e);
  }

  VaultContents copy(const std::vector<std::string>& ids) {
    VaultContents c;
    for (const std::string& id : ids) {
      if (chance(55)) add_item(c, id);
      if (chance(20)) c.index.tombstones[id] = tomb();
    }
    for (const char* f : {"f1", "f2"}) {
      if (chance(50)) c.index.folders[f] = FolderEntry{"folder " + device(), pick(3), 100 + pick(3), device(), vector(), {}};
      if (chance(20)) c.index.folder_tombstones[f] = tomb();
    }
    c.index.keys = KeysEntry{100 + pick(3), device(), {}};
    if (chance(70)) c.header_keys = HeaderKeys{{}, {}, "digest-" + std::to_string(pick(3))};
    for (const char* dev : {"A", "B", "C", "D"}) {
      if (chance(50)) c.index.devices[dev] = Device{pick(5), "name " + device(), 100 + pick(3), {}};
    }
    c.index.counter = pick(10);
    c.index.created = chance(20) ? 0 : 50 + pick(5);
    c.index.modified = 100 + pick(10);
    return c;
  }

 private:
  std::mt19937 rng_;
};

struct Merged {
  VaultContents state;
  std::vector<std::string> conflict_copies;
  bool header_changed = false;
};

// The reference: the copies in name order, merged into the base one by one,
// then the tombstone purge and the list of the conflict copies still live.
Merged merge_one_by_one(VaultContents base, std::vector<NamedContents> copies) {
  std::stable_sort(copies.begin(), copies.end(), [](const NamedContents& a, const NamedContents& b) {
    return sibling_name_before(kMainVaultName, a.first, b.first);
  });
  Merged out;
  out.state = std::move(base);
  for (NamedContents& c : copies) {
    out.state = merge_vaults(std::move(out.state), std::move(c.second), fake_seal(), out.conflict_copies,
                             out.header_changed);
  }
  const std::int64_t bound = kNow - kTombstoneMaxAgeMs;
  std::erase_if(out.state.index.tombstones, [bound](const auto& kv) { return kv.second.m < bound; });
  std::erase_if(out.state.index.folder_tombstones, [bound](const auto& kv) { return kv.second.m < bound; });
  auto& cc = out.conflict_copies;
  std::sort(cc.begin(), cc.end());
  cc.erase(std::unique(cc.begin(), cc.end()), cc.end());
  std::erase_if(cc, [&](const std::string& id) { return !out.state.index.items.contains(id); });
  return out;
}

std::size_t names_of(const VaultContents& c, const std::string& id) {
  return c.index.items.contains(id) || c.index.tombstones.contains(id) ? 1 : 0;
}

void expect_same(const VaultContents& got, const VaultContents& want) {
  EXPECT_EQ(got.index, want.index);
  EXPECT_EQ(got.header_keys, want.header_keys);
  EXPECT_EQ(got.sealed_items, want.sealed_items);
  ASSERT_EQ(got.item_values.size(), want.item_values.size());
  for (auto g = got.item_values.begin(), w = want.item_values.begin(); g != got.item_values.end(); ++g, ++w) {
    EXPECT_EQ(g->first, w->first);
    EXPECT_EQ(text_of(g->second), text_of(w->second)) << g->first;
  }
}

TEST(MergeAgreement, OnePassEqualsOneCopyAtATime) {
  std::size_t conflicts = 0, replaced = 0;
  for (unsigned seed = 1; seed <= 1500; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator g(seed);
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back("item-" + std::to_string(i));
    VaultContents base = g.copy(ids);
    std::vector<NamedContents> copies;
    const int count = 1 + g.pick(5);
    for (int i = 0; i < count; ++i) {
      std::string name = i == 0 && g.chance(50) ? std::string(kMainVaultName)
                                                 : "zupass-vault (" + std::to_string(g.pick(9)) + ").zupass";
      copies.emplace_back(std::move(name), g.copy(ids));
    }
    // Later copies that already hold, or deleted, a conflict copy this merge
    // may make again: the copy's fold then starts in the round that makes it.
    for (auto& [name, c] : copies) {
      if (!g.chance(40)) continue;
      const std::string cid = conflict_item_id(ids[g.pick(6)], "h" + std::to_string(1 + g.pick(4)));
      if (g.chance(50)) {
        g.add_item(c, cid);
      } else {
        c.index.tombstones[cid] = g.tomb();
      }
    }
    const std::vector<NamedContents> again = copies;
    Merged want = merge_one_by_one(base, again);
    SiblingMergeResult got = merge_sibling_vaults(std::move(base), std::move(copies), "A", kNow, fake_seal());
    expect_same(got.state, want.state);
    EXPECT_EQ(got.conflict_copies, want.conflict_copies);
    EXPECT_EQ(got.header_changed, want.header_changed);
    conflicts += want.conflict_copies.size();
    for (const auto& [name, c] : again) {
      for (const std::string& id : want.conflict_copies) replaced += names_of(c, id);
    }
    if (HasFailure()) break;
  }
  // The cases reach the paths they are meant to.
  EXPECT_GT(conflicts, 100u);
  EXPECT_GT(replaced, 10u);
}

}  // namespace
}  // namespace zu::pass
