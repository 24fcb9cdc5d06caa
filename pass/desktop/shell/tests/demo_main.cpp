// A small program of the shell's parts on the framework, driven by the tests
// and the start-up benchmark: the program's context, single instance with the
// activation hand-off, the tray through its guard, the test page in a window
// labelled "main". It reports what happens as JSON lines on stdout and takes
// "take-token" and "quit" on stdin.
//   zu_pass_shell_demo [--window] [--bench] [other arguments...]
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "test_assets.hpp"
#include "zu/clock.hpp"
#include "zu/json.hpp"
#include "zu/pass/shell/activation.hpp"
#include "zu/pass/shell/generated_context.hpp"
#include "zu/pass/shell/tray_guard.hpp"
#include "zu/pass/shell/window.hpp"
#include "zu/webview/app.hpp"
#include "zu/webview/log.hpp"
#include "zu/webview/tray.hpp"

namespace {

using zu::json::Value;
namespace wv = zu::webview;

// Runs the shell's parts as one process and turns what happens into event lines for the program
// that started it. Setup starts the front service, the tray and perhaps a window, then hooks stdin
// and SIGTERM into the main loop and reports "ready". From then on callbacks write through this
// function, and the run ends with an "exit" line. Each line is flushed at once, since a piped
// stdout would otherwise hold it back and leave the reader waiting.
void say(Value v) {
  std::string line = zu::json::write(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Wall-clock time, because the start may be taken in another process and handed over. Seconds are
// widened before the multiplication: 2 s and 5 ns give 2000000005.
std::int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Handles one line per call and stays installed. At end of input, on a hang-up without data or on
// a read error it removes itself, and the program runs on.
gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer data) {
  auto* app = static_cast<wv::AppHandle*>(data);
  gchar* line = nullptr;
  gsize len = 0;
  if ((cond & G_IO_IN) && g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) == G_IO_STATUS_NORMAL) {
    std::string cmd(line, len);
    g_free(line);
    while (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
    if (cmd == "take-token") {
      // The token is taken together with the current monotonic time; with none to hand out the
      // event carries null.
      auto t = zu::pass::take_pending_tray_token(zu::monotonic_ms());
      say({{"event", "token"}, {"token", t ? Value(*t) : Value(nullptr)}});
    } else if (cmd == "quit") {
      app->exit(0);
    }
    return G_SOURCE_CONTINUE;
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t t0 = realtime_ns();
  // A start time from the environment replaces our own, so the reported times also cover the
  // launch of the process.
  if (const char* s = std::getenv("ZU_BENCH_T0_NS")) t0 = std::strtoll(s, nullptr, 10);
  bool want_window = false, bench = false;
  for (int i = 1; i < argc; ++i) {
    want_window |= std::strcmp(argv[i], "--window") == 0;
    bench |= std::strcmp(argv[i], "--bench") == 0;
  }
  // The sink comes first, so log texts from the steps below arrive as event lines too. Levels
  // other than Warn are reported as INFO.
  wv::set_log_sink([](wv::LogLevel l, std::string_view text) {
    say({{"event", "log"}, {"level", l == wv::LogLevel::Warn ? "WARN" : "INFO"}, {"text", std::string(text)}});
  });

  zu::pass::forward_activation_token(zu::pass::kAppIdentifier);
  const char* si = std::getenv("ZUPASS_SINGLE_INSTANCE");
  // Single instance is on unless the variable is exactly "0"; unset or empty leaves it on.
  bool single = !(si && std::strcmp(si, "0") == 0);

  auto ctx = zu::pass::build_context_on_large_stack(
      [] { return zu::pass::generated_context(zu_webview_test_assets(), zu_webview_test_assets_icon()); });
  wv::AppBuilder builder(std::move(ctx));
  if (single)
    builder.single_instance([](const wv::AppHandle& app, std::vector<std::string> args, std::string cwd) {
      say({{"event", "second-instance"}, {"args", args}, {"cwd", cwd}});
      zu::pass::handle_second_instance(
          app, args, cwd,
          [&] {
            // Written before the window is created and the result is dropped, so "show" tells of
            // the decision, not of a window that opened.
            say({{"event", "show"}});
            (void)app.create_window(zu::pass::main_window_config());
          },
          [](const wv::Window& w, std::optional<std::string> token) {
            w.show();
            w.unminimize();
            say({{"event", "raise"}, {"token", token ? Value(*token) : Value(nullptr)}});
          });
      say({{"event", "handled"}});
    });
  builder.invoke_handler([bench, t0](const wv::AppHandle& app, wv::Invoke inv, wv::Responder r) {
    if (inv.command == "started") {
      double ms = double(realtime_ns() - t0) / 1e6;
      say({{"event", "page-started"}, {"ms", ms}});
      // Answer the page before a benchmark run exits. Other commands get an empty answer below, so
      // the page is not left waiting.
      r.resolve(nullptr);
      if (bench) app.exit(0);
      return;
    }
    r.resolve(nullptr);
  });
  wv::AppHandle* handle_for_stdin = nullptr;
  builder.setup([&, t0](const wv::AppHandle& app) -> zu::Status {
    zu::pass::start_front_service();
    bool tray = zu::pass::create_tray_guarded(app, [](const wv::AppHandle& a) {
      wv::TrayConfig c;
      c.id = std::string(zu::pass::kAppIdentifier);
      c.icon = a.context().default_window_icon;
      c.title = "Zu Pass";
      c.items = {{"open", "Zu Pass"}, {"lock", "Lock"}, {"quit", "Quit"}};
      c.activate_item = "open";
      c.on_item = [](const wv::AppHandle& h, const std::string& id) {
        say({{"event", "tray-item"}, {"id", id}});
        if (id == "quit") h.exit(0);
      };
      return wv::create_tray(a, std::move(c));
    });
    if (want_window || bench) ZU_TRY(app.create_window(zu::pass::main_window_config()));
    // The GLib callbacks get a raw pointer, so the handle is a heap copy that outlives setup; main
    // deletes it after the loop has ended.
    handle_for_stdin = new wv::AppHandle(app);
    GIOChannel* ch = g_io_channel_unix_new(0);
    g_io_add_watch(ch, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, handle_for_stdin);
    // The watch holds its own reference to the channel.
    g_io_channel_unref(ch);
    // GLib runs this from the main loop, not inside the signal handler, so it may call into the
    // app.
    g_unix_signal_add(SIGTERM, [](gpointer p) -> gboolean {
      static_cast<wv::AppHandle*>(p)->exit(0);
      return G_SOURCE_REMOVE;
    }, handle_for_stdin);
    // Sent last, when stdin and SIGTERM are already hooked up. A missing tray does not stop the
    // start; it is only reported.
    say({{"event", "ready"}, {"tray", tray}, {"pid", int(getpid())}, {"ms", double(realtime_ns() - t0) / 1e6}});
    return {};
  });
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().text().c_str());
    return 1;
  }
  int code = app->run([](const wv::AppHandle&, wv::RunEvent& ev) {
    // Like the program with a tray: the last window closing does not end it.
    if (ev.kind == wv::RunEvent::Kind::ExitRequested && !ev.exit_code) ev.prevent_exit();
  });
  delete handle_for_stdin;
  say({{"event", "exit"}, {"code", code}});
  return code;
}
