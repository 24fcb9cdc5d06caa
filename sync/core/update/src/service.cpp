/*
 * Runs the self-update inside the service: a loop and an API hook both start checks, and each is
 * followed by an install step. Checks go through shared_check, which puts one job on a blocking
 * lane and gives its outcome to whoever asked meanwhile. The install step waits for a quiet node,
 * moves the state from Ready to Installing and runs the swap on the pool; a successful swap
 * replaces the process, so code after it handles failure. Coroutines hold the service context
 * weakly between steps, and share one updater record.
 */
#include "zu/sync/update/service.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zu/blocking_pool.hpp"
#include "zu/sync/api/status.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/update/check.hpp"
#include "zu/sync/update/install.hpp"

namespace zu::sync {

namespace asio = boost::asio;

namespace {

// Sleeps longer than a century are a century: steady_clock counts nanoseconds.
constexpr std::uint64_t kLongestSleep = 100ull * 365 * 24 * 3600;

// The job's value once a pool thread has run it; none when the pool dropped it
// (the service is stopping) or it threw.
template <class T, class Fn>
Awaitable<std::optional<T>> on_pool(BlockingPool& pool, Fn fn) {
  // Coroutine and job share the slot, so it lives as long as either needs it. Each way the job can
  // end sends or closes, otherwise the awaiting coroutine would never resume.
  auto slot = std::make_shared<OneShot<T>>(co_await asio::this_coro::executor);
  pool.post(task_or_else(
      [slot, fn = std::move(fn)]() mutable -> Status {
        // A job that throws still wakes its waiter; the pool reports the throw.
        try {
          slot->send(fn());
        } catch (...) {
          slot->close();
          throw;
        }
        return {};
      },
      [slot] { slot->close(); }));
  co_return co_await slot->receive();
}

// One check for every caller: the first runs it on the lane, the others await
// its outcome in a slot, so however many clients wait, one thread is busy.
// None when the lane dropped the job (the service is stopping).
Awaitable<std::optional<EngineUpdateState>> shared_check(std::shared_ptr<EngineUpdater> updater, BlockingPool& lane,
                                                         StopSignal stopping) {
  auto slot = std::make_shared<OneShot<EngineUpdateState>>(co_await asio::this_coro::executor);
  bool running = false;
  {
    // Testing the flag and joining the waiters happen under one lock, as do clearing the flag and
    // taking the list below. So a caller either gets on the list before it is taken or starts a
    // check of its own.
    std::lock_guard lock(updater->check_mu);
    running = updater->check_running;
    if (running) updater->check_waiters.push_back(slot);
    updater->check_running = true;
  }
  if (running) co_return co_await slot->receive();
  // The stop signal of the first caller governs the check; a waiter's own signal is not used.
  auto job = [updater, stopping] { return update_task(*updater, stopping); };
  auto state = co_await on_pool<EngineUpdateState>(lane, std::move(job));
  std::vector<std::shared_ptr<OneShot<EngineUpdateState>>> waiters;
  {
    std::lock_guard lock(updater->check_mu);
    updater->check_running = false;
    waiters.swap(updater->check_waiters);
  }
  // Waiters are woken outside the lock. Without a state they are closed, so they too get none
  // instead of waiting on.
  for (const auto& w : waiters) {
    if (state) w->send(*state);
    else w->close();
  }
  co_return state;
}

BlockingPool& wait_lane(ApiContext& ctx) { return ctx.waits != nullptr ? *ctx.waits : *ctx.pool; }

Awaitable<void> sleep_for(std::chrono::seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  // as_tuple returns a timer error as a value, which is dropped: a cancelled sleep ends early
  // without throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::chrono::seconds seconds_from_env(const char* name, std::chrono::seconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const auto v = parse_whole_seconds(text);
  if (!v) return fallback;
  // The cap is 3,153,600,000 s, about 3.15e18 ns, which fits the signed 64-bit limit of about
  // 9.22e18.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*v, kLongestSleep)));
}

bool node_is_idle(ApiContext& ctx) {
  auto status = node_folder_status(*ctx.node, false, *ctx.summaries);
  // A status that cannot be read counts as idle, so an error does not delay the install.
  return !status || folder_status_idle(*status);
}

}  // namespace

std::optional<std::uint64_t> parse_whole_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, digit 5 gives exactly
    // the 64-bit maximum and passes, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::chrono::seconds wait_after_check(std::chrono::seconds period) {
  const auto step = std::min(period, std::chrono::seconds(60));
  // A zero period would divide by zero below.
  if (step.count() == 0) return step;
  // Rounds up to whole steps: 90 s has step 60, (90 + 59) / 60 = 2, so 120 s; 45 s is its own step
  // and stays 45 s.
  return (period + step - std::chrono::seconds(1)) / step * step;
}

