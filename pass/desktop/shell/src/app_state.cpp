#include "zu/pass/shell/app_state.hpp"

#include <sys/stat.h>

#include "zu/clock.hpp"
#include "zu/pass/shell/desktop_log.hpp"

namespace zu::pass {

void AppState::init(std::filesystem::path dir, Settings loaded) {
  data_dir = std::move(dir);
  session.data_dir = data_dir;
  session.device_id = loaded.device_id;
  session.device_name = loaded.device_name;
  settings = std::move(loaded);
  last_activity_ms = std::max<std::int64_t>(0, now_ms());
}

bool AppState::vault_open() {
  std::lock_guard lock(session_mutex);
  return session.unlocked();
}

Settings AppState::settings_copy() {
  std::lock_guard lock(settings_mutex);
  return settings;
}

namespace {
Seam<settings_hooks::AfterCopy> g_after_copy;
}  // namespace

Status AppState::save_settings_file() {
  Settings copy;
  std::uint64_t number;
  {
    std::lock_guard lock(settings_mutex);
    number = ++settings_copies;
    copy = settings;
  }
  if (const auto* hook = g_after_copy.get()) (*hook)(copy);
  std::lock_guard lock(settings_write_mutex);
  // A later copy is on disk already, and it holds this one's changes too.
  if (number < settings_written) return {};
  auto saved = save_settings(data_dir, copy);
  if (saved) settings_written = number;
  return saved;
}

void AppState::emit(std::string_view event, const json::Value& payload) const {
  if (host.emit) host.emit(event, payload);
}

bool remembered_device_present(AppState& app) {
  bool yes;
  {
    std::lock_guard lock(app.settings_mutex);
    yes = app.settings.remember_device == true;
  }
  if (!yes) return false;
  struct stat st{};
  return ::lstat((app.data_dir / "remember.bin").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ShellServices absent_services() {
  ShellServices s;
  // Remember-me is not part of this build: nothing can open the vault by
  // itself, so the answer is whether one is open already.
  s.try_auto_unlock = [](AppState& app, bool, std::chrono::milliseconds) { return app.vault_open(); };
  // No folder sync yet: a request finds nothing to merge.
  s.sync_vault_folder = [](AppState&) {};
  s.watch_sync_folder = [](AppState&) {};
  // No browser channel yet: no pairings are ever loaded.
  s.load_browser_pairings = [](AppState&) {};
  s.forget_browser_pairings = [](AppState&) {};
  s.save_carried_pairings = [](AppState&) {};
  s.start_browser_channel = [](AppState&, const webview::AppHandle&) {};
  s.browser_pairings = [](AppState&) {
    return json::Value{{"pairings", json::Value::array()}, {"pending", json::Value::array()}};
  };
  s.browser_decide = [](AppState&, const std::string&, bool) {};
  s.browser_remove = [](AppState&, const std::string&) -> Status { return {}; };
  s.passkey_pending = [](AppState&) { return json::Value::array(); };
  s.passkey_decide = [](AppState&, const std::string&, bool, std::optional<std::string>) {};
  s.keep_browser_pairings = [](AppState&) { return std::function<void()>([] {}); };
  // No updater yet: there is never an update to check for.
  s.check_update_on_focus = [](AppState&) {};
  s.start_update_checker = [](AppState&) {};
  // No engine client yet: the engine is missing and no folder can be registered.
  s.setup_sync_engine = [](AppState&) {
    log_info("Zu Sync: sin registrar la carpeta (not_running)");
  };
  s.tidy_data_folder = [](AppState&) {};
  return s;
}

}  // namespace zu::pass

namespace zu::pass::settings_hooks {
ScopedAfterCopy::ScopedAfterCopy(AfterCopy hook) : ScopedSeam(g_after_copy, std::move(hook)) {}
}  // namespace zu::pass::settings_hooks
