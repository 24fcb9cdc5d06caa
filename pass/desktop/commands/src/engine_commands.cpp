// The engine panel and pairing commands, the engine set-up thread and the
// adoption of the engine's folder as the vault's sync folder.
#include <exception>

#include "command_groups.hpp"
#include "file_command_support.hpp"
#include "zu/pass/commands/engine_setup.hpp"
#include "zu/pass/commands/folder_sync.hpp"
#include "zu/pass/commands/remember.hpp"
#include "zu/pass/commands/runtime.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/engine/desktop_engine.hpp"
#include "zu/pass/engine/install_kind.hpp"
#include "zu/pass/engine/system_packages.hpp"
#include "zu/pass/update/engine_package.hpp"
#include "zu/pass/engine_install.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/shell/settings.hpp"

namespace zu::pass {

using json::Value;

// Runs on the calling thread despite its name; the command handlers call it from inside a pool
// job. An exception becomes a JSON null, so the page gets a resolved null and not a rejection when
// the state cannot be read.
json::Value engine_state_async(AppState& app) {
  std::optional<std::string> folder;
  {
    // The lock covers only the copy of the folder, so other users of the settings do not wait
    // while the engine state is gathered.
    std::lock_guard lock(app.settings_mutex);
    folder = app.settings.sync_folder;
  }
  try {
    json::Value st = engine_state_body(folder);
    // The page may join or use the folder the engine named without a pick.
    if (auto it = st.find("folder"); it != st.end() && it->is_string())
      commands::remember_engine_folder(it->get<std::string>());
    return st;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Success also covers the cases with nothing to do: a sync folder is already set, the engine was
// declined, there is no vault file yet, or the engine is not paired. Only a failed hello or a
// failed registration gives an error. No lock is held during the engine requests, which is why the
// settings are looked at again before the folder is stored.
std::expected<void, std::string> adopt_engine_folder(AppState& app) {
  {
    std::lock_guard lock(app.settings_mutex);
    if (app.settings.sync_folder || app.settings.engine_declined) return {};
  }
  {
    std::lock_guard lock(app.session_mutex);
    if (!vault_file_exists(app.session)) return {};
  }
  auto hello = engine_request("hello", Value::object(), std::chrono::seconds(5));
  if (!hello) return std::unexpected(engine_error_full(hello.error()));
  // Only a JSON true counts as paired; a missing member or any other value ends quietly.
  if (auto it = hello->find("paired"); it == hello->end() || *it != Value(true)) return {};
  auto folder = register_app_with_engine();
  if (!folder) return std::unexpected(folder.error());
  {
    std::lock_guard lock(app.settings_mutex);
    // A folder the user chose meanwhile is kept.
    if (app.settings.sync_folder) return {};
    // Stored before the watcher and the first sync are started below, so both begin with the
    // folder already in the settings.
    app.settings.sync_folder = *folder;
  }
  (void)app.save_settings_file();
  app.services.watch_sync_folder(app);
  schedule_folder_sync(app, 500);
  log_info("Zu Sync: la carpeta de Zu Pass se sincroniza con los otros aparatos");
  return {};
}

// Every failure here is only logged. Adoption is tried whatever ensure_engine reported, and also
// when automatic set-up is off, since an engine may already be running and paired.
void run_engine_setup(AppState& app) {
  // Normally the run's first look at the install kind: it is logged once.
  (void)install_kind_once([](std::string_view line) { log_info(line); });
  if (engine_auto_enabled()) {
    auto outcome = ensure_engine(find_shipped_engine(), engine_comes_with_package());
    log_info("Zu Sync: " + outcome.debug_text());
  }
  if (auto r = adopt_engine_folder(app); !r) log_info("Zu Sync: sin registrar la carpeta (" + r.error() + ")");
}

}  // namespace zu::pass

namespace zu::pass::commands {
namespace {

// Runs `body` on the pool and answers with its value or its error text.
template <class Body>
void on_pool(CommandCall& call, Body body) {
  // The job may run after the handler has returned, so body must own what it uses and must not
  // capture the call by reference. The runtime and the job receive copies of the same Reply, which
  // share one answered flag, so whichever answers first wins.
  command_runtime_of(call).spawn(call.reply, [reply = call.reply, body = std::move(body)]() mutable {
    std::expected<Value, std::string> r = body();
    if (r)
      reply.resolve(*r);
    else
      reply.reject(r.error());
  });
}

}  // namespace

void cmd_engine_state(CommandCall& call) {
  // The captured shared pointer keeps the state alive until the job ends; a plain reference from
  // state_of would not.
  auto state = shared_state_of(call);
  on_pool(call, [state]() -> std::expected<Value, std::string> { return engine_state_async(*state); });
}

void cmd_engine_install(CommandCall& call) {
  auto state = shared_state_of(call);
  on_pool(call, [state]() -> std::expected<Value, std::string> {
    // An install error rejects the call; after a successful install the page gets the fresh engine
    // state, which may be null.
    if (auto r = engine_install_body(); !r) return std::unexpected(r.error());
    return engine_state_async(*state);
  });
}

// The explicit counterpart of adopt_engine_folder: it registers the app without looking at the
// pairing or at a folder already set. The declined flag is cleared and saved before
// set_sync_folder runs, so it stays cleared even when that step fails.
void cmd_engine_use(CommandCall& call) {
  auto state = shared_state_of(call);
  on_pool(call, [state]() -> std::expected<Value, std::string> {
    auto folder = register_app_with_engine();
    if (!folder) return std::unexpected(folder.error());
    // Lets was_picked_or_known accept this folder later, although the user never chose it in a
    // dialog.
    remember_engine_folder(*folder);
    {
      std::lock_guard lock(state->settings_mutex);
      state->settings.engine_declined = false;
    }
    (void)state->save_settings_file();
    auto r = set_sync_folder(*state, *folder);
    if (!r) return std::unexpected(r.error());
    // A result that is not an object is replaced by an empty one, because a member cannot be set
    // by key on an array or a string.
    Value out = r->is_object() ? *r : Value::object();
    out["path"] = *folder;
    return out;
  });
}

void cmd_engine_update_install(CommandCall& call) {
  // Refused before any job is queued, so nothing is fetched or installed in a remote session.
  if (is_remote_session()) {
    call.reply.reject("remote");
    return;
  }
  on_pool(call, []() -> std::expected<Value, std::string> {
    auto package = signed_engine_update_package();
    if (!package) {
      // "no_update" reaches the page unchanged and is not logged. Any other package error goes to
      // the log in full, and the page sees only "update_manual".
      if (package.error() != "no_update") log_info("Zu Sync: el paquete del motor no se instala (" + package.error() + ")");
      return std::unexpected(package.error() == "no_update" ? package.error() : std::string("update_manual"));
    }
    auto installed = install_system_packages({package->file}, [](std::string_view l) { log_info(l); });
    if (!installed) {
      // The code may be embedded in a longer message, so it is searched for and the page gets the
      // bare code; other errors pass through whole.
      if (installed.error().find("update_manual") != std::string::npos) return std::unexpected(std::string("update_manual"));
      return std::unexpected(installed.error());
    }
    // Done only once the engine that answers is the new one.
    if (auto restarted = restart_engine(kEngineStartTimeout); !restarted)
      return std::unexpected("restart: " + engine_error_full(restarted.error()));
    auto hello = engine_request("hello", Value::object(), std::chrono::seconds(5));
    if (!hello) return std::unexpected("restart: " + engine_error_full(hello.error()));
    const auto it = hello->find("version");
    // The comparison is for exact text: with a package of version 2.1.0, an engine that still
    // answers 2.0.9, or gives no version, counts as a failure.
    if (it == hello->end() || *it != Value(package->version))
      return std::unexpected("restart: el motor que responde no es " + package->version);
    return Value(nullptr);
  });
}

void cmd_engine_remove_device(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(device, args.text("device"));
  on_pool(call, [device]() { return engine_remove_device_body(device); });
}

void cmd_engine_pair_start(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(fresh, args.opt_bool("fresh"));
  AppState& app = state_of(call);
  std::optional<std::string> hint;
  {
    std::lock_guard lock(app.session_mutex);
    // The id is copied under the session lock because the job runs later, when the vault may have
    // been closed or replaced. With no vault open the hint stays empty and pairing still starts.
    if (app.session.vault) hint = app.session.vault->vault_id;
  }
  on_pool(call, [fresh, hint]() { return engine_pair_start_body(fresh, hint); });
}

void cmd_engine_pair_status(CommandCall& call) {
  on_pool(call, []() { return engine_pair_status_body(); });
}

void cmd_engine_pair_cancel(CommandCall& call) {
  on_pool(call, []() -> std::expected<Value, std::string> {
    if (auto r = engine_pair_cancel_body(); !r) return std::unexpected(r.error());
    return Value(nullptr);
  });
}

// Once the join succeeds the call resolves, even if registering the folder fails, since that
// result is ignored. The state is read after the registration so that it can reflect it, and it
// may be null.
void cmd_engine_pair_join(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(code, args.text("code"));
  auto state = shared_state_of(call);
  on_pool(call, [state, code]() -> std::expected<Value, std::string> {
    auto joined = engine_pair_join_body(code);
    if (!joined) return std::unexpected(joined.error());
    // The vault's folder is registered as soon as the device is in the group.
    (void)register_app_with_engine();
    // A join answer without a name gives the page an explicit null, so the member is present in
    // every resolved answer.
    Value name = joined->is_object() && joined->contains("name") ? (*joined)["name"] : Value(nullptr);
    return Value{{"name", name}, {"state", engine_state_async(*state)}};
  });
}

}  // namespace zu::pass::commands

namespace zu::pass {

// Fills hooks that the shell calls with the AppState of the moment; the functions capture nothing,
// so they hold no reference to the state.
void install_desktop_services(ShellServices& services) {
  services.try_auto_unlock = [](AppState& app, bool allow_prompt, std::chrono::milliseconds wait) {
    return try_auto_unlock(app, allow_prompt, wait);
  };
  services.setup_sync_engine = [](AppState& app) { run_engine_setup(app); };
  services.tidy_data_folder = [](AppState& app) {
    // Nothing is logged when there was no leftover. A kept file is a warning, because it still
    // holds data that could not be read elsewhere.
    switch (remove_leftover_vault_temp(app.data_dir)) {
      case LeftoverTemp::None: break;
      case LeftoverTemp::Removed: log_info("vault.zupass.tmp de un guardado interrumpido, borrado"); break;
      case LeftoverTemp::Kept: log_warn("vault.zupass.tmp se conserva: es la única copia que se lee"); break;
    }
  };
}

}  // namespace zu::pass
