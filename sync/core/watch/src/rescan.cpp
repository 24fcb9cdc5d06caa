#include "zu/sync/watch/rescan.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zu/blocking_pool.hpp"
#include "zu/clock.hpp"
#include "zu/executor.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/peer_rows.hpp"
#include "zu/sync/watch/folder_fingerprint.hpp"

namespace zu::sync {
namespace {

// A read error counts as no folders: the loop goes on and tries again later.
std::vector<std::string> enabled_folders(Db& db) {
  auto folders = db_enabled_folders(db);
  return folders ? std::move(*folders) : std::vector<std::string>{};
}

}  // namespace

// What the timer's handlers, the queue's hook and the steps on the pool
// share; each holds it, so it lives until the last of them is gone. The loop
// is one chain: at any time either the timer waits or one step runs on the
// pool, and each link starts the next. mu guards the timer (set from the
// context and the pool, cancelled from anywhere) and the phase.
struct RescanTask::State : std::enable_shared_from_this<State> {
  enum class Phase { Busy, Waiting, Settling };
  using Step = void (State::*)();

  State(IoContext& io, std::shared_ptr<FolderEngine> engine, ScanQueue& queue, MayScanFunction may_scan,
        ScanFunction scan, RescanOptions options)
      : timer(io.context()),
        pool(engine->pool()),
        engine(std::move(engine)),
        queue(queue),
        may_scan(std::move(may_scan)),
        scan(std::move(scan)),
        options(options) {}

  void start() {
    queue.set_on_signal([weak = weak_from_this()] {
      if (auto self = weak.lock()) boost::asio::post(self->timer.get_executor(), [self] { self->wake(); });
    });
    std::unique_lock lock(mu);
    last_full_ms = monotonic_ms();
    run_step(lock, &State::queue_at_start);
  }

  void stop() {
    queue.set_on_signal({});
    std::unique_lock lock(mu);
    stopped = true;
    timer.cancel();
    idle.wait(lock, [this] { return !busy; });
    // A handler still queued holds only the rest.
    engine.reset();
    may_scan = nullptr;
    scan = nullptr;
  }

  // Under mu; releases it. The step runs on the pool, then the next wait is set.
  void run_step(std::unique_lock<std::mutex>& lock, Step step) {
    phase = Phase::Busy;
    busy = true;
    // The context counts the step as its work until the next wait is set.
    auto work = boost::asio::make_work_guard(timer.get_executor());
    BlockingTask task = task_or_else(
        [self = shared_from_this(), step, work = std::move(work)]() -> Status {
          struct Next {
            State& s;
            ~Next() { s.step_done(true); }
          } next{*self};
          if (!self->stopped) ((*self).*step)();
          return {};
        },
        // Only a pool that is going away drops it: the loop ends.
        [self = shared_from_this()] { self->step_done(false); });
    lock.unlock();
    pool.post(std::move(task));
  }

  void step_done(bool again) {
    std::lock_guard lock(mu);
    busy = false;
    idle.notify_all();
    if (again) wait();
  }

