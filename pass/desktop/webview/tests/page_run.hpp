// The test page (tests/page/app.js) in a real window labelled "main", under a
// virtual display and a private session bus shared by the whole test binary:
// the commands the page calls, what it reports, and the checks of that report.
// Main thread only; one run at a time.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "zu/json.hpp"
#include "zu/webview/app.hpp"

namespace zu::test {

// Starts the display and the bus once and puts them into this process's environment.
inline void ensure_window_session() {
  static DesktopSession session;
  static bool applied = (session.apply(), true);
  (void)applied;
}

// One app with the test commands; `after_done` runs once the page has reported.
struct PageRun {
  explicit PageRun(webview::AppContext c) : context(std::move(c)) {}

  webview::AppContext context;
  json::Value results;
  int echo_calls = 0;
  std::vector<std::string> opened;
  std::vector<std::string> refused;
  std::function<void(const webview::AppHandle&, const webview::Window&)> after_done;
  std::function<void(const webview::AppHandle&, webview::RunEvent&)> on_run_event;
  bool automation = false;  // built to be driven by a WebDriver session

  // Runs the app until it exits; gives its exit code. Once per PageRun.
  int run() {
    ensure_window_session();
    const std::string title = context.config.identity.product_name;
    webview::AppBuilder b(std::move(context));
    b.opener([this](const std::string& uri) { opened.push_back(uri); });
    if (automation) b.automation([](const webview::AppHandle& app) { return app.get_window("main"); });
    b.invoke_handler([this](const webview::AppHandle& app, webview::Invoke inv, webview::Responder r) {
      if (inv.command == "echo") {
        ++echo_calls;
        return r.resolve(inv.args);
      }
      // Written text keeps its member order, which a parsed value would sort.
      if (inv.command == "ordered_text") return r.resolve_json_text(R"({"z":1,"a":{"y":2,"b":3}})");
      if (inv.command == "fail") return r.reject(inv.args.value("text", ""));
      if (inv.command == "emit_from_thread") {
        std::thread([app, n = inv.args.value("n", 0), r] {
          app.emit("tick", json::Value{{"n", n}, {"from", "worker"}});
          r.resolve(nullptr);
        }).detach();
        return;
      }
      if (inv.command == "done") {
        results = inv.args;
        r.resolve(nullptr);
        auto w = app.get_window("main");
        if (after_done && w) after_done(app, *w);
        else app.exit(0);
        return;
      }
      if (inv.command == "started") return r.resolve(nullptr);
      // Anything else: the responder is dropped unanswered.
    });
    b.setup([this, title](const webview::AppHandle& app) -> zu::Status {
      webview::WindowConfig c;
      c.label = "main";
      c.title = title;
      c.width = 640;
      c.height = 480;
      auto w = ZU_TRY(app.create_window(c));
      w.set_event_handler([this](webview::WindowEvent& ev) {
        if (ev.kind == webview::WindowEvent::Kind::NavigationRefused) refused.push_back(ev.uri);
      });
      return {};
    });
    auto app = b.build();
    EXPECT_TRUE(app) << app.error().text();
    webview::AppHandle handle = app->handle();
    guint watchdog = g_timeout_add_seconds(
        60, [](gpointer p) -> gboolean {
          ADD_FAILURE() << "the page did not finish";
          static_cast<webview::AppHandle*>(p)->exit(99);
          return G_SOURCE_REMOVE;
        }, &handle);
    int code = app->run([this](const webview::AppHandle& a, webview::RunEvent& ev) {
      if (on_run_event) on_run_event(a, ev);
    });
    g_source_remove(watchdog);
    return code;
  }
};


// What the page reports when it ran under a policy that allows only the
// program's own scripts and no connections, with the prototype frozen, the app
// version granted and window.set_size not; `version` is the context's.
inline void expect_page_checks(const json::Value& r, std::string_view version) {
  using json::Value;
  EXPECT_EQ(r.value("inlineRan", true), false) << "an inline script ran";
  EXPECT_EQ(r.value("dynamicInlineRan", true), false) << "a script-made inline script ran";
  EXPECT_EQ(r.value("lang", ""), "en");
  EXPECT_EQ(r.value("other", false), true);
  EXPECT_EQ(r.value("protoError", ""), "TypeError");
  EXPECT_EQ(r["echo"], (Value{{"n", 42}, {"s", "ü€"}, {"list", {1, 2.5, true, nullptr}}}));
  EXPECT_EQ(r.value("failed", ""), "kaputt: nope");
  EXPECT_EQ(r.value("unknown", ""), "command gave no reply");
  EXPECT_EQ(r.value("notAllowed", ""), "window.set_size not allowed");
  EXPECT_EQ(r.value("version", ""), version);
  EXPECT_EQ(r.value("orderedKeys", ""), "z,a|y,b");
  EXPECT_EQ(r["event"], (Value{{"n", 7}, {"from", "worker"}}));
  EXPECT_EQ(r.value("fetch", ""), "refused");
  EXPECT_EQ(r.value("styleWidth", ""), "321px");
  EXPECT_EQ(r.value("secure", false), true);
}

}  // namespace zu::test
