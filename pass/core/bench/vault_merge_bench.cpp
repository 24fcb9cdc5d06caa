// A folder sync at 10,000 items: load_vault_dir on a folder holding the main
// file and three sibling copies from other devices (each with a few edits, some
// concurrent with the open vault's, so conflict copies are made), with the
// memory that the load adds at its peak, measured in a fresh process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "zu/encoding.hpp"
#include "zu/files.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/folder.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/random.hpp"
#include "zu/testing/bench.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"
#include "vault_bench_support.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1765800000000;
constexpr const char* kSiblings[] = {
    "zupass-vault (Zu Sync B 2026-12-15 101500).zupass",
    "zupass-vault (Zu Sync C 2026-12-15 101501).zupass",
    "zupass-vault (Zu Sync D 2026-12-15 101502).zupass",
};

using bench_support::login;

UnlockedVault open_bytes(const std::string& bytes, const SecretBytes& key, std::string device) {
  auto file = parse_vault_file(bytes);
  if (!file) std::abort();
  auto v = open_vault_with_key(*file, key, device, device, true);
  if (!v) std::abort();
  return std::move(*v);
}

void edit_some(UnlockedVault& v, int first, int count, std::int64_t now) {
  auto it = v.items.begin();
  std::advance(it, first);
  std::vector<VaultItem> changed;
  for (int i = 0; i < count && it != v.items.end(); ++i, ++it) {
    VaultItem c = it->second;
    c.notes = SecretString("edited on " + v.device_id);
    changed.push_back(std::move(c));
  }
  for (VaultItem& c : changed) put_vault_item(v, std::move(c), now);
  std::vector<VaultItem> added;
  for (int i = 0; i < 5; ++i) added.push_back(login(100000 + i));
  put_vault_items(v, std::move(added), now);
}

// The folder's files and the open vault's own file.
struct Fixture {
  std::string open_vault;
  std::string main;
  std::vector<std::string> siblings;
  SecretBytes key;
};

Fixture make_fixture(int n) {
  auto v = create_vault_file("bench password", new_kdf_params(8192, 1, 1), std::nullopt, "dev-a", "A", kNow);
  if (!v) std::abort();
  std::vector<VaultItem> items;
  for (int i = 0; i < n; ++i) items.push_back(login(i));
  put_vault_items(*v, std::move(items), kNow);
  Fixture f;
  f.key = *v->vault_key;
  f.main = serialize_vault_file(seal_vault_index(*v, kNow + 1));
  int first = 0;
  for (const char* device : {"dev-b", "dev-c", "dev-d"}) {
    UnlockedVault other = open_bytes(f.main, f.key, device);
    edit_some(other, first, 20, kNow + 100);
    first += 10;  // overlapping ranges: concurrent edits
    f.siblings.push_back(serialize_vault_file(seal_vault_index(other, kNow + 101)));
  }
  edit_some(*v, 5, 20, kNow + 50);
  f.open_vault = serialize_vault_file(seal_vault_index(*v, kNow + 51));
  return f;
}

void lay_out(const Fixture& f, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (!write_file_atomic(dir / std::string(kMainVaultName), f.main)) std::abort();
  for (std::size_t i = 0; i < f.siblings.size(); ++i) {
    if (!write_file_atomic(dir / kSiblings[i], f.siblings[i])) std::abort();
  }
}

// The child side of load_peak: opens the vault named in the environment,
// loads the folder, and reports how much its peak resident size grew during
// the load.
int load_child(const char* dir, const char* key_hex) {
  auto bytes = read_file(fs::path(dir) / "open.zupass", kMaxVaultFileBytes);
  auto key = hex_decode(key_hex);
  if (!bytes || !key) return 1;
  UnlockedVault v = open_bytes(*bytes, SecretBytes(key->begin(), key->end()), "dev-a");
  bytes->clear();
  bytes->shrink_to_fit();
  const long before = bench_support::max_rss_kib();
  auto r = load_vault_dir(v, fs::path(dir) / "folder", kNow + 1000);
  if (!r) return 1;
  return bench_support::report_peak(before);
}

bench_support::Peak load_peak(const Fixture& f, const fs::path& base) {
  lay_out(f, base / "folder");
  if (!write_file_atomic(base / "open.zupass", f.open_vault)) return {};
  return bench_support::child_peak(
      {{"ZU_MERGE_BENCH_CHILD", base.string()}, {"ZU_MERGE_BENCH_KEY", hex_encode(f.key)}});
}

