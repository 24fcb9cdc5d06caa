// A folder sync at 10,000 items: load_vault_dir on a folder holding the main
// file and three sibling copies from other devices (each with a few edits, some
// concurrent with the open vault's, so conflict copies are made), with the
// memory that the load adds at its peak, measured in a fresh process.
#include <benchmark/benchmark.h>
#include <unistd.h>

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

namespace zu::pass {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1765800000000;
constexpr const char* kSiblings[] = {
    "zupass-vault (Zu Sync B 2026-12-15 101500).zupass",
    "zupass-vault (Zu Sync C 2026-12-15 101501).zupass",
    "zupass-vault (Zu Sync D 2026-12-15 101502).zupass",
};

VaultItem login(int i) {
  VaultItem it;
  it.id = new_uuid_v4_string();
  it.type = ItemType::Login;
  it.name = SecretString("Site number " + std::to_string(i));
  it.notes = SecretString("A note of moderate length for entry " + std::to_string(i));
  LoginData l;
  l.username = SecretString("user" + std::to_string(i) + "@example.com");
  l.password = SecretString(hex_encode(random_bytes(10)));
  l.uris.push_back(SecretString("https://site" + std::to_string(i) + ".example.com/login"));
  it.login = std::move(l);
  return it;
}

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

long max_rss_kib() {
  auto status = read_file("/proc/self/status", 1 << 20);
  if (!status) return 0;
  const auto at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtol(status->c_str() + at + 6, nullptr, 10);
}

// The child side of load_peak_mib: opens the vault named in the environment,
// loads the folder, and exits with the MiB its peak resident size grew by
// during the load (at most 254).
int load_child(const char* dir, const char* key_hex) {
  auto bytes = read_file(fs::path(dir) / "open.zupass", kMaxVaultFileBytes);
  auto key = hex_decode(key_hex);
  if (!bytes || !key) return 255;
  UnlockedVault v = open_bytes(*bytes, SecretBytes(key->begin(), key->end()), "dev-a");
  bytes->clear();
  bytes->shrink_to_fit();
  const long before = max_rss_kib();
  auto r = load_vault_dir(v, fs::path(dir) / "folder", kNow + 1000);
  if (!r) return 255;
  return static_cast<int>(std::min<long>((max_rss_kib() - before) / 1024, 254));
}

double load_peak_mib(const Fixture& f, const fs::path& base) {
  lay_out(f, base / "folder");
  if (!write_file_atomic(base / "open.zupass", f.open_vault)) return -1;
  const int mib = zu::testing::run_this_program(
      {}, {{"ZU_MERGE_BENCH_CHILD", base.string()}, {"ZU_MERGE_BENCH_KEY", hex_encode(f.key)}}).exit_code;
  return mib >= 0 && mib != 255 ? mib : -1;
}

void BM_LoadVaultDir(benchmark::State& state) {
  const Fixture f = make_fixture(static_cast<int>(state.range(0)));
  const zu::testing::TempDir tmp("zu-merge-bench");
  const fs::path base = tmp.path();
  const fs::path dir = base / "folder";
  std::size_t conflicts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    lay_out(f, dir);
    std::optional<UnlockedVault> v(open_bytes(f.open_vault, f.key, "dev-a"));
    // The set-up's writes are flushed first, so the load's fsync waits only for its own.
    ::sync();
    state.ResumeTiming();
    auto r = load_vault_dir(*v, dir, kNow + 1000);
    if (!r || !r->wrote_main || r->deleted_files.size() != f.siblings.size()) state.SkipWithError("load failed");
    state.PauseTiming();
    if (r) conflicts = r->conflict_copies.size();
    v.reset();
    state.ResumeTiming();
  }
  state.counters["files_MiB"] =
      static_cast<double>(f.main.size() * (1 + f.siblings.size())) / (1024.0 * 1024.0);
  state.counters["conflicts"] = static_cast<double>(conflicts);
  state.counters["peak_added_MiB"] = load_peak_mib(f, base);
}
BENCHMARK(BM_LoadVaultDir)->Arg(zu::bench::size(10000))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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
