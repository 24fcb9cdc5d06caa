// The test page in a real window under a virtual display: the policy blocks
// inline scripts, invoke round-trips JSON and rejects with the command's text,
// events from a worker thread arrive, other origins can neither navigate the
// window nor call the program, and the window renders.
#include <gtest/gtest.h>

#include <cairo.h>

#include <thread>

#include "app_impl.hpp"
#include "page_run.hpp"
#include "test_context.hpp"
#include "zu/webview/app.hpp"

namespace {
using namespace zu::webview;
using zu::json::Value;
using zu::test::PageRun;

// Runs the test page in a real window, one PageRun per test, and judges it by what the run leaves
// behind. A test may hang work on after_done, which gets the app and the window; run() then blocks
// until the application ends and returns its exit code. Such a hook has to bring about the end
// itself, through app.exit or by closing the window, at once or from a later callback. Results go
// into locals captured by reference, which is sound because run() returns before they go out of
// scope.
PageRun test_page() { return PageRun(zu::test::webview_test_context()); }

TEST(WebviewWindow, PageRunsUnderThePolicyAndTalksToTheProgram) {
  PageRun run = test_page();
  ASSERT_EQ(run.run(), 0);
  zu::test::expect_page_checks(run.results, "1.4.0");
}

TEST(WebviewWindow, NavigationAwayIsRefusedAndLinksGoToTheOpener) {
  PageRun run = test_page();
  std::string uri_after;
  run.after_done = [&](const AppHandle& app, const Window& w) {
    app.emit("navigate", "http://example.invalid/");
    // Later events call this handler after the hook has returned, so app and w are captured by
    // value; run and uri_after belong to the test and outlive the run.
    w.set_event_handler([&, app, w](WindowEvent& ev) {
      if (ev.kind != WindowEvent::Kind::NavigationRefused) return;
      run.refused.push_back(ev.uri);
      // The links one after another: web, then telephone.
      static const char* const kLinks[] = {"ext", "tel"};
      // Each refusal triggers the next step: the first (size 1) clicks kLinks[0], "ext", the
      // second (size 2) clicks kLinks[1], "tel", and the third ends the run. The size is taken
      // after the push, so the index stays within 0 and 1.
      if (run.refused.size() <= 2) {
        app.emit("click", kLinks[run.refused.size() - 1]);
      } else {
        uri_after = w.uri();
        app.exit(0);
      }
    });
  };
  ASSERT_EQ(run.run(), 0);
  // The scripted navigation comes first and is refused like the links, but it is missing from
  // `opened` below: being refused does not by itself send an address to the opener.
  EXPECT_EQ(run.refused,
            (std::vector<std::string>{"http://example.invalid/", "https://example.com/", "tel:+34600000000"}));
  // Only the clicked links.
  EXPECT_EQ(run.opened, (std::vector<std::string>{"https://example.com/", "tel:+34600000000"}));
  // After three refusals the window still shows the program's own page.
  EXPECT_EQ(uri_after, "zu://localhost/index.html");
}

TEST(WebviewWindow, PageOfAnotherOriginCannotCallTheProgram) {
  PageRun run = test_page();
  std::string title;
  run.after_done = [&](const AppHandle& app, const Window& w) {
    int before = run.echo_calls;
    struct Ctx {
      AppHandle app;
      std::string* title;
    };
    // On the heap because the signal fires after the hook has returned; the closure's destroy
    // function below deletes it when the handler is disconnected or the view goes away.
    auto* c = new Ctx{app, &title};
    g_signal_connect_data(
        w.webview(), "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer p) {
          auto* c = static_cast<Ctx*>(p);
          std::string t = webkit_web_view_get_title(v) ? webkit_web_view_get_title(v) : "";
          // The script's titles contain "|", which tells them from title changes made by loading
          // the page.
          if (t.find('|') == std::string::npos) return;
          *c->title = t;
          c->app.exit(0);
        }),
        c, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
    // The foreign page posts to the message handler directly, without the program's script, and
    // reports through its title, the one channel the test can read without the bridge.
    detail::load_html_for_test(
        w,
        "<html><body><script>"
        "const p = window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd:'echo',args:{}}));"
        "p.then(() => { document.title = typeof window.__ZU__ + '|resolved'; },"
        "       (e) => { document.title = typeof window.__ZU__ + '|' + (e && e.message || e); });"
        "</script></body></html>",
        "http://other.localhost/");
    EXPECT_EQ(run.echo_calls, before);
  };
  ASSERT_EQ(run.run(), 0);
  // "undefined" shows that window.__ZU__ was not given to this page; the rest is the rejection's
  // text. An accepted call would have ended in "|resolved".
  EXPECT_EQ(title, "undefined|ipc refused: the page is not the program's own");
  EXPECT_EQ(run.echo_calls, 1);  // the test page's own call only
}

