/*
 * Chooses at process start between two roles: a native-messaging host for a browser, or the
 * desktop app. The desktop path builds the webview app first, then prepares the data folder, the
 * log and the settings, and ends in the event loop. setup_app is given to the builder as a hook
 * and brings up the tray, the watchers, the services and, unless started in the background, the
 * window. All of these share one AppState, held by shared_ptr so that detached threads can keep it
 * alive. The instant taken when the desktop path begins is what run_startup_probe later measures
 * against.
 */
#include "zu/pass/shell/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "zu/clock.hpp"
#include "zu/files.hpp"
#include "zu/pass/browser/manifests.hpp"
#include "zu/pass/browser/native_host.hpp"
#include "zu/pass/shell/activation.hpp"
#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/shell/autostart.hpp"
#include "zu/pass/shell/clipboard.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/generated_context.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/shell/threads.hpp"
#include "zu/pass/shell/tray_guard.hpp"
#include "zu/pass/shell/watchers.hpp"
#include "zu/pass/shell/window.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;

// Stored with release after g_start_ms is written and loaded with acquire, so a thread that sees
// true also sees the plain integer's value.
std::atomic<bool> g_start_recorded{false};
std::int64_t g_start_ms = 0;  // written once, before g_start_recorded
std::atomic<bool> g_probe_ran{false};

void set_if_unset(const char* name) {
  if (std::getenv(name) == nullptr) setenv(name, "1", 0);
}

// Without a command set every name is unknown.
void no_commands(const webview::AppHandle&, webview::Invoke inv, webview::Responder r) {
  r.reject("Command " + inv.command + " not found");
}

[[noreturn]] void periodic_folder_sync(std::shared_ptr<AppState> state) {
  for (;;) {
    // Sleeping comes first, so the first periodic sync is asked for five minutes after the thread
    // starts, not during startup.
    std::this_thread::sleep_for(std::chrono::seconds(300));
    schedule_folder_sync(*state, 0);
  }
}

int run_desktop_app(int argc, char** argv, webview::AssetSet assets, webview::RgbaIcon icon,
                    webview::CommandHandler commands, const std::function<void(ShellServices&)>& add_services) {
  record_start_instant();
  std::vector<std::string> args(argv + 1, argv + argc);
  bool background = false;
  bool automation = false;
  for (const auto& a : args) {
    // Both flags are gathered over the whole list, so their position and repetition do not matter.
    background |= a == "--background";
    automation |= a == "--automation";  // what WebKitWebDriver starts the program with
  }

  // Hand-off first: a later start must not rotate the log or rewrite the
  // settings and the autostart entry of the instance that runs.
  forward_activation_token(kAppIdentifier);
  auto context = build_context_on_large_stack([&] { return generated_context(assets, icon); });
  auto state = std::make_shared<AppState>();
  // Filled in before the app is built, because setup_app and the watchers call these services
  // without testing them first.
  if (add_services) add_services(state->services);
  webview::AppBuilder builder(std::move(context));
  // Only the exact value "0" turns the single-instance check off; an unset variable or any other
  // value leaves it on.
  const char* single = std::getenv("ZUPASS_SINGLE_INSTANCE");
  if (!(single && std::strcmp(single, "0") == 0)) {
    builder.single_instance([](const webview::AppHandle& app, std::vector<std::string> a, std::string cwd) {
      handle_second_instance(
          app, a, cwd, [&] { (void)show_main_window(app); },
          [&](const webview::Window& w, std::optional<std::string> token) { raise_window(app, w, std::move(token)); });
    });
  }
  // The state has to be managed before the app is used: setup_app and the window code end the
  // process through fatal when they do not find it.
  builder.manage(state);
  if (automation) {
    builder.automation([](const webview::AppHandle& app) -> std::optional<webview::Window> {
      if (!show_main_window(app)) return std::nullopt;
      return main_window(app);
    });
  }
  // An empty handler is replaced here, so that each command gets a rejection instead of a call to
  // an empty function.
  builder.invoke_handler(commands ? std::move(commands) : webview::CommandHandler(no_commands));
  builder.setup([background](const webview::AppHandle& app) { return setup_app(app, background); });
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "zupass: %s\n", app.error().text().c_str());
    return 101;
  }

  fs::path data_dir = resolve_data_dir();
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // create_directories leaves the mode of a folder that already exists alone, so the owner-only
  // mode is set on every start.
  if (!ec) ::chmod(data_dir.c_str(), 0700);
  open_desktop_log(data_dir);
  log_info(std::string("Zu Pass ") + std::string(kVersion) + " arranca");
  auto loaded = load_settings(data_dir);
  // The settings go through the autostart migration before they are written back, and may_save
  // keeps the file on disk as it is when loading forbids replacing it. The state then takes them
  // by move, so loaded.settings must not be read after init.
  migrate_autostart(loaded.settings);
  if (loaded.may_save) (void)save_settings(data_dir, loaded.settings);
  state->init(data_dir, std::move(loaded.settings));
  auto handle = app->handle();
  // The handle is captured by value, so both callbacks stay usable from threads that know nothing
  // of this stack frame.
  state->host.emit = [handle](std::string_view event, const json::Value& payload) { handle.emit(event, payload); };
  state->host.exit = [handle](int code) { handle.exit(code); };
  // Runs on the thread that goes on to run the event loop.
  bind_clipboard_thread();
  return app->run(handle_run_event);
}

}  // namespace

