// Record costs at vault scale: the folded search text the item list sends for
// every item, and reading and writing items and the index.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zu/pass/itemtools/item_text.hpp"
#include "zu/pass/records/index.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/testing/bench.hpp"

namespace {

using namespace zu::pass;

// Builds items for timing the folded search text and the write-and-read round trip; the index
// benchmark fills its own entries. Names and notes carry accented letters so that folding has more
// than ASCII to handle. Types rotate through six values, yet every item gets login data, and the
// addresses share 50 hosts: items 0 and 50 both use login.example0.com.
std::vector<VaultItem> sample_items(std::size_t n) {
  std::vector<VaultItem> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    VaultItem it;
    it.id = new_uuid_v4_string();
    it.type = static_cast<ItemType>(i % 6);
    it.name = zu::SecretString("Caf\xC3\xA9 Acc\xC3\xB6unt " + std::to_string(i));
    it.notes = zu::SecretString(std::string(120, 'n') + "\nsecond line \xC3\x89t\xC3\xA9");
    it.login = LoginData{};
    it.login->username = zu::SecretString("user" + std::to_string(i) + "@example.com");
    it.login->uris.emplace_back("https://login.example" + std::to_string(i % 50) + ".com/path");
    it.fields.push_back({zu::SecretString("Label"), zu::SecretString("Value"), FieldKind::Text});
    items.push_back(std::move(it));
  }
  return items;
}

void BM_SearchText10k(benchmark::State& state) {
  const auto items = sample_items(static_cast<int>(zu::bench::size(10000, 100)));
  for (auto _ : state) {
    // One round covers the whole list, so the time shown is for all items together; the
    // items-per-second figure gives the cost of one.
    for (const auto& it : items) benchmark::DoNotOptimize(item_search_text(it));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(BM_SearchText10k)->Unit(benchmark::kMillisecond);

void BM_ItemWriteRead(benchmark::State& state) {
  const auto items = sample_items(1000);
  for (auto _ : state) {
    for (const auto& it : items) {
      // Kept in a named variable because the parser reads through a view, which must not outlive
      // the text.
      const auto text = serialize_vault_item(it);
      benchmark::DoNotOptimize(parse_vault_item(text.view()));
    }
  }
  // The 1000 must equal the count passed to sample_items above, or the rate is wrong.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ItemWriteRead)->Unit(benchmark::kMillisecond);

void BM_Index10kWriteRead(benchmark::State& state) {
  IndexV2 index;
  for (long i = 0, n = zu::bench::size(10000, 100); i < n; ++i) {
    // The random id makes each key new, so the map grows by one entry per pass.
    index.items[new_uuid_v4_string()] = ItemEntry{3, std::string(44, 'h'), 1700000000000 + i, "device", {{"device", i}}, {}};
  }
  // Made once, untimed, as the reader's input. The loop writes the index again, so its figure is
  // one write plus one read.
  const auto text = serialize_index_v2(index);
  for (auto _ : state) {
    benchmark::DoNotOptimize(serialize_index_v2(index));
    benchmark::DoNotOptimize(deserialize_index_v2(text.view()));
  }
}
BENCHMARK(BM_Index10kWriteRead)->Unit(benchmark::kMillisecond);

}  // namespace

