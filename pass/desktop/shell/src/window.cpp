/*
 * Creates, hides and raises the main window, and turns window, tray and exit events into actions
 * on AppState. show_main_window is the common way in: it raises an existing window, or creates a
 * hidden one, colours it and then shows it. Raising passes from raise_window, which moves the work
 * to the main thread, to bring_to_front, which asks GTK and, where KWin runs, also has a script
 * activate the window. That script is loaded over the session bus from a detached thread, so the
 * interface does not wait for it.
 */
#include "zu/pass/shell/window.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "zu/clock.hpp"
#include "zu/pass/shell/activation.hpp"
#include "zu/pass/shell/app_state.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/generated_context.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/shell/threads.hpp"
#include "zu/pass/shell/tray_guard.hpp"
#include "zu/utf8.hpp"
#include "zu/webview/tray.hpp"

namespace zu::pass {
namespace {

using webview::AppHandle;
using webview::Window;

std::shared_ptr<AppState> state_of(const AppHandle& app) {
  auto s = app.state<AppState>();
  if (!s) fatal("state() called before manage() for zu::pass::AppState");
  return s;
}

// Guards the cache and stays held during the bus call, so simultaneous callers wait for one answer
// instead of each asking.
std::mutex g_kwin_mutex;
std::optional<std::pair<bool, std::int64_t>> g_kwin_cache;
std::atomic<std::uint32_t> g_script_counter{0};

bool kwin_present() {
  std::lock_guard lock(g_kwin_mutex);
  std::int64_t now = monotonic_ms();
  // Whole seconds are compared, so an answer lasts just under a minute: 59999 ms gives 59 and is
  // reused, 60000 ms gives 60 and asks again. A failed query is cached as absent in the same way.
  if (g_kwin_cache && (now - g_kwin_cache->second) / 1000 <= 59) return g_kwin_cache->first;
  bool present = false;
  if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // Runs on the main thread when a window is raised, so the 500 ms limit bounds how long the
    // interface can stall here.
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.kde.KWin"), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr);
    if (r) {
      gboolean b = FALSE;
      g_variant_get(r, "(b)", &b);
      present = b;
      g_variant_unref(r);
    }
    g_object_unref(c);
  }
  g_kwin_cache = std::make_pair(present, now);
  return present;
}

// A GDK backend function looked up in what the process has loaded already.
void* gdk_symbol(const char* name) {
  // A null name searches the whole process. The address stays valid after dlclose because the
  // process itself keeps the library loaded; the result is null when no loaded library has the
  // symbol.
  void* self = dlopen(nullptr, RTLD_LAZY);
  if (self == nullptr) return nullptr;
  void* f = dlsym(self, name);
  dlclose(self);
  return f;
}

// Timer callback that runs once: by now the window manager has had its chance to give the window
// focus.
gboolean request_attention_if_unfocused(gpointer p) {
  auto* w = GTK_WINDOW(p);
  if (!gtk_window_is_active(w)) {
    log_info("al frente: sin foco → pedir atención");
    gtk_window_set_urgency_hint(w, TRUE);
  }
  return G_SOURCE_REMOVE;
}

// Makes a blocking call with the default timeout, so use it away from the main thread. A floating
// params is consumed by the call. When out is given, the caller owns the reply and must release
// it; on failure out is left untouched.
Status kwin_call(GDBusConnection* c, const std::string& path, const char* iface, const char* method,
                 GVariant* params, const char* reply, GVariant** out) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.kde.KWin", path.c_str(), iface, method, params,
                                            reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                            nullptr, &err);
  if (r == nullptr) {
    std::string m = err->message;
    g_error_free(err);
    return fail(m);
  }
  if (out) *out = r;
  else g_variant_unref(r);
  return {};
}

}  // namespace

Rgb theme_background(std::string_view theme) {
  // Any name other than "dark" gets the light colour.
  return theme == "dark" ? Rgb{18, 22, 27} : Rgb{242, 244, 243};
}

webview::WindowConfig main_window_config() {
  webview::WindowConfig c;
  c.label = "main";
  c.page = "/index.html";
  c.title = "Zu Pass";
  c.width = 1180;
  c.height = 760;
  c.min_width = 820;
  c.min_height = 540;
  return c;
}

