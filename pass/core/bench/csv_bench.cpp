// CSV import and export of a large vault file: 50,000 rows, about 10 MB.
// Aims: the import under 1 s, and its peak heap use at most 3 times the file.
// Peak heap is measured by counting every allocation of this program.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "zu/pass/csv/export.hpp"
#include "zu/pass/csv/import.hpp"
#include "zu/testing/bench.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(malloc_usable_size(p));
}

}  // namespace

// Replacing the global allocation functions with malloc/free is allowed; g++
// cannot see that its own operator delete pairs with this operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
// The nothrow forms too (std::stable_sort's buffer comes from them), so that
// every allocation is counted and freed by the matching function.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

using namespace zu::pass;

const int kRows = static_cast<int>(zu::bench::size(50'000, 100));

std::vector<VaultItem> make_items() {
  std::vector<VaultItem> items;
  items.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    VaultItem item;
    item.id = new_uuid_v4_string();
    item.type = ItemType::Login;
    item.name = zu::SecretString("Acct " + n);
    item.folder_id = "f" + std::to_string(i % 20);
    if (i % 10 == 0) item.notes = zu::SecretString("a note, \"quoted\"\nsecond line");
    item.login = LoginData{};
    item.login->username = zu::SecretString("u" + n + "@x.example");
    item.login->password = zu::SecretString("P-" + n + "-xyz");
    item.login->uris = {zu::SecretString("https://s" + n + ".example")};
    if (i % 10 == 0) {
      item.fields = {CustomField{zu::SecretString("Recovery"), zu::SecretString("code\\" + n), FieldKind::Hidden}};
    }
    item.created = 1'700'000'000'000 + i;
    item.modified = item.created + 1;
    item.password_changed = item.created + 2;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<ExportFolder> make_folders() {
  std::vector<ExportFolder> folders;
  for (int i = 0; i < 20; ++i) folders.emplace_back("f" + std::to_string(i), "Folder " + std::to_string(i));
  return folders;
}

const zu::SecretString& own_export_text() {
  static const zu::SecretString text = [] {
    const auto items = make_items();
    const auto folders = make_folders();
    return export_items(std::span<const VaultItem>(items), folders);
  }();
  return text;
}

const std::string& chrome_text() {
  static const std::string text = [] {
    std::string t = "name,url,username,password,note\n";
    for (int i = 0; i < kRows; ++i) {
      const std::string n = std::to_string(i);
      t += "Account " + n + ",https://www.site" + n + ".example/login,user" + n + "@example.com,Pa55word-" + n +
           ",\"A longer note for row " + n + ", so that the file is about the size of an export; " +
           std::string(30, 'x') + "\"\n";
    }
    return t;
  }();
  return text;
}

void run_import(benchmark::State& state, std::string_view text) {
  double ratio = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    auto result = import_file(text, 1'750'000'000'000);
    benchmark::DoNotOptimize(result);
    if (!result || result->items.size() != kRows) state.SkipWithError("import lost rows");
    ratio = static_cast<double>(g_peak.load() - base) / static_cast<double>(text.size());
  }
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_over_file"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ImportOwnExport50k(benchmark::State& state) { run_import(state, own_export_text().view()); }
BENCHMARK(BM_ImportOwnExport50k)->Unit(benchmark::kMillisecond);

void BM_ImportChrome50k(benchmark::State& state) { run_import(state, chrome_text()); }
BENCHMARK(BM_ImportChrome50k)->Unit(benchmark::kMillisecond);

void BM_ReadCsvRows50k(benchmark::State& state) {
  const std::string_view text = own_export_text().view();
  double ratio = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    auto table = parse_csv_rows(text);
    benchmark::DoNotOptimize(table);
    ratio = static_cast<double>(g_peak.load() - base) / static_cast<double>(text.size());
  }
  state.counters["peak_over_file"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadCsvRows50k)->Unit(benchmark::kMillisecond);

void BM_Export50k(benchmark::State& state) {
  const auto items = make_items();
  const auto folders = make_folders();
  for (auto _ : state) {
    auto text = export_items(std::span<const VaultItem>(items), folders);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Export50k)->Unit(benchmark::kMillisecond);

}  // namespace