void BM_LoadVaultDir(benchmark::State& state) {
  const Fixture f = make_fixture(static_cast<int>(state.range(0)));
  const zu::testing::TempDir tmp("zu-merge-bench");
  const fs::path base = tmp.path();
  const fs::path dir = base / "folder";
  std::size_t conflicts = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    lay_out(f, dir);
    std::optional<UnlockedVault> v(open_bytes(f.open_vault, f.key, "dev-a"));
    // The set-up's writes are flushed first, so the load's fsync waits only for its own.
    ::sync();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = load_vault_dir(*v, dir, kNow + 1000);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || !r->wrote_main || r->deleted_files.size() != f.siblings.size()) state.SkipWithError("load failed");
    state.PauseTiming();
    if (r) conflicts = r->conflict_copies.size();
    v.reset();
    state.ResumeTiming();
  }
  state.counters["files_MiB"] =
      static_cast<double>(f.main.size() * (1 + f.siblings.size())) / (1024.0 * 1024.0);
  state.counters["conflicts"] = static_cast<double>(conflicts);
  // The references from the same run: one unlock of the main file, and the
  // floor, AES-GCM opening the sealed bytes of all four files.
  const double unlock = bench_support::best_seconds([&] { open_bytes(f.main, f.key, "dev-a"); }, 3);
  std::vector<VaultFile> files{*parse_vault_file(f.main)};
  for (const std::string& s : f.siblings) files.push_back(*parse_vault_file(s));
  const double floor = bench_support::aes_floor_seconds({&files[0], &files[1], &files[2], &files[3]}, f.key);
  const double per_load = seconds / static_cast<double>(state.iterations());
  const bench_support::Peak peak = load_peak(f, base);
  state.counters["unlock_ms"] = unlock * 1e3;
  state.counters["x_unlock"] = per_load / unlock;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["x_floor"] = per_load / floor;
  state.counters["peak_added_MiB"] = peak.added_mib;
}
BENCHMARK(BM_LoadVaultDir)->Arg(zu::bench::size(10000))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The merge alone, in memory, on the same copies opened to values: all copies
// in one pass (merge_sibling_vaults) against merging them one at a time
// (merge_vaults in name order), the reference from the same run.
void BM_MergeCopies(benchmark::State& state) {
  const Fixture f = make_fixture(static_cast<int>(state.range(0)));
  UnlockedVault open = open_bytes(f.open_vault, f.key, "dev-a");
  const SealItemValue seal = [&open](std::string_view id, const json::SecretValue& value) {
    return seal_item_value(open, id, value);
  };
  const VaultContents base = vault_contents_of(open);
  std::vector<NamedContents> copies;
  std::vector<std::string> names{std::string(kMainVaultName)};
  names.insert(names.end(), std::begin(kSiblings), std::end(kSiblings));
  std::vector<const std::string*> files{&f.main};
  for (const std::string& s : f.siblings) files.push_back(&s);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto contents = unlock_vault_items(*parse_vault_file(*files[i]), f.key, std::nullopt);
    if (!contents) std::abort();
    copies.emplace_back(names[i], std::move(*contents));
  }
  std::size_t conflicts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VaultContents b = base;
    std::vector<NamedContents> c = copies;
    state.ResumeTiming();
    SiblingMergeResult r = merge_sibling_vaults(std::move(b), std::move(c), "dev-a", kNow + 1000, seal);
    state.PauseTiming();
    conflicts = r.conflict_copies.size();
    { SiblingMergeResult gone = std::move(r); }
    state.ResumeTiming();
  }
  double one_by_one = 1e9;
  for (int round = 0; round < 3; ++round) {
    VaultContents b = base;
    std::vector<NamedContents> c = copies;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> made;
    bool header_changed = false;
    for (NamedContents& copy : c) b = merge_vaults(std::move(b), std::move(copy.second), seal, made, header_changed);
    c.clear();
    one_by_one = std::min(one_by_one, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["conflicts"] = static_cast<double>(conflicts);
  state.counters["one_by_one_ms"] = one_by_one * 1e3;
}
BENCHMARK(BM_MergeCopies)->Arg(zu::bench::size(10000))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace zu::pass

int main(int argc, char** argv) {
  if (const char* child = std::getenv("ZU_MERGE_BENCH_CHILD")) {
    return zu::pass::load_child(child, std::getenv("ZU_MERGE_BENCH_KEY"));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
