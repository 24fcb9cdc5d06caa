/*
 * Decides when update checks run. A detached loop and the window's focus event both go through
 * run_update_check, which applies the user's setting, the minimum spacing and a single-run flag
 * before it fetches the feed and downloads a package. The time stamp and the flag live in the
 * shared updater, so the two sources count against the same spacing and do not overlap.
 */
#include "zu/pass/update/schedule.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "zu/clock.hpp"
#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/threads.hpp"
#include "zu/pass/update/download.hpp"
#include "zu/pass/update/feed.hpp"
#include "zu/saturate.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {

namespace {

// In milliseconds: two hours between scheduled checks, and half an hour for checks on focus.
constexpr std::int64_t kDefaultIntervalMs = 7'200'000;
constexpr std::int64_t kDefaultFocusSpacingMs = 1'800'000;

std::int64_t wall_ms() { return std::max<std::int64_t>(now_ms(), 0); }

}  // namespace

// The whole text must be an unsigned number, with a leading plus allowed: "+5" gives 5 and "0"
// starts at once, while "5s", "-1" or an unset variable give 10.
std::uint64_t update_delay_seconds() {
  const char* v = std::getenv("ZUPASS_UPDATE_DELAY_S");
  if (v == nullptr || !utf8_valid(v)) return 10;
  std::string_view text(v);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size()) return 10;
  return seconds;
}

std::string update_check_outcome(const UpdateState& state) {
  if (std::holds_alternative<UpdateUpToDate>(state)) return "al día";
  // Called after the download step, so a state that is still Available with a kind means the
  // package did not become ready.
  if (const auto* a = std::get_if<UpdateAvailable>(&state))
    return a->version + (a->kind ? " disponible; la descarga no se pudo verificar"
                                 : " disponible (sin paquete para este equipo)");
  if (const auto* r = std::get_if<UpdateReady>(&state)) return r->version + " bajada y verificada";
  if (const auto* f = std::get_if<UpdateFailed>(&state)) return "fallo: " + f->error;
  return "\u2026";
}

void run_update_check(AppState& app, std::string_view reason, std::int64_t spacing_ms) {
  {
    // Read on every call, so switching the setting takes effect without restarting the loop. The
    // lock is released before any network work.
    std::lock_guard lock(app.settings_mutex);
    if (!app.settings.auto_update) return;
  }
  auto updater = updater_of(app);
  const std::int64_t now = wall_ms();
  const std::int64_t stamp = updater->last_check_ms.load();
  // A stamp of 0 means no check has run, so spacing does not apply. With a spacing of 7200000, a
  // check made 3600000 ms ago makes this one return.
  if (stamp != 0 && saturating_sub(now, stamp) < spacing_ms) return;
  if (updater->check_running.exchange(true)) return;
  // Stamped before the fetch, so a failed check also waits out the spacing instead of being
  // retried on every wake.
  updater->last_check_ms.store(wall_ms());
  const auto result = fetch_update_feed(*updater, effective_language(app));
  if (const auto* a = std::get_if<UpdateAvailable>(&result); a != nullptr && a->kind) {
    if (auto d = download_update_package(*updater); !d) log_warn("actualización: " + d.error().text());
  }
  // Read again because result dates from before the download, which may have moved the state on.
  const auto after = updater->state_copy();
  updater->check_running.store(false);
  log_info("actualización (" + std::string(reason) + "): " + update_check_outcome(after));
}

void update_schedule_loop(AppState& app) {
  std::this_thread::sleep_for(std::chrono::seconds(update_delay_seconds()));
  auto updater = updater_of(app);
  {
    // Not beside a download: its ".part" file is a candidate too.
    std::lock_guard one_at_a_time(updater->download_mutex);
    prune_update_packages(updater->data_dir / "updates", std::nullopt, updater->running_version);
  }
  const std::int64_t interval = read_update_env_ms("ZUPASS_UPDATE_EVERY_S").value_or(kDefaultIntervalMs);
  for (;;) {
    run_update_check(app, "programada", interval);
    // Wakes often and leaves the decision to run_update_check, so a check starts within about a
    // minute of falling due even when a focus check has moved the stamp. Intervals under a minute
    // need the one second step.
    std::this_thread::sleep_for(interval < 60'000 ? std::chrono::seconds(1) : std::chrono::seconds(60));
  }
}

void start_update_checker(AppState& app) {
  if (!updates_allowed()) return;
  (void)updater_of(app);
  // The thread owns a reference, so the app state outlives the loop, which does not return.
  auto state = app.shared_from_this();
  spawn_detached([state] { update_schedule_loop(*state); });
}

void check_update_on_focus(AppState& app) {
  if (!updates_allowed()) return;
  auto updater = updater_of(app);
  // Until the first scheduled check, focus does nothing, which keeps the startup delay in force.
  if (updater->last_check_ms.load() == 0) return;
  const auto state = updater->state_copy();
  // A new check would overwrite these states; losing Ready would also lose the package path that
  // ready_update_path reads from it.
  if (std::holds_alternative<UpdateChecking>(state) || std::holds_alternative<UpdateDownloading>(state) ||
      std::holds_alternative<UpdateReady>(state))
    return;
  const std::int64_t spacing = read_update_env_ms("ZUPASS_UPDATE_FOCUS_S").value_or(kDefaultFocusSpacingMs);
  auto shared = app.shared_from_this();
  spawn_detached([shared, spacing] { run_update_check(*shared, "al volver a la ventana", spacing); });
}

void install_update_services(ShellServices& services) {
  services.start_update_checker = start_update_checker;
  services.check_update_on_focus = check_update_on_focus;
}

}  // namespace zu::pass