std::optional<Window> main_window(const AppHandle& app) { return app.get_window("main"); }

Status show_main_window(const AppHandle& app) {
  if (auto w = main_window(app)) {
    raise_window(app, *w, std::nullopt);
    return {};
  }
  auto state = state_of(app);
  std::string theme;
  {
    // The theme is copied out, so the settings mutex is not held while the window is being
    // created.
    std::lock_guard lock(state->settings_mutex);
    theme = state->settings.theme;
  }
  webview::WindowConfig c = main_window_config();
  c.visible = false;  // painted in the theme's colour from its first frame
  auto w = app.create_window(c);
  if (!w) {
    log_error("no se pudo abrir la ventana: " + w.error().text());
    return std::unexpected(w.error());
  }
  Rgb bg = theme_background(theme);
  // GDK wants fractions from 0 to 1, so a channel of 18 becomes about 0.071.
  GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 1.0};
  webkit_web_view_set_background_color(w->webview(), &rgba);
  char css[96];
  // The GTK window behind the web view gets the same colour, or its default background could show
  // before the view has painted.
  std::snprintf(css, sizeof css, "window { background-color: rgb(%u,%u,%u); }", bg.r, bg.g, bg.b);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->gtk_window())),
                                 GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider.
  g_object_unref(provider);
  w->set_event_handler([app](webview::WindowEvent& ev) { handle_window_event(app, ev); });
  w->show();
  return {};
}

void handle_window_event(const AppHandle& app, webview::WindowEvent& ev) {
  auto state = state_of(app);
  // Hiding needs the setting, a created tray icon, no quit under way and a host that shows the
  // icon. The host is asked last because that can mean a call on the bus.
  if (ev.kind == webview::WindowEvent::Kind::CloseRequested) {
    bool keep;
    {
      std::lock_guard lock(state->settings_mutex);
      keep = state->settings.keep_in_tray;
    }
    // Hidden only where a tray shows its icon; else nothing could bring it back.
    if (!keep || !state->tray_present.load() || state->quitting.load() || !tray_host_present()) {
      quit_app(*state);
      return;
    }
    // Without this the close would go on and destroy the window instead of leaving it hidden for
    // the next raise.
    ev.prevent_close();
    if (auto w = main_window(app)) w->hide();
  } else if (ev.kind == webview::WindowEvent::Kind::Focused) {
    state->services.check_update_on_focus(*state);
  }
}

void handle_run_event(const AppHandle& app, webview::RunEvent& ev) {
  // A request that carries an exit code is let through. One without a code is held back while the
  // tray icon exists and no quit is under way, so the app can live on without a window.
  if (ev.kind != webview::RunEvent::Kind::ExitRequested || ev.exit_code) return;
  auto state = state_of(app);
  if (state->tray_present.load() && !state->quitting.load()) ev.prevent_exit();
}

Status build_tray_menu(const AppHandle& app) {
  const auto& icon = app.context().default_window_icon;
  // The error goes back to create_tray_guarded, which logs it and reports that there is no tray.
  if (icon.width == 0 || icon.rgba.empty()) return fail("icon");
  webview::TrayConfig c;
  c.id = std::string(kAppIdentifier);
  c.icon = icon;
  c.title = "Zu Pass";
  // The first string of each pair is the id that handle_tray_menu_event compares; an id it does
  // not know is ignored.
  c.items = {{"open", "Zu Pass"}, {"lock", "Lock"}, {"quit", "Quit"}};
  c.activate_item = "open";
  c.on_item = [](const AppHandle& a, const std::string& id) { handle_tray_menu_event(a, id); };
  return webview::create_tray(app, std::move(c));
}

void handle_tray_menu_event(const AppHandle& app, const std::string& id) {
  if (id == "open") {
    (void)show_main_window(app);
  } else if (id == "lock") {
    auto state = state_of(app);
    // Disarmed before locking; otherwise inactivity_cycle could reopen the vault as soon as it
    // finds the remembered device.
    state->auto_unlock_armed.exchange(false);
    lock_vault(*state);
  } else if (id == "quit") {
    quit_app(*state_of(app));
  }
}

