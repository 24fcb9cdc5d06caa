// The settings command: patch, check, store, save, follow-ups.
#include <algorithm>

#include "vault_frame.hpp"
#include "zu/files.hpp"
#include "zu/pass/browser/manifests.hpp"
#include "zu/pass/commands/records.hpp"
#include "zu/pass/commands/settings_command.hpp"
#include "zu/pass/shell/autostart.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/vault/edit.hpp"

namespace zu::pass {
namespace {

bool protected_key(std::string_view key) {
  return std::find(kProtectedSettingsKeys.begin(), kProtectedSettingsKeys.end(), key) !=
         kProtectedSettingsKeys.end();
}

}  // namespace

Result<Settings> merge_settings_patch(const Settings& current, const json::Value& patch) {
  json::Value merged = json::parse(json::write(settings_to_json(current))).value_or(json::Value::object());
  // A Value's members come in ascending byte order, the order of the merge.
  if (patch.is_object())
    for (auto it = patch.begin(); it != patch.end(); ++it)
      if (!protected_key(it.key())) merged[it.key()] = it.value();
  return settings_from_json_value(merged);
}

Status save_current_settings(AppState& app) {
  // A file that is there but cannot be read may hold choices this run never
  // saw (the start-up kept it for that reason): it is not replaced.
  if (auto present = read_file_if_exists(app.data_dir / kSettingsFile, 1 << 20); !present)
    return fail(std::move(present.error()).context("settings.json is not readable; not replaced"));
  return app.save_settings_file();
}

namespace commands {

void cmd_settings_set(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(patch, args.value("patch"));
  AppState& app = state_of(call);
  Settings stored;
  {
    std::lock_guard lock(app.settings_mutex);
    auto merged = merge_settings_patch(app.settings, patch);
    if (!merged) {
      call.reply.reject(merged.error().text());
      return;
    }
    app.settings = *merged;
    stored = std::move(*merged);
  }
  // A failed save keeps the new values for this run; the reply is the same.
  if (auto saved = save_current_settings(app); !saved) log_warn("ajustes: " + saved.error().text());

  if (patch.is_object()) {
    if (auto w = patch.find("syncWatch"); w != patch.end() && w->is_boolean()) app.services.watch_sync_folder(app);
    if (auto a = patch.find("autostart"); a != patch.end() && a->is_boolean()) {
      if (auto st = write_autostart_entry(a->get<bool>()); !st) log_warn("inicio de sesión: " + st.error().text());
    }
    if (auto b = patch.find("browserIntegration"); b != patch.end() && b->is_boolean() && b->get<bool>())
      (void)browser::install_native_messaging_hosts();
    if (auto d = patch.find("deviceName"); d != patch.end() && d->is_string()) {
      std::lock_guard lock(app.session_mutex);
      Session& s = app.session;
      s.device_name = d->get<std::string>();
      if (s.unlocked()) set_vault_device(*s.vault, s.device_id, s.device_name);
    }
  }
  call.reply.resolve(settings_to_json(stored));
}

}  // namespace commands
}  // namespace zu::pass
