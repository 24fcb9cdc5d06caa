// Speed of the vault file: unlocking without the key derivation at 1,000,
// 10,000 and 50,000 items (with the memory that unlocking adds at its peak),
// one change saved to disk with fsync at 10,000 items, and one Argon2id run
// at 64 MiB and three passes. Aims at 10,000 items: unlock under 50 ms and
// 40 MiB, the save under 50 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "zu/encoding.hpp"
#include "zu/fd.hpp"
#include "zu/files.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/random.hpp"
#include "zu/testing/bench.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"
#include "vault_bench_support.hpp"

namespace zu::pass {
namespace {

constexpr std::int64_t kNow = 1700000000000;

using bench_support::login;

UnlockedVault make_vault(int n) {
  auto v = create_vault_file("bench password", new_kdf_params(8192, 1, 1), std::nullopt, "dev-a", "Bench", kNow);
  if (!v) std::abort();
  std::vector<VaultItem> items;
  items.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) items.push_back(login(i));
  put_vault_items(*v, std::move(items), kNow);
  return std::move(*v);
}

// The child side of unlock_peak: opens the file named in the environment and
// reports how much its peak resident size grew (file bytes included). Each
// form is dropped as soon as the next holds what it held: the bytes once
// parsed, the file's sealed texts as they move into the vault.
int unlock_child(const char* path, const char* key_hex) {
  const long before = bench_support::max_rss_kib();
  {
    auto bytes = read_file(path, kMaxVaultFileBytes);
    auto key = hex_decode(key_hex);
    if (!bytes || !key) return 1;
    auto file = parse_vault_file(*bytes);
    if (!file) return 1;
    std::string().swap(*bytes);
    SecretBytes k(key->begin(), key->end());
    auto v = open_vault_with_key(std::move(*file), std::move(k), "dev-a", "Bench", true, UnlockOptions{});
    if (!v) return 1;
    return bench_support::report_peak(before);
  }
}

// The peak memory that reading and opening one file adds, measured in a fresh
// process so that the benchmark's own set-up does not count.
bench_support::Peak unlock_peak(const std::string& bytes, const SecretBytes& key) {
  const zu::testing::TempDir dir("zu-vault-bench");
  const auto path = dir / "vault.zupass";
  if (!write_file_atomic(path, bytes)) return {};
  return bench_support::child_peak(
      {{"ZU_VAULT_BENCH_CHILD", path.string()}, {"ZU_VAULT_BENCH_KEY", hex_encode(key)}});
}

// Every figure also as a multiple of the floor: AES-GCM opening the same sealed bytes.
void BM_UnlockWithoutKdf(benchmark::State& state) {
  UnlockedVault v = make_vault(static_cast<int>(state.range(0)));
  const std::string bytes = serialize_sealed_vault(v, kNow + 1);
  const SecretBytes key = *v.vault_key;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<VaultResult<VaultFile>> file(parse_vault_file(bytes));
    std::optional<VaultResult<UnlockedVault>> opened(
        open_vault_with_key(std::move(**file), key, "dev-a", "Bench", true, UnlockOptions{}));
    benchmark::DoNotOptimize(opened);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!*opened) state.SkipWithError("unlock failed");
    // Locking the vault again is not part of unlocking it.
    state.PauseTiming();
    opened.reset();
    file.reset();
    state.ResumeTiming();
  }
  const VaultFile file = *parse_vault_file(bytes);
  const double floor = bench_support::aes_floor_seconds({&file}, key);
  const bench_support::Peak peak = unlock_peak(bytes, key);
  state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["x_floor"] = seconds / static_cast<double>(state.iterations()) / floor;
  state.counters["peak_added_MiB"] = peak.added_mib;
  state.counters["peak_total_MiB"] = peak.total_mib;
}
BENCHMARK(BM_UnlockWithoutKdf)->Arg(zu::bench::size(1000))->Arg(zu::bench::size(10000))->Arg(zu::bench::size(50000))->Unit(benchmark::kMillisecond);