void raise_window(const AppHandle& app, const Window& window, std::optional<std::string> token) {
  // Owns copies of the window and the token, because the step may run after this function has
  // returned.
  auto step = [window, token = std::move(token)]() mutable {
    window.show();
    window.unminimize();
    bring_to_front(window, std::move(token));
  };
  // On the main thread the three steps happen inside the call, so the window
  // is in front when the caller goes on; elsewhere they queue in this order.
  if (g_main_context_is_owner(g_main_context_default()))
    step();
  else
    app.run_on_main(std::move(step));
}

// Works on GTK objects directly, so it must run on the main thread. The extra reference keeps the
// window alive until the end of the function.
void bring_to_front(const Window& window, std::optional<std::string> token) {
  GtkWindow* gw = window.gtk_window();
  if (gw == nullptr) return;
  g_object_ref(gw);
  if (!gtk_widget_is_visible(GTK_WIDGET(gw))) gtk_widget_show_all(GTK_WIDGET(gw));
  gtk_window_deiconify(gw);
  GdkDisplay* display = gdk_display_get_default();
  std::string backend = "?";
  if (display) {
    std::string_view type = G_OBJECT_TYPE_NAME(display);
    if (type == "GdkX11Display") backend = "x11";
    else if (type == "GdkWaylandDisplay") backend = "wayland";
  }
  // A token given by the caller wins; only without one is the token left by the tray taken.
  if (!token) token = take_pending_tray_token(monotonic_ms());
  // Zero stands for the current time in GTK. On X11 a fresh server time is fetched instead, since
  // window managers may refuse focus to a request with an old or missing time.
  guint32 time = 0;
  if (backend == "x11") {
    using ServerTime = guint32 (*)(GdkWindow*);
    GdkWindow* gdkw = gtk_widget_get_window(GTK_WIDGET(gw));
    if (auto f = reinterpret_cast<ServerTime>(gdk_symbol("gdk_x11_get_server_time")); gdkw && f) time = f(gdkw);
  } else if (backend == "wayland" && token && token->find('\0') == std::string::npos) {
    using SetId = void (*)(GdkDisplay*, const char*);
    // Has to be set before the window is presented, because GDK uses the token for that activation
    // request. A token with a NUL inside is skipped, as c_str would cut it short.
    if (auto f = reinterpret_cast<SetId>(gdk_symbol("gdk_wayland_display_set_startup_notification_id")))
      f(display, token->c_str());
  }
  gtk_window_present_with_time(gw, time);
  // Setting ZU_FRONT_SIN_KWIN to any value, even an empty one, turns the script off.
  bool kwin = kwin_present() && std::getenv("ZU_FRONT_SIN_KWIN") == nullptr;
  log_info("al frente: " + backend + ", token " + (token ? "sí" : "no") + ", KWin " + (kwin ? "sí" : "no"));
  if (kwin) {
    spawn_detached([title = window.title(), id = std::string(kAppIdentifier)] {
      if (auto st = kwin_raise_window(title, id); !st) log_warn("al frente: guion de KWin: " + st.error().text());
    });
  } else {
    // The timer gets its own reference to the window and releases it through g_object_unref, so
    // the window is still valid when the check runs 300 ms later.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 300, request_attention_if_unfocused, g_object_ref(gw), g_object_unref);
  }
  g_object_unref(gw);
}

std::string quote_js_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The separator takes three bytes in UTF-8, and all of them are skipped at once.
      i += 3;
      continue;
    } else {
      out += char(c);
    }
    ++i;
  }
  return out + "\"";
}