  // Under mu. A signal stored meanwhile settles at once.
  void wait() {
    if (stopped) return;
    if (queue.take_signal()) return settle();
    phase = Phase::Waiting;
    timer.expires_after(next_wait());
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_tick(ec); });
  }

  // Under mu, not stopped.
  std::chrono::milliseconds next_wait() const {
    if (options.idle_tick <= options.tick) return options.tick;
    const auto period_s = std::min<std::uint64_t>(engine->config().scan_secs, 1'000'000'000);
    const std::int64_t due_in = last_full_ms + static_cast<std::int64_t>(period_s) * 1000 - monotonic_ms();
    return std::clamp(std::chrono::milliseconds(due_in), options.tick, options.idle_tick);
  }

  // Under mu.
  void settle() {
    phase = Phase::Settling;
    timer.expires_after(options.settle);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_settled(ec); });
  }

  // On the context, for each signal: cuts the wait short.
  void wake() {
    std::lock_guard lock(mu);
    if (!stopped && phase == Phase::Waiting) timer.cancel();
  }

  void on_tick(const boost::system::error_code& ec) {
    std::unique_lock lock(mu);
    if (stopped || phase != Phase::Waiting) return;
    if (queue.take_signal()) return settle();
    // Cut short for a signal that another taker had: wait again.
    if (ec) return wait();
    run_step(lock, &State::pass);
  }

  void on_settled(const boost::system::error_code& ec) {
    std::unique_lock lock(mu);
    if (ec || stopped || phase != Phase::Settling) return;
    run_step(lock, &State::pass);
  }

  // Lock order: the database, then the queue's set.
  void queue_at_start() {
    auto g = engine->lock_db();
    for (const auto& folder : enabled_folders(g.db)) node_queue_folder_scan(queue, folder);
  }

  void pass() {
    if (!may_scan()) return cycle_done();
    const std::int64_t now = monotonic_ms();
    const std::int64_t elapsed_s = std::max<std::int64_t>(now - last_full_ms, 0) / 1000;
    const bool period_over = static_cast<std::uint64_t>(elapsed_s) >= engine->config().scan_secs;
    if (period_over) last_full_ms = now;
    const auto taken = queue.take_all();
    std::vector<std::string> enabled;
    {
      auto g = engine->lock_db();
      enabled = enabled_folders(g.db);
    }
    for (const auto& folder : taken) {
      if (stopped) break;
      // Disabled folders and unknown apps are dropped, not kept.
      if (std::find(enabled.begin(), enabled.end(), folder) == enabled.end()) continue;
      scan_one(folder);
    }
    if (period_over)
      for (const auto& folder : enabled) {
        if (stopped) break;
        if (!taken.contains(folder)) rescan_one(folder);
      }
    cycle_done();
  }

  // What a folder looked like before its last complete scan, while the
  // watcher covered the root.
  struct Seen {
    std::uint64_t epoch = 0;
    FolderFingerprint fingerprint{};
  };

  // The periodic rescan of a folder no event asked for. While the watcher
  // has covered the root since its last scan, a stat walk equal to the one
  // before that scan confirms there is nothing to record, and no file is
  // read; anything else (no watcher, lost events, a directory it could not
  // watch, a change it missed) gets the full scan.
  void rescan_one(const std::string& folder) {
    const AppManifest* manifest = app_manifest_by_id(folder);
    if (!manifest) return;
    const std::uint64_t epoch = queue.watch_epoch();
    const auto it = confirmed.find(folder);
    if (epoch == 0 || it == confirmed.end() || it->second.epoch != epoch) return scan_one(folder);
    Seen now{epoch, folder_fingerprint(engine_app_folder(*engine, *manifest))};
    if (now.fingerprint == it->second.fingerprint) return;
    scan_one(folder, now);
  }

  // A full scan. Under a covering watcher the folder's walk before it (the
  // epoch read first) is kept once it recorded everything, for rescan_one.
  void scan_one(const std::string& folder, std::optional<Seen> before = std::nullopt) {
    const AppManifest* manifest = app_manifest_by_id(folder);
    if (!manifest) return;
    confirmed.erase(folder);
    if (!before)
      if (const std::uint64_t epoch = queue.watch_epoch(); epoch != 0)
        before = Seen{epoch, folder_fingerprint(engine_app_folder(*engine, *manifest))};
    std::string failure;
    try {
      auto summary = scan(*manifest);
      if (!summary) {
        failure = summary.error().text();
      } else if (summary->unstable > 0) {
        // Files kept changing while they were read: look again shortly.
        node_queue_folder_scan(queue, folder);
      } else if (before) {
        confirmed[folder] = *before;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "la tarea terminó de forma anómala";
    }
    if (!failure.empty()) log_warn("repaso de " + folder + ": " + failure);
  }

  void cycle_done() {
    std::lock_guard lock(cycles_mu);
    ++cycles;
    cycles_cv.notify_all();
  }

  boost::asio::steady_timer timer;
  BlockingPool& pool;
  std::shared_ptr<FolderEngine> engine;
  ScanQueue& queue;
  MayScanFunction may_scan;
  ScanFunction scan;
  const RescanOptions options;
  std::mutex mu;
  std::condition_variable idle;
  Phase phase = Phase::Busy;
  std::atomic<bool> stopped{false};
  bool busy = false;              // a step is queued on the pool or running
  std::int64_t last_full_ms = 0;  // read and set by the steps only, one at a time
  std::map<std::string, Seen> confirmed;  // likewise
  mutable std::mutex cycles_mu;
  mutable std::condition_variable cycles_cv;
  std::uint64_t cycles = 0;
};

RescanTask::RescanTask(IoContext& io, std::shared_ptr<FolderEngine> engine, ScanQueue& queue,
                       MayScanFunction may_scan, ScanFunction scan, RescanOptions options)
    : state_(std::make_shared<State>(io, std::move(engine), queue, std::move(may_scan), std::move(scan), options)) {
  state_->start();
}

RescanTask::~RescanTask() { stop(); }

void RescanTask::stop() { state_->stop(); }

std::uint64_t RescanTask::cycles() const {
  std::lock_guard lock(state_->cycles_mu);
  return state_->cycles;
}

bool RescanTask::wait_for_cycles(std::uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->cycles_mu);
  return state_->cycles_cv.wait_for(lock, timeout, [&] { return state_->cycles >= n; });
}

}  // namespace zu::sync