TEST(WebviewWindow, ScreenshotOfTheWindowShowsThePage) {
  PageRun run = test_page();
  int width = 0, height = 0;
  bool two_colours = false, red_box = false;
  run.after_done = [&](const AppHandle& app, const Window& w) {
    struct Ctx {
      AppHandle app;
      int *width, *height;
      bool *two, *red;
    };
    // The snapshot arrives asynchronously, so the context is allocated here and the callback takes
    // it over.
    webkit_web_view_get_snapshot(
        w.webview(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          // Frees the context on the error path as well as on success.
          std::unique_ptr<Ctx> c(static_cast<Ctx*>(p));
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (s == nullptr) {
            ADD_FAILURE() << (err ? err->message : "no snapshot");
            if (err) g_error_free(err);
            // Exit code 1 also fails the check of run() below, so the test stops before it judges
            // an empty picture.
            c->app.exit(1);
            return;
          }
          // Cairo requires a flush before the pixels are read directly, so that pending drawing
          // has reached memory.
          cairo_surface_flush(s);
          *c->width = cairo_image_surface_get_width(s);
          *c->height = cairo_image_surface_get_height(s);
          const unsigned char* data = cairo_image_surface_get_data(s);
          // Bytes per row, which may be more than width * 4; rows are therefore found by stride,
          // not by width.
          int stride = cairo_image_surface_get_stride(s);
          std::uint32_t first = 0;
          for (int y = 0; y < *c->height; ++y)
            for (int x = 0; x < *c->width; ++x) {
              std::uint32_t px;
              // Copied instead of cast, which avoids alignment and aliasing trouble.
              std::memcpy(&px, data + y * stride + x * 4, 4);
              // Drops the top byte, the alpha in cairo's 32-bit formats: 0xffcc3333 becomes
              // 0xcc3333, the value the red box is compared with.
              px &= 0xffffff;
              if (x == 0 && y == 0) first = px;
              // Every pixel is compared with the top left one, so a single different pixel proves
              // that the picture is not flat.
              if (px != first) *c->two = true;
              if (px == 0xcc3333) *c->red = true;
            }
          cairo_surface_destroy(s);
          c->app.exit(0);
        },
        new Ctx{app, &width, &height, &two_colours, &red_box});
  };
  ASSERT_EQ(run.run(), 0);
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);
  EXPECT_TRUE(two_colours) << "the snapshot is one flat colour";
  EXPECT_TRUE(red_box) << "the page's red box is not in the snapshot";
}

// Only an app built for it lets WebKit's automation in, and the page still
// talks to the program. (A view under automation hands a reply's nested
// objects to the page with their keys sorted; the page never relies on member
// order, so the full checks run without automation only.)
TEST(WebviewWindow, AutomationOnlyWhenAskedFor) {
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "built for automation" : "not built for automation");
    PageRun run = test_page();
    run.automation = asked;
    // Both start as the opposite of what is expected, so a hook that never ran fails the checks at
    // the end instead of passing by chance.
    bool controlled = !asked, allowed = !asked;
    run.after_done = [&](const AppHandle& app, const Window& w) {
      // Two separate facts: whether this view is driven by automation, and whether the web context
      // permits it at all. Both must follow the setting.
      controlled = webkit_web_view_is_controlled_by_automation(w.webview());
      allowed = webkit_web_context_is_automation_allowed(app.impl()->web_context);
      app.exit(0);
    };
    ASSERT_EQ(run.run(), 0);
    if (!asked) zu::test::expect_page_checks(run.results, "1.4.0");
    // The command's rejection and the worker's event are checked in both rounds, which shows that
    // the bridge works under automation too.
    EXPECT_EQ(run.results.value("failed", ""), "kaputt: nope");
    EXPECT_EQ(run.results["event"], (Value{{"n", 7}, {"from", "worker"}}));
    EXPECT_EQ(controlled, asked);
    EXPECT_EQ(allowed, asked);
  }
}

// Closing the window raises a first ExitRequested without a code, which is prevented; app.exit(3)
// then raises a second one with code 3, which goes through and becomes the result of run().
TEST(WebviewWindow, ExitCodesAndTheLastWindowClosing) {
  PageRun run = test_page();
  std::vector<std::string> seen;
  run.after_done = [&](const AppHandle&, const Window& w) { w.close(); };
  run.on_run_event = [&](const AppHandle& app, RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::ExitRequested) {
      seen.push_back(ev.exit_code ? "exit " + std::to_string(*ev.exit_code) : "last window");
      // Just the request without a code is held back. Without this test the handler would also
      // prevent its own exit(3) and ask for it again.
      if (!ev.exit_code) {
        ev.prevent_exit();  // like a program that lives on in its tray
        // By the time the request arrives the closed window is no longer registered with the app.
        EXPECT_FALSE(app.get_window("main"));
        app.exit(3);
      }
    }
  };
  EXPECT_EQ(run.run(), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"last window", "exit 3"}));
}

TEST(WebviewWindow, CloseRequestCanBePrevented) {
  PageRun run = test_page();
  bool still_there = false;
  run.after_done = [&](const AppHandle& app, const Window& w) {
    // Installed before close(), so that the request finds the handler.
    w.set_event_handler([](WindowEvent& ev) {
      if (ev.kind == WindowEvent::Kind::CloseRequested) ev.prevent_close();
    });
    w.close();
    // Asks both sides: the app still knows the window, and its GTK widget still exists.
    still_there = app.get_window("main").has_value() && w.gtk_window() != nullptr;
    // A window that refused to close can still be hidden, as a program living in its tray would
    // do.
    w.hide();
    EXPECT_FALSE(w.is_visible());
    // Refusing to close does not hold up an explicit exit: the run still ends with 0.
    app.exit(0);
  };
  ASSERT_EQ(run.run(), 0);
  EXPECT_TRUE(still_there);
}

}  // namespace