UpdateTiming update_timing_from_env() {
  UpdateTiming t;
  t.first_delay = seconds_from_env("ZUSYNC_UPDATE_DELAY_S", t.first_delay);
  if (std::getenv("ZUSYNC_UPDATE_FEED") != nullptr) t.period = seconds_from_env("ZUSYNC_UPDATE_EVERY_S", t.period);
  return t;
}

void start_engine_updates(IoContext& io, const std::shared_ptr<ApiContext>& ctx, std::string_view version) {
  auto updater = make_engine_updater(ctx->node->data_dir, std::string(version), install_kind_lazy());
  set_update_status_hook([updater] { return engine_update_status(*updater); });
  // The hooks and the loop keep the updater alive but not the context, so they do not prolong the
  // service's life.
  std::weak_ptr<ApiContext> weak = ctx;
  // The context stops before the pool is joined: a download under way must
  // not hold the service's exit for its whole time-out.
  auto* context = &io.context();
  // This holds a bare pointer, so the context of io must outlive the hooks and the loop.
  StopSignal stopping = [context] { return context->stopped(); };
  set_update_check_hook([updater, weak, stopping](std::string action) {
    return run_update_check_hook(updater, weak, std::move(action), stopping);
  });
  // With updates off at start the loop is not spawned, so turning them on later does not start it.
  // The hooks are registered either way.
  if (updates_enabled(updater->data_dir)) {
    asio::co_spawn(io.context(), update_loop(updater, weak, update_timing_from_env(), stopping), asio::detached);
  } else {
    log_info("actualizaciones: apagadas");
  }
}

Awaitable<Result<json::Value>> run_update_check_hook(std::shared_ptr<EngineUpdater> updater,
                                                     std::weak_ptr<ApiContext> ctx, std::string action,
                                                     StopSignal stopping) {
  if (action != "update.check") co_return fail("unknown_action");
  if (std::getenv("ZUSYNC_HOME") != nullptr && std::getenv("ZUSYNC_UPDATE_FEED") == nullptr) co_return fail("disabled");
  auto live = ctx.lock();
  if (!live) co_return fail("not_running");
  // live stays held across the await, which keeps the context that owns the lane's pointers.
  auto done = co_await shared_check(updater, wait_lane(*live), stopping);
  if (!done) co_return fail("job cancelled");
  // Taken before the install step is spawned, so the answer shows the outcome of the check and
  // does not wait for a quiet node.
  json::Value status = engine_update_status(*updater);
  asio::co_spawn(co_await asio::this_coro::executor, install_ready_update(updater, ctx, update_timing_from_env()),
                 asio::detached);
  co_return status;
}

