// The application: one GTK main loop, labelled webview windows showing the
// embedded assets through the "zu" scheme, IPC from the page (`invoke`) to the
// program's command handler, and events (`emit`) from the program to the page.
//
// Threads: GTK runs on the thread that calls App::run (the main thread). The
// functions marked "any thread" post their work to that loop; everything else,
// Window included, must be called on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/webview/context.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace zu::webview {

// The origin of the embedded pages.
inline constexpr std::string_view kAssetScheme = "zu";
inline constexpr std::string_view kAssetOrigin = "zu://localhost";

struct WindowConfig {
  std::string label;
  std::string page = "/index.html";  // key of the page in the asset set
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = true;
};

struct WindowEvent {
  enum class Kind {
    CloseRequested,     // prevent_close() keeps the window
    Focused,
    Unfocused,
    Destroyed,
    NavigationRefused,  // `uri` was not loaded (not the assets' origin)
  };
  explicit WindowEvent(Kind k, std::string u = {}) : kind(k), uri(std::move(u)) {}
  Kind kind;
  std::string uri;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

struct RunEvent {
  enum class Kind {
    Ready,          // set-up done, the loop is about to run
    ExitRequested,  // `exit_code` is empty when the last window closed
    Exit,           // the loop has ended
  };
  explicit RunEvent(Kind k, std::optional<int> code = std::nullopt) : kind(k), exit_code(code) {}
  Kind kind;
  std::optional<int> exit_code;
  bool exit_prevented = false;
  void prevent_exit() { exit_prevented = true; }
};

class Window {
 public:
  const std::string& label() const;
  void show() const;
  void hide() const;
  void unminimize() const;
  void set_focus() const;
  void close() const;  // as if the user closed it: CloseRequested first
  bool is_visible() const;
  bool is_focused() const;
  std::string title() const;
  std::string uri() const;
  GtkWindow* gtk_window() const;
  WebKitWebView* webview() const;
  void set_event_handler(std::function<void(WindowEvent&)> handler) const;

  struct Impl;
  explicit Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Completes one `invoke` of the page: resolve with JSON or reject with a text.
// From any thread, once; later calls are ignored. Dropped without an answer,
// it rejects with "command gave no reply".
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void resolve(const json::Value& value) const;
  // Resolves with a JSON text as written, so an object keeps its member order
  // (a Value would sort it). The text must be one valid JSON value.
  void resolve_json_text(std::string json_text) const;
  void reject(std::string_view text) const;

 private:
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  json::Value args;  // an object
  std::string window;
};

// Overwrites every text in the value (not the member names) with zeros: call
// arguments and replies carry master passwords and recovery keys, and the
// value's strings do not wipe themselves when freed.
void wipe_json_texts(json::Value& value) noexcept;

class AppHandle;
using CommandHandler = std::function<void(const AppHandle&, Invoke, Responder)>;

class AppHandle {
 public:
  struct Impl;
  explicit AppHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const AppContext& context() const;

  // Any thread: the event reaches the page's listeners of every window showing
  // the assets, in the order of the calls.
  void emit(std::string_view event, const json::Value& payload) const;
  // Any thread: raises ExitRequested with the code; unless prevented the loop
  // ends and App::run returns the code.
  void exit(int code) const;
  // Any thread: runs `fn` on the main thread, after work posted before it.
  void run_on_main(std::function<void()> fn) const;

  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

  Result<Window> create_window(const WindowConfig& config) const;
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // Opens an address outside the program (links of the page come here).
  void open_external(const std::string& uri) const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::shared_ptr<Impl> impl_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppHandle::Impl> impl) : impl_(std::move(impl)) {}
  AppHandle handle() const { return AppHandle(impl_); }
  // Runs the set-up step, then the main loop until the program exits; returns
  // the exit code. Call once, on the thread that built the app.
  int run(std::function<void(const AppHandle&, RunEvent&)> on_event = {});

 private:
  std::shared_ptr<AppHandle::Impl> impl_;
};

class AppBuilder {
 public:
  explicit AppBuilder(AppContext context);

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    states_.emplace_back(std::type_index(typeid(T)), std::move(value));
    return *this;
  }
  AppBuilder& setup(std::function<Status(const AppHandle&)> step);
  AppBuilder& invoke_handler(CommandHandler handler);
  // Where links the page opens go; by default the desktop's default handler.
  AppBuilder& opener(std::function<void(const std::string&)> open);
  // One running instance per session: a later start hands its command line and
  // working directory to `on_second` of the running one and exits with 0.
  AppBuilder& single_instance(
      std::function<void(const AppHandle&, std::vector<std::string>, std::string)> on_second);

  // Lets a WebDriver session (WebKit's automation, through WebKitWebDriver)
  // drive the window that `window_for_session` shows or creates; its views are
  // then created as controlled by automation. Only for a program started to
  // be driven: without this call no session is accepted.
  AppBuilder& automation(std::function<std::optional<Window>(const AppHandle&)> window_for_session);

  // Initialises GTK; fails when there is no display.
  Result<App> build();

 private:
  AppContext context_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  std::function<Status(const AppHandle&)> setup_;
  CommandHandler handler_;
  std::function<void(const std::string&)> opener_;
  std::function<void(const AppHandle&, std::vector<std::string>, std::string)> on_second_;
  std::function<std::optional<Window>(const AppHandle&)> automation_;
};

// The origin ("scheme://host[:port]") of an absolute address, or none.
std::optional<std::string> origin_of(std::string_view uri);

}  // namespace zu::webview
