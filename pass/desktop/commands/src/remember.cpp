// Remember this device: both halves, the choice and the auto-lock relaxation.
#include "zu/pass/commands/remember.hpp"

#include <mutex>
#include <thread>

#include "zu/pass/engine/keystore.hpp"
#include "zu/pass/engine/remember_file.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/settings.hpp"
#include "zu/pass/shell/threads.hpp"
#include "zu/random.hpp"

namespace zu::pass {
namespace {

// Two writers of the halves at once could pair one's keyring item with the
// other's remember.bin, which would then never open.
std::mutex g_halves;

void log_store_failure(std::string_view why) {
  log_warn("recordar: no se pudo guardar (" + std::string(why) + "); se pedirá la contraseña");
}

void forget_locked(const std::filesystem::path& data_dir) {
  erase_remember_file(data_dir);
  if (auto r = keyring_delete_item(kSecretServiceName, remember_store_id(data_dir)); !r)
    log_warn("recordar: no se pudo borrar la entrada del almacén: " + r.error().display());
}

std::optional<bool> remember_setting(AppState& app) {
  std::lock_guard lock(app.settings_mutex);
  return app.settings.remember_device;
}

}  // namespace

void forget_remembered_device(const std::filesystem::path& data_dir) {
  std::lock_guard halves(g_halves);
  forget_locked(data_dir);
}

bool store_remembered_key(AppState& app) {
  std::lock_guard halves(g_halves);
  if (remember_setting(app) != true) {
    forget_locked(app.data_dir);
    return false;
  }
  std::string vault_id;
  SecretBytes vault_key;
  {
    std::lock_guard lock(app.session_mutex);
    if (!app.session.unlocked()) return false;
    vault_id = app.session.vault->vault_id;
    vault_key = *app.session.vault->vault_key;
  }
  const std::string store = remember_store_id(app.data_dir);
  const SecretBytes device_key = random_secret(32);
  const std::string blob = seal_remember_blob(device_key, vault_key, store, vault_id);
  if (auto r = keyring_create_item(kSecretServiceName, store, device_key, true); !r) {
    log_store_failure(r.error().display());
    return false;
  }
  if (auto w = write_remember_file(app.data_dir, blob); !w) {
    (void)keyring_delete_item(kSecretServiceName, store);
    // The old remember.bin was sealed under the key just replaced: without
    // its half it could never open again, so it goes too.
    erase_remember_file(app.data_dir);
    log_store_failure(w.error().text());
    return false;
  }
  log_info("recordar: entrada guardada en el almacén del sistema");
  return true;
}

void renew_remembered_key(AppState& app) {
  forget_remembered_device(app.data_dir);
  (void)store_remembered_key(app);
}

namespace {

// The locks follow remembering while they hold their defaults: loosened when it
// goes on (true is returned), back when it goes off. Under settings_mutex.
bool follow_remembering(Settings& s, bool on) {
  if (on && s.autolock_min == 5 && s.lock_on_session_lock) {
    s.autolock_min = 0;
    s.lock_on_session_lock = false;
    return true;
  }
  if (!on && s.autolock_min == 0 && !s.lock_on_session_lock) {
    s.autolock_min = 5;
    s.lock_on_session_lock = true;
  }
  return false;
}

// What remembering loosened is said, not changed behind the user's back.
void say_locks_loosened(AppState& app) { app.emit("notice", json::Value(std::string(kRememberRelaxedNotice))); }

}  // namespace

bool set_remember_device(AppState& app, bool on) {
  {
    std::lock_guard lock(app.settings_mutex);
    app.settings.remember_device = on;
  }
  const bool ok = store_remembered_key(app);
  bool relaxed = false;
  {
    std::lock_guard lock(app.settings_mutex);
    if (ok || !on) relaxed = follow_remembering(app.settings, on);
  }
  (void)app.save_settings_file();
  if (relaxed) say_locks_loosened(app);
  return ok;
}

void apply_remember_choice(AppState& app, std::optional<bool> choice) {
  std::optional<bool> old;
  bool now;
  {
    std::lock_guard lock(app.settings_mutex);
    old = app.settings.remember_device;
    // Off until the user turns it on.
    now = choice.value_or(old.value_or(false));
    app.settings.remember_device = now;
  }
  const bool stored = store_remembered_key(app);
  bool relaxed = false;
  {
    std::lock_guard lock(app.settings_mutex);
    if (old != now && !(now && !stored)) relaxed = follow_remembering(app.settings, now);
  }
  (void)app.save_settings_file();
  app.emit("remember", nullptr);
  if (relaxed) say_locks_loosened(app);
}

void spawn_remember_step(std::shared_ptr<AppState> app, std::optional<bool> choice) {
  spawn_detached([app = std::move(app), choice] { apply_remember_choice(*app, choice); });
}

}  // namespace zu::pass
