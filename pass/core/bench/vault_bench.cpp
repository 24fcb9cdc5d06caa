// Speed of the vault file: unlocking without the key derivation at 1,000,
// 10,000 and 50,000 items (with the memory that unlocking adds at its peak),
// one change saved to disk with fsync at 10,000 items, and one Argon2id run
// at 64 MiB and three passes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "zu/encoding.hpp"
#include "zu/files.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/random.hpp"
#include "zu/testing/bench.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

constexpr std::int64_t kNow = 1700000000000;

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

UnlockedVault make_vault(int n) {
  auto v = create_vault_file("bench password", new_kdf_params(8192, 1, 1), std::nullopt, "dev-a", "Bench", kNow);
  if (!v) std::abort();
  std::vector<VaultItem> items;
  items.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) items.push_back(login(i));
  put_vault_items(*v, std::move(items), kNow);
  return std::move(*v);
}

// The process's peak resident size (VmHWM), which starts afresh at exec.
long max_rss_kib() {
  auto status = read_file("/proc/self/status", 1 << 20);
  if (!status) return 0;
  const auto at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtol(status->c_str() + at + 6, nullptr, 10);
}

// The child side of unlock_peak_mib: opens the file named in the environment
// and exits with the MiB that its peak resident size grew by (at most 254).
int unlock_child(const char* path, const char* key_hex) {
  const long before = max_rss_kib();
  {
    auto bytes = read_file(path, kMaxVaultFileBytes);
    auto key = hex_decode(key_hex);
    if (!bytes || !key) return 255;
    auto file = parse_vault_file(*bytes);
    if (!file) return 255;
    SecretBytes k(key->begin(), key->end());
    auto v = open_vault_with_key(*file, std::move(k), "dev-a", "Bench", true);
    if (!v) return 255;
  }
  return static_cast<int>(std::min<long>((max_rss_kib() - before) / 1024, 254));
}

// The peak memory that reading and opening one file adds (file bytes
// included), measured in a fresh process so that the benchmark's own set-up
// does not count.
double unlock_peak_mib(const std::string& bytes, const SecretBytes& key) {
  const zu::testing::TempDir dir("zu-vault-bench");
  const auto path = dir / "vault.zupass";
  if (!write_file_atomic(path, bytes)) return -1;
  const int mib = zu::testing::run_this_program(
      {}, {{"ZU_VAULT_BENCH_CHILD", path.string()}, {"ZU_VAULT_BENCH_KEY", hex_encode(key)}}).exit_code;
  return mib >= 0 && mib != 255 ? mib : -1;
}

void BM_UnlockWithoutKdf(benchmark::State& state) {
  UnlockedVault v = make_vault(static_cast<int>(state.range(0)));
  const std::string bytes = serialize_vault_file(seal_vault_index(v, kNow + 1));
  const SecretBytes key = *v.vault_key;
  for (auto _ : state) {
    std::optional<VaultResult<VaultFile>> file(parse_vault_file(bytes));
    std::optional<VaultResult<UnlockedVault>> opened(open_vault_with_key(**file, key, "dev-a", "Bench", true));
    benchmark::DoNotOptimize(opened);
    if (!*opened) state.SkipWithError("unlock failed");
    // Locking the vault again is not part of unlocking it.
    state.PauseTiming();
    opened.reset();
    file.reset();
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
  state.counters["peak_added_MiB"] = unlock_peak_mib(bytes, key);
}
BENCHMARK(BM_UnlockWithoutKdf)->Arg(zu::bench::size(1000))->Arg(zu::bench::size(10000))->Arg(zu::bench::size(50000))->Unit(benchmark::kMillisecond);

void BM_ChangeAndSave(benchmark::State& state) {
  UnlockedVault v = make_vault(static_cast<int>(state.range(0)));
  const zu::testing::TempDir dir("zu-vault-bench");
  const auto target = dir / "zupass-vault.zupass";
  const std::string id = v.items.begin()->first;
  std::int64_t now = kNow + 10;
  AtomicWriteOptions opts;
  opts.verify = true;
  for (auto _ : state) {
    VaultItem changed = v.items.at(id);
    changed.notes = SecretString("changed at " + std::to_string(now));
    put_vault_item(v, std::move(changed), ++now);
    const std::string bytes = serialize_vault_file(seal_vault_index(v, now));
    if (!write_file_atomic(target, bytes, opts)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_ChangeAndSave)->Arg(zu::bench::size(10000))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Argon2id(benchmark::State& state) {
  const KdfParams k = new_kdf_params(static_cast<std::uint32_t>(state.range(0)),
                                     static_cast<std::uint32_t>(state.range(1)), 1);
  for (auto _ : state) {
    auto key = derive_password_key("bench password", k);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2id)->Args({zu::bench::size(65536, 1024), 3})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zu::pass

int main(int argc, char** argv) {
  if (const char* child = std::getenv("ZU_VAULT_BENCH_CHILD")) {
    return zu::pass::unlock_child(child, std::getenv("ZU_VAULT_BENCH_KEY"));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
