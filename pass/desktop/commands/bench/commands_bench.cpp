// The commands the front end calls on every change and every second, through
// the dispatcher on a vault of 10,000 items: list, detail, the search texts
// and a query over them, the current codes, and one edited item saved with the
// data-folder file written and flushed. Aim: each under 20 ms, the save under
// 50 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "harness.hpp"
#include "zu/pass/itemtools/item_text.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/testing/bench.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

using json::Value;

VaultItem bench_item(long i) {
  VaultItem it;
  it.id = new_uuid_v4_string();
  it.type = i % 5 == 4 ? ItemType::Card : ItemType::Login;
  // Half the names need the full Unicode fold, half are plain ASCII.
  it.name = SecretString((i % 2 ? "Site número " : "Site number ") + std::to_string(i));
  it.notes = SecretString("A note of moderate length for entry " + std::to_string(i));
  if (it.type == ItemType::Card) {
    it.card.emplace();
    it.card->number = SecretString("4111 1111 1111 " + std::to_string(1000 + i % 9000));
  } else {
    it.login.emplace();
    it.login->username = SecretString("user" + std::to_string(i) + "@example.com");
    it.login->password = SecretString("pw-" + std::to_string(i * 7919));
    it.login->uris.push_back(SecretString("https://site" + std::to_string(i) + ".example.com/login"));
    if (i % 2 == 0) it.login->totp = SecretString("otpauth://totp/S:u?secret=JBSWY3DPEHPK3PXP&issuer=S");
  }
  return it;
}

// One harness with a vault of n items, saved once, shared by the cases.
struct Fixture {
  test::CommandHarness h;
  std::string first_id;
  explicit Fixture(long n) {
    h.open_vault();
    std::vector<VaultItem> items;
    for (long i = 0; i < n; ++i) items.push_back(bench_item(i));
    std::lock_guard lock(h.state->session_mutex);
    auto& vault = *h.state->session.vault;
    put_vault_items(vault, std::move(items), now_unix_ms());
    first_id = vault.items.begin()->first;
    if (!save_vault_in_data_dir(h.state->session)) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f(zu::bench::size(10000));
  return f;
}

void check(const test::Answer& a) {
  if (!a.resolved) std::abort();
}

void BM_List(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto a = f.h.call("list");
    check(a);
    benchmark::DoNotOptimize(a.text.data());
  }
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

void BM_Detail(benchmark::State& state) {
  auto& f = fixture();
  const Value args{{"id", f.first_id}};
  for (auto _ : state) check(f.h.call("detail", Payload(args)));
}
BENCHMARK(BM_Detail)->Unit(benchmark::kMillisecond);

// The folded search texts of every item and one folded query run over them,
// the work a search over the whole vault needs.
void BM_Search(benchmark::State& state) {
  auto& f = fixture();
  std::size_t hits = 0;
  for (auto _ : state) {
    std::lock_guard lock(f.h.state->session_mutex);
    const SecretString query = fold_for_search("NUMBER 99");
    hits = 0;
    for (const auto& [id, item] : f.h.state->session.vault->items)
      hits += item_search_text(item).view().find(query.view()) != std::string_view::npos;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = double(hits);
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

// The same search over the texts the list keeps per item (folded again only
// for the items that changed since), as the program searches once it listed.
void BM_SearchListedTexts(benchmark::State& state) {
  auto& f = fixture();
  std::size_t hits = 0;
  for (auto _ : state) {
    std::lock_guard lock(f.h.state->session_mutex);
    auto& vault = *f.h.state->session.vault;
    const SecretString query = fold_for_search("NUMBER 99");
    hits = 0;
    visit_item_texts(vault, [&](const VaultItem&, const ItemTextCache::Texts& t) {
      hits += t.search.view().find(query.view()) != std::string_view::npos;
    });
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = double(hits);
}
BENCHMARK(BM_SearchListedTexts)->Unit(benchmark::kMillisecond);

void BM_TotpAll(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) check(f.h.call("totp_all"));
}
BENCHMARK(BM_TotpAll)->Unit(benchmark::kMillisecond);

// One item changed in the editor and saved: sealed, the whole file written,
// flushed and renamed, the previous copy kept.
void BM_SaveItem(benchmark::State& state) {
  auto& f = fixture();
  Value item = f.h.call("item_for_edit", Payload(Value{{"id", f.first_id}})).value();
  long n = 0;
  for (auto _ : state) {
    item["notes"] = "edited " + std::to_string(++n);
    check(f.h.call("save_item", Payload(Value{{"item", item}})));
  }
  state.counters["file_mib"] = double(std::filesystem::file_size(f.h.dir / "vault.zupass")) / (1 << 20);
}
BENCHMARK(BM_SaveItem)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zu::pass
