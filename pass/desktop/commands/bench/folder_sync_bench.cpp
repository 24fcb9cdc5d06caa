// A folder sync of the desktop program at 10,000 items: the open vault and a
// sync folder holding the main file and three sibling copies from other
// devices (each with edits of its own, some concurrent with the open vault's).
// Beside the whole round it reports the longest wait of a command for the
// session lock while the round runs, and, as the reference from the same run,
// the same round with the session lock held from the first read to the last
// write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vault_bench_support.hpp"
#include "zu/files.hpp"
#include "zu/pass/commands/folder_sync.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/folder.hpp"
#include "zu/testing/bench.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Folder {
  std::string open_file;  // the open vault, as its data-folder file
  std::string main;
  std::vector<std::string> siblings;
  SecretBytes key;
};

UnlockedVault open_as(const std::string& bytes, const SecretBytes& key, const std::string& device) {
  auto file = parse_vault_file(bytes);
  if (!file) std::abort();
  auto v = open_vault_with_key(*file, key, device, device, true);
  if (!v) std::abort();
  return std::move(*v);
}

void edit_range(UnlockedVault& v, int first, int count, std::int64_t now) {
  auto it = std::next(v.items.begin(), first);
  std::vector<VaultItem> changed;
  for (int i = 0; i < count && it != v.items.end(); ++i, ++it) {
    VaultItem c = it->second;
    c.notes = SecretString("changed on " + v.device_id);
    changed.push_back(std::move(c));
  }
  for (VaultItem& c : changed) put_vault_item(v, std::move(c), now);
  put_vault_item(v, bench_support::login(900000 + first), now);
}

Folder make_folder(int n) {
  const std::int64_t now = now_unix_ms();
  auto v = create_vault_file("bench", new_kdf_params(8192, 1, 1), std::nullopt, "dev-a", "A", now);
  if (!v) std::abort();
  std::vector<VaultItem> items;
  for (int i = 0; i < n; ++i) items.push_back(bench_support::login(i));
  put_vault_items(*v, std::move(items), now);
  Folder f;
  f.key = *v->vault_key;
  f.main = serialize_vault_file(seal_vault_index(*v, now));
  int first = 0;
  for (const char* device : {"dev-b", "dev-c", "dev-d"}) {
    UnlockedVault other = open_as(f.main, f.key, device);
    edit_range(other, first, 20, now + 10);
    first += 10;
    f.siblings.push_back(serialize_vault_file(seal_vault_index(other, now + 11)));
  }
  edit_range(*v, 5, 20, now + 5);
  f.open_file = serialize_vault_file(seal_vault_index(*v, now + 6));
  return f;
}

// The data folder and the sync folder laid out afresh, the vault open.
std::shared_ptr<AppState> lay_out(const Folder& f, const fs::path& base) {
  fs::remove_all(base);
  const fs::path data = base / "data", sync = base / "sync";
  fs::create_directories(sync);
  auto app = std::make_shared<AppState>();
  Settings s = default_settings();
  s.device_id = "dev-a";
  s.device_name = "A";
  s.sync_folder = sync.string();
  s.sync_watch = false;
  app->init(data, s);
  if (!write_file_atomic(sync / std::string(kMainVaultName), f.main)) std::abort();
  for (std::size_t i = 0; i < f.siblings.size(); ++i)
    if (!write_file_atomic(sync / ("zupass-vault (device " + std::to_string(i) + ").zupass"), f.siblings[i]))
      std::abort();
  install_vault(app->session, open_as(f.open_file, f.key, "dev-a"));
  if (!save_vault_in_data_dir(app->session)) std::abort();
  ::sync();
  return app;
}

// Takes and drops the session lock as a command would, every millisecond, and
// keeps the longest wait.
class LockProbe {
 public:
  explicit LockProbe(AppState& app) : app_(app), thread_([this] { run(); }) {}
  ~LockProbe() { stop(); }
  double stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration<double, std::milli>(longest_).count();
  }

 private:
  void run() {
    while (!done_.load()) {
      const auto t0 = Clock::now();
      { std::lock_guard lock(app_.session_mutex); }
      longest_ = std::max(longest_, Clock::now() - t0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  AppState& app_;
  std::atomic<bool> done_{false};
  Clock::duration longest_{};
  std::thread thread_;
};

// The round with the lock held throughout, as a reference.
void locked_round(AppState& app) {
  std::lock_guard lock(app.session_mutex);
  auto r = load_vault_dir(*app.session.vault, *app.settings.sync_folder, now_unix_ms());
  if (!r) std::abort();
  if (r->changed_local) (void)save_vault_in_data_dir(app.session);
}

void run(benchmark::State& state, bool reference) {
  const Folder f = make_folder(static_cast<int>(state.range(0)));
  const testing::TempDir tmp("zu-folder-sync-bench");
  double longest_wait = 0, total = 0;
  for (auto _ : state) {
    auto app = lay_out(f, tmp / "run");
    LockProbe probe(*app);
    const auto t0 = Clock::now();
    if (reference)
      locked_round(*app);
    else
      sync_vault_folder(*app);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    longest_wait = std::max(longest_wait, probe.stop());
    state.SetIterationTime(seconds);
    total += seconds;
    if (!reference) {
      std::lock_guard lock(app->sync.status_mutex);
      if (app->sync.status.state != "ok" || !app->sync.status.last->changed_local) state.SkipWithError("sync failed");
    }
  }
  state.counters["lock_wait_max_ms"] = longest_wait;
  state.counters["files_MiB"] = static_cast<double>(f.main.size() * 4) / (1024.0 * 1024.0);
}

void BM_FolderSync(benchmark::State& state) { run(state, false); }
void BM_FolderSyncLockHeldThroughout(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_FolderSync)->Arg(zu::bench::size(10000))->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FolderSyncLockHeldThroughout)
    ->Arg(zu::bench::size(10000))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
}  // namespace zu::pass

BENCHMARK_MAIN();