// The script accepts a window by pid, desktop file name or class; the names matter because a
// sandboxed process can see a pid that differs from the one KWin knows. Among the accepted windows
// an exact title wins, else the first one found is used.
std::string kwin_script_text(long pid, std::string_view title, const std::vector<std::string>& ids) {
  std::string list;
  for (const auto& id : ids) {
    std::string lower = id;
    // Lowered here because the script lowers the desktop file name and the class before it
    // compares them.
    for (char& c : lower) c = char(g_ascii_tolower(c));
    if (!list.empty()) list += ", ";
    list += quote_js_string(lower);
  }
  std::string s = "(function () {\n";
  s += "  const pid = " + std::to_string(pid) + ";\n";
  s += "  const title = " + quote_js_string(title) + ";\n";
  s += "  const ids = [" + list + "];\n";
  // Newer KWin offers windowList and activeWindow, older KWin clientList and activeClient, so the
  // script tests which one it has.
  s += R"(  const modern = typeof workspace.windowList === "function";
  const list = modern ? workspace.windowList() : workspace.clientList();
  let chosen = null;
  for (let i = 0; i < list.length; i++) {
    const w = list[i];
    if (!w.normalWindow && !w.dialog) continue;
    const desk = String(w.desktopFileName || "").toLowerCase();
    const cls = String(w.resourceClass || "").toLowerCase();
    if (!(w.pid === pid || ids.indexOf(desk) >= 0 || ids.indexOf(cls) >= 0)) continue;
    if (w.caption === title) { chosen = w; break; }
    if (chosen === null) chosen = w;
  }
  if (chosen === null) return;
  if (chosen.minimized) chosen.minimized = false;
  if (modern) workspace.activeWindow = chosen; else workspace.activeClient = chosen;
})();
)";
  return s;
}

std::vector<std::string> kwin_window_ids(std::string_view identifier) {
  // The identifier is always first, and a Flatpak id can only be second; kwin_raise_window relies
  // on that order.
  std::vector<std::string> ids{std::string(identifier)};
  // An empty id would match every window without a desktop file name or class.
  if (const char* f = std::getenv("FLATPAK_ID"); f && *f && utf8_valid(f)) ids.emplace_back(f);
  return ids;
}

Status kwin_raise_window(const std::string& title, const std::string& identifier) {
  auto ids = kwin_window_ids(identifier);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return fail("sin XDG_RUNTIME_DIR");
  std::filesystem::path dir = runtime;
  // Inside Flatpak this folder is shared with the host under the same path, so KWin, which runs
  // outside, can read the script.
  if (ids.size() > 1) dir = dir / "app" / ids[1];
  // The pid and the counter keep the name unique, so two raises at the same time share neither
  // file nor plugin: process 4321 starts with zu-front-4321-0.
  std::string plugin = "zu-front-" + std::to_string(getpid()) + "-" + std::to_string(g_script_counter.fetch_add(1));
  auto file = dir / (plugin + ".js");
  {
    // The inner block closes the stream at its end, so the whole text is in the file before KWin
    // is asked to load it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << kwin_script_text(getpid(), title, ids);
    if (!out) return fail("no se pudo escribir " + file.string());
  }
  Status result;
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (c == nullptr) {
    result = fail(err->message);
    g_error_free(err);
  } else {
    GVariant* reply = nullptr;
    std::string path_text;
    // D-Bus strings must be valid UTF-8, while a file path can hold any bytes.
    append_utf8_repaired(path_text, file.native(), Utf8Repair::EachSubpart);
    result = kwin_call(c, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                       g_variant_new("(ss)", path_text.c_str(), plugin.c_str()), "(i)", &reply);
    if (result) {
      gint32 id = 0;
      g_variant_get(reply, "(i)", &id);
      g_variant_unref(reply);
      // The call itself can succeed and still return a negative id, which means that no script was
      // loaded and there is nothing to run.
      if (id < 0) {
        result = fail("loadScript = " + std::to_string(id));
      } else {
        // The id names the script's object: 7 gives /Scripting/Script7. The script is unloaded
        // afterwards whether or not it ran, and only the outcome of run is kept.
        result = kwin_call(c, "/Scripting/Script" + std::to_string(id), "org.kde.kwin.Script", "run", nullptr,
                           nullptr, nullptr);
        (void)kwin_call(c, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                        g_variant_new("(s)", plugin.c_str()), nullptr, nullptr);
      }
    }
    g_object_unref(c);
  }
  std::error_code ec;
  // Reached after success and after bus failures alike; an error in removing the file does not
  // change the result.
  std::filesystem::remove(file, ec);
  return result;
}

}  // namespace zu::pass