Awaitable<void> update_loop(std::shared_ptr<EngineUpdater> updater, std::weak_ptr<ApiContext> ctx, UpdateTiming timing,
                            StopSignal stopping) {
  co_await sleep_for(timing.first_delay);
  for (;;) {
    if (updates_enabled(updater->data_dir)) {
      auto live = ctx.lock();
      if (!live) co_return;
      auto state = co_await shared_check(updater, wait_lane(*live), stopping);
      // Released before the install step and the long sleep, so the loop does not keep the context
      // alive through them.
      live.reset();
      if (!state) co_return;
      log_info("actualización: " + update_state_log_text(*state) + " (tipo " +
               install_kind_log_text(updater->install_kind) + ")");
      co_await install_ready_update(updater, ctx, timing);
    }
    // Counted from the end of the check, in steps of at most a minute.
    const auto wait = wait_after_check(timing.period);
    // wait is at most a minute or a whole number of minutes, so the steps add up exactly: 120 s is
    // slept as two of 60 s.
    for (auto slept = std::chrono::seconds(0); slept < wait; slept += std::min(wait, std::chrono::seconds(60)))
      co_await sleep_for(std::min(wait, std::chrono::seconds(60)));
  }
}

Awaitable<void> install_ready_update(std::shared_ptr<EngineUpdater> updater, BlockingPool& pool, InstallSteps steps,
                                     UpdateTiming timing) {
  // ready points into this snapshot, which must therefore live until the comparison below.
  const auto seen = get_engine_update_state(*updater);
  const auto* ready = std::get_if<EngineUpdateState::Ready>(&seen.v);
  if (ready == nullptr) co_return;
  if (updater->install_kind != "user" && updater->install_kind != "nsis") co_return;
  // By default 180 tries 10 s apart, about 30 minutes. When they run out the swap goes ahead
  // although the node is still busy.
  for (unsigned i = 0; i < timing.quiet_tries; ++i) {
    auto idle = co_await on_pool<bool>(pool, steps.idle);
    // No answer means that the pool dropped the job or it threw; the package stays Ready.
    if (!idle) co_return;
    if (*idle) break;
    co_await sleep_for(timing.quiet_step);
  }
  // One install step swaps, and only the package it saw is still Ready.
  if (updater->installing.exchange(true)) co_return;
  std::string version;
  std::string path;
  update::SignedPackage signed_package;
  {
    std::lock_guard lock(updater->state_mu);
    const auto* now = std::get_if<EngineUpdateState::Ready>(&updater->state.v);
    // A check during the wait may have changed the state or found another package. The flag is
    // given back, or no later step could install.
    if (now == nullptr || now->path != ready->path || now->version != ready->version) {
      updater->installing = false;
      co_return;
    }
    version = now->version;
    path = updater->ready_path;
    signed_package = update::SignedPackage{updater->ready_size, updater->ready_sha256};
    // Set under the same lock as the test above, so a check that starts now sees Installing and
    // returns at once.
    updater->state.v = EngineUpdateState::Installing{version};
  }
  auto job = [updater, swap = steps.swap, path, version, signed_package] {
    return swap(updater->data_dir, path, version, signed_package);
  };
  // Resumes only when the swap returned or was dropped; a successful one has replaced this
  // process.
  auto failed = co_await on_pool<Error>(pool, std::move(job));
  const std::string text = failed ? failed->text() : "job cancelled";
  log(LogLevel::Error, "actualización: " + text);
  set_engine_update_state(*updater, EngineUpdateState{EngineUpdateState::Failed{text}});
  // Cleared after the state is Failed, so a step that takes the flag next no longer finds this
  // package Ready.
  updater->installing = false;
}

Awaitable<void> install_ready_update(std::shared_ptr<EngineUpdater> updater, std::weak_ptr<ApiContext> ctx,
                                     UpdateTiming timing) {
  auto live = ctx.lock();
  if (!live) co_return;
  BlockingPool& pool = *live->pool;
  InstallSteps steps;
  steps.idle = [ctx] {
    // The context is locked anew for each try; once it is gone the node counts as not idle.
    auto c = ctx.lock();
    return c != nullptr && node_is_idle(*c);
  };
  steps.swap = swap_executable;
  // The quiet wait can be long, so the context is let go first. From here the pool is a plain
  // reference and must outlive this coroutine.
  live.reset();
  co_await install_ready_update(std::move(updater), pool, std::move(steps), timing);
}

}  // namespace zu::sync