// Chromium-based browsers pass the calling extension's origin to a native host, and Firefox passes
// the add-on id. One such argument anywhere in the list is enough; {"--background"} alone gives
// false.
bool is_browser_launch(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.starts_with("chrome-extension://") || a == kFirefoxAddonId) return true;
  return false;
}

// Does nothing without the given path, or when the user has already set
// WEBKIT_DISABLE_DMABUF_RENDERER. The two variables set here also yield to values already in the
// environment.
void adjust_nvidia_rendering(const fs::path& nvidia_path) {
  struct stat st{};
  if (::stat(nvidia_path.c_str(), &st) != 0) return;
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return;
  set_if_unset("WEBKIT_DMABUF_RENDERER_FORCE_SHM");
  set_if_unset("__NV_DISABLE_EXPLICIT_SYNC");
}

int desktop_main(int argc, char** argv, webview::AssetSet assets, webview::RgbaIcon icon,
                 webview::CommandHandler commands, std::function<void(ShellServices&)> add_services) {
  // With argc 0 both ends of the range are argv, so the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (is_browser_launch(args)) {
    std::optional<std::string> program;
    // Inside an AppImage /proc/self/exe points into a mount that goes away when the program ends,
    // so the path of the image file itself is preferred.
    if (const char* a = std::getenv("APPIMAGE")) {
      program = a;
    } else {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      if (!ec) program = exe.string();
    }
    (void)browser::run_browser_host(browser::HostOptions{program});
    // The host's own result is dropped; the browser sees exit code 0 either way.
    return 0;
  }
  // Must come before the app is built, since WebKit takes these settings from the environment and
  // setenv must not run beside threads that read it.
  adjust_nvidia_rendering();
  return run_desktop_app(argc, argv, std::move(assets), icon, std::move(commands), add_services);
}

Status setup_app(const webview::AppHandle& app, bool background) {
  start_front_service();
  auto state = app.state<AppState>();
  if (!state) fatal("state() called before manage() for zu::pass::AppState");
  // A missing tray does not fail the setup. The stored flag later decides whether closing the
  // window may hide it or has to quit.
  state->tray_present.exchange(create_tray_guarded(app, build_tray_menu));
  if (state->settings_copy().browser_integration) {
    std::size_t ok = 0;
    for (const auto& r : browser::install_native_messaging_hosts()) ok += r.registered;
    log_info("anfitrión del navegador registrado en " + std::to_string(ok) + " navegadores");
  }
  // One thread for both calls, so the folder is tidied before the vault is opened from it.
  spawn_detached([state] {
    state->services.tidy_data_folder(*state);
    state->services.try_auto_unlock(*state, true, std::chrono::milliseconds(10));
  });
  state->services.start_update_checker(*state);
  state->services.start_browser_channel(*state, app);
  start_lock_watchers(*state);
  state->services.watch_sync_folder(*state);
  spawn_detached([state] { periodic_folder_sync(state); });
  spawn_detached([state] { state->services.setup_sync_engine(*state); });
  // A background start leaves the window uncreated until the tray or a second start asks for it.
  if (!background) (void)show_main_window(app);
  return {};
}

// Later calls keep the first instant.
void record_start_instant() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_start_ms = monotonic_ms();
    g_start_recorded.store(true, std::memory_order_release);
  });
}

// Works once per process, and a call made before the start instant is recorded uses up that one
// chance. With a start at 1000 ms and a call at 1420 ms it logs 420; the file is written only when
// ZUPASS_STARTUP_PROBE is set.
void run_startup_probe(const fs::path& data_dir) {
  if (g_probe_ran.exchange(true)) return;
  if (!g_start_recorded.load(std::memory_order_acquire)) return;
  const std::string ms = std::to_string(std::max<std::int64_t>(0, monotonic_ms() - g_start_ms));
  log_info("interfaz lista en " + ms + " ms");
  if (std::getenv("ZUPASS_STARTUP_PROBE") == nullptr) return;
  AtomicWriteOptions opts;
  opts.mode = 0644;
  (void)write_file_atomic(data_dir / "startup-ms.txt", ms, opts);
}

}  // namespace zu::pass