// One changed item saved, with the atomic write's fsync and read-back.
void BM_ChangeAndSave(benchmark::State& state) {
  UnlockedVault v = make_vault(static_cast<int>(state.range(0)));
  const zu::testing::TempDir dir("zu-vault-bench");
  const auto target = dir / "zupass-vault.zupass";
  const std::string id = v.items.begin()->first;
  std::int64_t now = kNow + 10;
  AtomicWriteOptions opts;
  opts.verify = true;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    VaultItem changed = v.items.at(id);
    changed.notes = SecretString("changed at " + std::to_string(now));
    put_vault_item(v, std::move(changed), ++now);
    const std::string bytes = serialize_sealed_vault(v, now);
    if (!write_file_atomic(target, bytes, opts)) state.SkipWithError("write failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const VaultFile file = seal_vault_index(v, now);
  const double floor = bench_support::aes_floor_seconds({&file}, *v.vault_key);
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["x_floor"] = seconds / static_cast<double>(state.iterations()) / floor;
}
BENCHMARK(BM_ChangeAndSave)->Arg(zu::bench::size(10000))->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the one-item save's time goes: building the bytes, then each step of
// the atomic write (told apart through the file layer's step hook), beside the
// floor, one fsync of the same bytes in the same folder.
void BM_SaveSteps(benchmark::State& state) {
  using file_faults::Step;
  UnlockedVault v = make_vault(static_cast<int>(state.range(0)));
  const zu::testing::TempDir dir("zu-vault-bench");
  const auto target = dir / "zupass-vault.zupass";
  const std::string id = v.items.begin()->first;
  std::int64_t now = kNow + 10;
  using Clock = std::chrono::steady_clock;
  constexpr Step kSteps[] = {Step::Open,     Step::Write,  Step::Sync,   Step::Close,
                             Step::ReadBack, Step::Rename, Step::SyncDir};
  constexpr const char* kNames[] = {"open_ms",     "write_ms",  "fsync_ms",     "close_ms",
                                    "readback_ms", "rename_ms", "fsync_dir_ms"};
  constexpr std::size_t kCount = std::size(kSteps);
  // The first time each step is asked for, per save (Write is asked per call).
  std::array<Clock::time_point, kCount> started{};
  std::array<bool, kCount> seen{};
  file_faults::Faults hooks;
  hooks.fail_at = [&](Step step) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kSteps[i] == step && !seen[i]) {
        seen[i] = true;
        started[i] = Clock::now();
      }
    }
    return 0;
  };
  const file_faults::ScopedFileFaults scoped(std::move(hooks));
  AtomicWriteOptions opts;
  opts.verify = true;
  std::array<double, kCount> step_seconds{};
  double serialise = 0, total = 0;
  for (auto _ : state) {
    seen.fill(false);
    const auto t0 = Clock::now();
    VaultItem changed = v.items.at(id);
    changed.notes = SecretString("changed at " + std::to_string(now));
    put_vault_item(v, std::move(changed), ++now);
    const std::string bytes = serialize_sealed_vault(v, now);
    const auto t1 = Clock::now();
    if (!write_file_atomic(target, bytes, opts)) state.SkipWithError("write failed");
    const auto t2 = Clock::now();
    serialise += std::chrono::duration<double>(t1 - t0).count();
    total += std::chrono::duration<double>(t2 - t0).count();
    for (std::size_t i = 0; i < kCount; ++i) {
      const auto end = i + 1 < kCount ? started[i + 1] : t2;
      step_seconds[i] += std::chrono::duration<double>(end - started[i]).count();
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = total / n * 1e3;
  state.counters["serialise_ms"] = serialise / n * 1e3;
  for (std::size_t i = 0; i < kCount; ++i) state.counters[kNames[i]] = step_seconds[i] / n * 1e3;

  // The floor: the same bytes written to a file in the same folder, then one fsync timed.
  const std::string bytes = serialize_sealed_vault(v, now);
  double floor = 0;
  for (int i = 0; i < 5; ++i) {
    const auto path = dir / "floor.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !write_all(fd, bytes).ok()) std::abort();
    const auto t0 = Clock::now();
    if (::fsync(fd) != 0) std::abort();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    floor = i == 0 ? s : std::min(floor, s);
  }
  state.counters["floor_fsync_ms"] = floor * 1e3;
  state.counters["x_fsync"] = total / n / floor;
}
BENCHMARK(BM_SaveSteps)->Arg(zu::bench::size(10000))->Unit(benchmark::kMillisecond)->UseRealTime();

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
