/*
 * Runs a GTK and WebKit program whose pages come from embedded, compressed files and talk to
 * native code through one script message handler. AppBuilder::build moves its settings into a
 * shared Impl, App::run drives set-up, the main loop and the closing events, and the windows,
 * signal handlers and asset scheme all work on that Impl. A page's call enters at
 * on_script_message, goes to a built-in operation or to the program's handler, and is answered
 * through a Responder; events travel the other way as evaluated scripts. Replies, events and
 * AppHandle::exit are posted to the default main context, so they take effect after the caller has
 * moved on.
 */
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "app_impl.hpp"
#include "zu/secret.hpp"
#include "zu/webview/log.hpp"
#include "zu/webview/single_instance.hpp"

namespace zu::webview {
namespace {

// Runs in every page of the assets' origin before the page's own scripts: the
// IPC bridge, then the prototype freeze the context asks for.
constexpr const char* kBridge = R"JS((function () {
  if (window.location.protocol !== 'zu:' || window.__ZU__) return;
  const ipc = window.webkit.messageHandlers.ipc;
  const listeners = new Map();
  const text = (e) => (e !== null && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  const api = {
    invoke(cmd, args) {
      let msg;
      try { msg = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }); }
      catch (e) { return Promise.reject(text(e)); }
      // A reply comes as its JSON text: one string crosses to the page far
      // faster than the same value as a structure (a list of 10,000 items
      // took most of a second).
      return ipc.postMessage(msg).then((v) => JSON.parse(v), (e) => { throw text(e); });
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      set.add(handler);
      return () => set.delete(handler);
    },
    __dispatch(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const h of Array.from(set)) {
        try { h({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.freeze(api);
  Object.defineProperty(window, '__ZU__', { value: api, writable: false, configurable: false });
})();
)JS";
// Injected into all frames and added after the bridge, which goes into the top frame only.
constexpr const char* kFreeze = "Object.freeze(Object.prototype);";

// Carries a std::function through GLib's untyped pointer. post_to_main allocates it and the source
// owns it from then on.
struct Posted {
  std::function<void()> fn;
};

// G_SOURCE_REMOVE makes the source run once; GLib then releases the box through free_posted.
gboolean run_posted(gpointer p) {
  static_cast<Posted*>(p)->fn();
  return G_SOURCE_REMOVE;
}
// Being the source's destroy notify, this also frees the captures of work whose source is
// destroyed before it ran.
void free_posted(gpointer p) { delete static_cast<Posted*>(p); }

// The message may hold a password, so the text goes into a SecretString and GLib's own buffer is
// wiped before it is freed.
SecretString js_value_text(JSCValue* v) {
  gchar* s = jsc_value_to_string(v);
  SecretString out(s ? std::string_view(s) : std::string_view());
  if (s) secure_wipe(s, std::strlen(s));
  g_free(s);
  return out;
}

// Compares the whole origin and not a prefix, so an address that merely begins with the same
// characters does not pass. A view that has loaded nothing has no address and is not local.
bool is_local(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  auto origin = origin_of(uri);
  return origin && *origin == kAssetOrigin;
}

// The event goes by reference because the callback may set exit_prevented, which request_exit
// reads afterwards.
void dispatch_run_event(AppHandle::Impl& app, RunEvent& ev) {
  if (!app.on_event) return;
  if (auto self = app.self.lock()) app.on_event(AppHandle(self), ev);
}

// An empty result means the app is gone, so callers test it before use.
std::shared_ptr<AppHandle::Impl> lock(const std::weak_ptr<AppHandle::Impl>& w) { return w.lock(); }

// Setting `exiting` before any window is destroyed stops on_destroy from requesting another exit
// when the last one goes.
void finish_exit(AppHandle::Impl& app, int code) {
  if (app.exiting) return;
  app.exiting = true;
  app.exit_code = code;
  // Destroy what is left without asking again.
  auto windows = app.windows;
  // Walks a copy because each destroy reaches on_destroy, which erases the window from app.windows
  // and would invalidate the iterator. The copy also keeps each Window::Impl alive for the step.
  for (auto& [label, w] : windows)
    if (!w->destroyed && w->window) gtk_widget_destroy(w->window);
  // There is no loop yet when the last window closes during set-up or the Ready event; App::run
  // then sees `exiting` and starts none.
  if (app.loop) g_main_loop_quit(app.loop);
}

// Asks the program first and ends only if it does not object. A code comes from AppHandle::exit,
// none from the last window closing: exit(3) ends with 3, a closed last window with 0. When
// prevented, the loop goes on even with no window left.
void request_exit(AppHandle::Impl& app, std::optional<int> code) {
  if (app.exiting) return;
  RunEvent ev{RunEvent::Kind::ExitRequested, code};
  dispatch_run_event(app, ev);
  if (ev.exit_prevented) return;
  finish_exit(app, code.value_or(0));
}

// ---- the asset scheme ----------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
  // The scheme was registered with a raw pointer, so the Impl has to be alive whenever a request
  // arrives.
  auto* app = static_cast<AppHandle::Impl*>(user_data);
  auto origin = origin_of(webkit_uri_scheme_request_get_uri(request));
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  std::optional<EmbeddedAsset> asset;
  // The path is the lookup key as it stands: "/index.html" is found if stored under that key, but
  // "/" is not mapped to it. A request for another origin under the same scheme ends as not found.
  if (origin && *origin == kAssetOrigin && path) asset = app->context.assets.find(path);
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // Each request decodes afresh, under the default limit of 64 << 20 = 67,108,864 bytes. Damaged
  // data becomes a failed load, not a partial page.
  auto body = brotli_decode(asset->brotli);
  if (!body) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", body.error().text().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // Read before the move below empties the vector.
  auto size = static_cast<gint64>(body->size());
  // Moving the vector to the heap lets GBytes lend out its storage without a copy. The free
  // function receives the vector itself, the last argument, and not the data pointer, so deleting
  // it is correct.
  auto* heap = new std::vector<std::uint8_t>(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // Gives up only the local reference; the stream holds its own, as the response does for the
  // stream further down.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // With explicit headers WebKit takes the type from them alone.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Built per request because the inline script hashes depend on which page is asked for.
  std::string csp = content_security_policy(app->context.config.security, app->context.assets, path);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  // These are appended, so an extra header with a name used above adds a second one and does not
  // replace the first.
  for (const auto& [k, v] : app->context.config.security.extra_headers)
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  // The response takes ownership of the headers, which is why they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- IPC -----------------------------------------------------------------

void builtin(const std::shared_ptr<AppHandle::Impl>& app, const std::shared_ptr<Window::Impl>& win,
             std::string_view module, std::string_view op, const Responder& r) {
  AppHandle handle(app);
  Window w(win);
  const auto& id = app->context.config.identity;
  if (module == "app" && op == "name") return r.resolve(id.product_name);
  if (module == "app" && op == "version") return r.resolve(id.version);
  if (module == "app" && op == "identifier") return r.resolve(id.identifier);
  // The comma runs the window operation first and then answers; nullptr reaches the page as JSON
  // null.
  if (module == "window" && op == "show") return w.show(), r.resolve(nullptr);
  if (module == "window" && op == "hide") return w.hide(), r.resolve(nullptr);
  if (module == "window" && op == "set_focus") return w.set_focus(), r.resolve(nullptr);
  // Answers first, unlike the operations above, because close may destroy the window before it
  // returns.
  if (module == "window" && op == "close") return r.resolve(nullptr), w.close();
  if (module == "window" && op == "title") return r.resolve(w.title());
  if (module == "window" && op == "is_visible") return r.resolve(w.is_visible());
  if (module == "window" && op == "is_focused") return r.resolve(w.is_focused());
  // Nothing is recorded here: listeners live in the page's bridge, and emit sends each event to
  // every local page, which drops those without a listener.
  if (module == "event" && (op == "listen" || op == "unlisten")) return r.resolve(nullptr);
  // Reached when the grants allow an operation that has no branch above.
  r.reject(std::string(module) + "." + std::string(op) + " is not available");
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data);

}  // namespace

// ---- Responder -----------------------------------------------------------

void wipe_json_texts(json::Value& value) noexcept {
  // Overwrites string values in place, descending through arrays and objects. Object keys and
  // numbers are left as they are.
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    secure_wipe(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& member : value) wipe_json_texts(member);
  }
}

// The one answer that all copies of a Responder share. It owns a reference to the reply and to the
// script context until complete hands both to the posted work.
struct Responder::State {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;  // the message's context, where the reply value is made
  // Copies may answer from different threads; the exchange in complete lets the first through and
  // turns later answers into no-ops.
  std::atomic<bool> done{false};

  void complete(bool ok, std::string payload) {
    if (done.exchange(true)) return;
    // Moved into locals so that the posted work does not touch this State, which may be destroyed
    // before the work runs.
    WebKitScriptMessageReply* r = reply;
    JSCContext* ctx = js;
    reply = nullptr;
    js = nullptr;
    // WebKit objects are used on the main thread only, so even an answer given there is posted.
    // The lambda is mutable so that it can wipe its own copy of the payload.
    post_to_main([r, ctx, ok, payload = std::move(payload)]() mutable {
      if (ok) {
        JSCValue* v = jsc_value_new_string(ctx, payload.c_str());
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(r, payload.c_str());
      }
      // A reply may be a recovery key or a revealed password.
      secure_wipe(payload.data(), payload.size());
      g_object_unref(ctx);
      webkit_script_message_reply_unref(r);
    });
  }
  // If a handler drops its last Responder without answering, the page's promise is rejected
  // instead of staying pending. After a real answer this does nothing.
  ~State() { complete(false, "command gave no reply"); }
};

// The page receives JSON text and parses it, so the title Inbox travels as "Inbox" with its
// quotes.
void Responder::resolve(const json::Value& value) const { state_->complete(true, json::write(value)); }
// The text is not checked here and must be valid JSON: a bare word would make the bridge's
// JSON.parse throw and reject the promise.
void Responder::resolve_json_text(std::string json_text) const { state_->complete(true, std::move(json_text)); }
// Plain text, not JSON; the bridge throws it to the caller as a string.
void Responder::reject(std::string_view text) const { state_->complete(false, std::string(text)); }

namespace {

// Checks the window, the page, the message's shape and then the grant, before anything is run.
// Each refusal goes through the Responder, so the page sees a rejected promise. TRUE tells WebKit
// that the reply is taken care of, even if the answer comes later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  auto* win = static_cast<Window::Impl*>(user_data);
  auto app = lock(win->app);
  auto state = std::make_shared<Responder::State>();
  // The signal only lends the reply and the context; these references keep both usable until the
  // posted answer releases them.
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Responder r(state);
  if (!app || win->destroyed) {
    r.reject("window closed");
    return TRUE;
  }
  // The signal data is a raw pointer, while builtin needs shared ownership, so the owning entry is
  // looked up by label.
  auto self = app->windows.find(win->label);
  if (self == app->windows.end()) {
    r.reject("window closed");
    return TRUE;
  }
  // Only the program's own pages may talk to it.
  if (!is_local(win->view)) {
    r.reject("ipc refused: the page is not the program's own");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    r.reject("invalid ipc message");
    return TRUE;
  }
  // The temporary SecretString lives until the parse has returned, so the view into it stays
  // valid.
  auto parsed = json::parse(js_value_text(value).view());
  // Wipes the strings still held by the parsed message on each way out. Arguments moved into the
  // Invoke are no longer reached by it; whoever holds the Invoke has them.
  struct WipeOnExit {
    decltype(parsed)* v;
    ~WipeOnExit() {
      if (*v) wipe_json_texts(**v);
    }
  } wipe_parsed{&parsed};
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    r.reject("invalid ipc message");
    return TRUE;
  }
  Invoke inv;
  inv.command = (*parsed)["cmd"].get<std::string>();
  // Missing arguments count as an empty object, as in the bridge. A list or an explicit null is
  // refused just below.
  inv.args = parsed->contains("args") ? std::move((*parsed)["args"]) : json::Value::object();
  if (!inv.args.is_object()) {
    r.reject("invalid ipc message: args must be an object");
    return TRUE;
  }
  inv.window = win->label;
  if (inv.command.starts_with("plugin:")) {
    // Skips the 7 characters of "plugin:". For "plugin:window|hide" the rest is "window|hide", the
    // bar is at 6, and module and operation are "window" and "hide". Without a bar the whole rest
    // is the module and the operation is empty.
    auto rest = std::string_view(inv.command).substr(7);
    auto bar = rest.find('|');
    auto module = rest.substr(0, bar);
    auto op = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    // `true` stands for a local page, which the is_local check above has already established.
    if (!app->context.capabilities.allows(module, op, win->label, true)) {
      r.reject(std::string(module) + "." + std::string(op) + " not allowed");
      return TRUE;
    }
    builtin(app, self->second, module, op, r);
    return TRUE;
  }
  if (!app->handler) {
    r.reject("unknown command: " + inv.command);
    return TRUE;
  }
  // The handler takes over the Responder and may keep it to answer after this function has
  // returned.
  app->handler(AppHandle(app), std::move(inv), std::move(r));
  return TRUE;
}

// ---- navigation ----------------------------------------------------------

void send_window_event(Window::Impl& w, WindowEvent& ev) {
  // Passed by reference so that the caller can read close_prevented once the handler returns.
  if (w.handler) w.handler(ev);
}

// A case-sensitive prefix test. Anything else, file: included, is refused without being handed to
// the opener.
bool external_scheme(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

// Keeps each view on the asset origin. Response decisions are left to WebKit; a navigation is
// accepted or refused here, and a request for a new window is always refused, even for one of the
// program's own pages.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* win = static_cast<Window::Impl*>(user_data);
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  auto origin = origin_of(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    bool allowed = origin && *origin == kAssetOrigin;
    // The allowance must equal the address exactly and is cleared on use, so it covers a single
    // navigation.
    if (!allowed && !win->allow_once.empty() && uri == win->allow_once) {
      win->allow_once.clear();
      allowed = true;
    }
    if (allowed) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  // Only something the user did may open an outside program: a clicked link, or a new window asked
  // for by a user gesture. A script that changes the location by itself is just refused.
  bool link = webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
              (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
               webkit_navigation_action_is_user_gesture(nav));
  if (link && external_scheme(uri))
    if (auto app = lock(win->app); app && app->opener) app->opener(uri);
  // Also sent when the address was handed to the opener, since the view itself did not navigate.
  WindowEvent ev{WindowEvent::Kind::NavigationRefused, uri};
  send_window_event(*win, ev);
  return TRUE;
}

// ---- window signals ------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* win = static_cast<Window::Impl*>(user_data);
  WindowEvent ev{WindowEvent::Kind::CloseRequested};
  send_window_event(*win, ev);
  // TRUE stops GTK's default action, which would destroy the window; FALSE lets it go on to
  // on_destroy.
  return ev.close_prevented ? TRUE : FALSE;
}

// FALSE lets GTK's own focus handling run as well.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer user_data) {
  WindowEvent ev{WindowEvent::Kind::Focused};
  send_window_event(*static_cast<Window::Impl*>(user_data), ev);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer user_data) {
  WindowEvent ev{WindowEvent::Kind::Unfocused};
  send_window_event(*static_cast<Window::Impl*>(user_data), ev);
  return FALSE;
}

// The one place where a window leaves app.windows, whether the user, Window::close or finish_exit
// ended it.
void on_destroy(GtkWidget*, gpointer user_data) {
  auto* raw = static_cast<Window::Impl*>(user_data);
  raw->destroyed = true;
  auto app = lock(raw->app);
  if (!app) return;
  auto it = app->windows.find(raw->label);
  // Comparing pointers as well as labels leaves the entry alone if it belongs to another window,
  // and a repeated destroy signal finds nothing to do.
  if (it == app->windows.end() || it->second.get() != raw) return;
  std::shared_ptr<Window::Impl> keep = it->second;  // alive until this handler ends
  app->windows.erase(it);
  // The handlers carry `raw` as their data and the manager may outlive it, so they are
  // disconnected before our reference is dropped.
  if (keep->ucm) {
    g_signal_handlers_disconnect_by_data(keep->ucm, raw);
    g_object_unref(keep->ucm);
    keep->ucm = nullptr;
  }
  WindowEvent ev{WindowEvent::Kind::Destroyed};
  // The window is already out of the map here, so the handler cannot find it again through
  // get_window.
  send_window_event(*keep, ev);
  keep->handler = nullptr;  // it may hold the window itself
  // Window copies held elsewhere see null pointers from now on; their operations do nothing and
  // their queries return false or empty text.
  keep->window = nullptr;
  keep->view = nullptr;
  // The test of `exiting` keeps finish_exit's own teardown from asking the program again.
  if (app->windows.empty() && !app->exiting) request_exit(*app, std::nullopt);
}

}  // namespace

// Uses a one-shot idle source, but with the caller's priority instead of GLib's lower idle
// default. After the attach the context holds the source, so the local reference can go.
void post_to_main(std::function<void()> fn, int priority) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, priority);
  g_source_set_callback(src, run_posted, new Posted{std::move(fn)}, free_posted);
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

std::optional<std::string> origin_of(std::string_view uri) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return std::nullopt;
  const gchar* scheme = g_uri_get_scheme(parsed);
  const gchar* host = g_uri_get_host(parsed);
  std::optional<std::string> out;
  if (scheme && host && *host) {
    gchar* s = g_ascii_strdown(scheme, -1);
    gchar* h = g_ascii_strdown(host, -1);
    out = std::string(s) + "://" + h;
    if (int port = g_uri_get_port(parsed); port != -1) *out += ":" + std::to_string(port);
    g_free(s);
    g_free(h);
  }
  // The scheme and host pointers belong to the parsed URI, so it is released only after they have
  // been copied.
  g_uri_unref(parsed);
  return out;
}

// ---- Window --------------------------------------------------------------

const std::string& Window::label() const { return impl_->label; }
void Window::show() const {
  if (impl_->window) gtk_widget_show_all(impl_->window);
}
void Window::hide() const {
  if (impl_->window) gtk_widget_hide(impl_->window);
}
void Window::unminimize() const {
  if (impl_->window) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}
void Window::set_focus() const {
  if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}
// gtk_widget_destroy raises no delete-event, so the close request is sent here by hand to give the
// handler the same chance to prevent it.
void Window::close() const {
  if (!impl_->window) return;
  WindowEvent ev{WindowEvent::Kind::CloseRequested};
  send_window_event(*impl_, ev);
  // The pointer is tested again because the handler may itself have destroyed the window.
  if (!ev.close_prevented && impl_->window) gtk_widget_destroy(impl_->window);
}
bool Window::is_visible() const { return impl_->window && gtk_widget_is_visible(impl_->window); }
bool Window::is_focused() const {
  return impl_->window && gtk_window_is_active(GTK_WINDOW(impl_->window));
}
std::string Window::title() const {
  const gchar* t = impl_->window ? gtk_window_get_title(GTK_WINDOW(impl_->window)) : nullptr;
  return t ? t : "";
}
std::string Window::uri() const {
  const gchar* u = impl_->view ? webkit_web_view_get_uri(impl_->view) : nullptr;
  return u ? u : "";
}
GtkWindow* Window::gtk_window() const {
  return impl_->window ? GTK_WINDOW(impl_->window) : nullptr;
}
WebKitWebView* Window::webview() const { return impl_->view; }
// A window has one handler: a new one replaces the last, and on_destroy drops it.
void Window::set_event_handler(std::function<void(WindowEvent&)> handler) const {
  impl_->handler = std::move(handler);
}

void detail::load_html_for_test(const Window& window, const std::string& html,
                                const std::string& base_uri) {
  // Set before the load, because on_decide_policy compares the navigation to base_uri with it.
  // With a base outside the asset origin the page is not local, so its IPC calls are refused.
  window.impl()->allow_once = base_uri;
  webkit_web_view_load_html(window.webview(), html.c_str(), base_uri.c_str());
}

// ---- AppHandle -----------------------------------------------------------

const AppContext& AppHandle::context() const { return impl_->context; }

void AppHandle::run_on_main(std::function<void()> fn) const { post_to_main(std::move(fn)); }

// Name and payload are both written as JSON, which quotes and escapes them: event "saved" with
// payload 3 ends in __dispatch("saved",3). The && guard makes the script do nothing where the
// bridge is absent.
void AppHandle::emit(std::string_view event, const json::Value& payload) const {
  std::string script = "window.__ZU__&&window.__ZU__.__dispatch(" +
                       json::write(json::Value(std::string(event))) + "," + json::write(payload) + ");";
  // Weak, so a queued event does not keep the app alive.
  std::weak_ptr<Impl> weak = impl_;
  post_to_main([weak, script = std::move(script)] {
    auto app = weak.lock();
    if (!app) return;
    // Windows are chosen on delivery, not on posting: one opened in between gets the event, and
    // one that shows a foreign page by then does not.
    for (auto& [label, w] : app->windows)
      if (w->view && is_local(w->view))
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
  });
}

// Returns before anything happens, and the ExitRequested event may still prevent the exit.
void AppHandle::exit(int code) const {
  std::weak_ptr<Impl> weak = impl_;
  post_to_main([weak, code] {
    if (auto app = weak.lock()) request_exit(*app, code);
  });
}

// Matches the exact type, so a state stored under a derived type is not found by its base. The
// first match wins.
std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  for (auto& [t, v] : impl_->states)
    if (t == type) return v;
  return nullptr;
}

// The label, its uniqueness and the page are checked before any GTK object exists, so a refusal
// leaves nothing to undo. Labels must be unique because the map, the grants and the IPC lookup go
// by them.
Result<Window> AppHandle::create_window(const WindowConfig& config) const {
  auto& app = *impl_;
  if (config.label.empty()) return fail("window label is empty");
  if (app.windows.contains(config.label)) return fail("a window labelled " + config.label + " exists");
  if (!app.context.assets.find(config.page)) return fail("no such page: " + config.page);
  auto w = std::make_shared<Window::Impl>();
  w->label = config.label;
  w->app = impl_;
  w->ucm = webkit_user_content_manager_new();
  // The null lists put the script into pages of any address, which is why the bridge tests the
  // protocol itself.
  WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, bridge);
  webkit_user_script_unref(bridge);
  if (app.context.config.security.freeze_prototype) {
    WebKitUserScript* freeze = webkit_user_script_new(kFreeze, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                      nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, freeze);
    webkit_user_script_unref(freeze);
  }
  // Connected before the handler is registered, so no early message is missed. The raw pointer
  // stays good because the map holds the window until on_destroy disconnects it.
  g_signal_connect(w->ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_script_message),
                   w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "ipc", nullptr);

  // These properties can be set only at construction, hence g_object_new and not a plain
  // constructor call.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                            "user-content-manager", w->ucm, "is-controlled-by-automation",
                                            gboolean(app.automation_window != nullptr), nullptr));
  w->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = config.min_width;
    geo.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  const auto& icon = app.context.default_window_icon;
  // The pixels must match the stated size, 32 * 32 * 4 = 4096 bytes for a 32 x 32 icon; otherwise
  // the window gets no icon, since the pixbuf would read past the data.
  if (icon.width > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
    // The pixbuf borrows the pixels and has no free function, so they must outlive it. The row
    // stride is width * 4, 128 bytes at width 32.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             int(icon.width), int(icon.height), int(icon.width) * 4,
                                             nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(w->window), pb);
    g_object_unref(pb);
  }
  gtk_container_add(GTK_CONTAINER(w->window), view);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  // Entered before the page loads, because IPC messages and the destroy handler look the window up
  // here.
  app.windows.emplace(config.label, w);

  // The page key brings its own leading slash, so it is joined straight to the origin.
  std::string uri = std::string(kAssetOrigin) + config.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  if (config.visible) gtk_widget_show_all(w->window);
  return Window(w);
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return Window(it->second);
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  for (auto& [l, w] : impl_->windows) out.emplace_back(w);
  return out;
}

void AppHandle::open_external(const std::string& uri) const {
  if (impl_->opener) impl_->opener(uri);
}

// ---- App and builder -----------------------------------------------------

int App::run(std::function<void(const AppHandle&, RunEvent&)> on_event) {
  auto& app = *impl_;
  // Stored before set-up so that events raised during set-up already reach the program.
  app.on_event = std::move(on_event);
  AppHandle handle(impl_);
  if (app.setup) {
    if (auto st = app.setup(handle); !st) {
      log_warn("set-up failed: " + st.error().text());
      return 1;
    }
  }
  RunEvent ready{RunEvent::Kind::Ready};
  dispatch_run_event(app, ready);
  if (!app.exiting) {
    app.loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(app.loop);
    g_main_loop_unref(app.loop);
    app.loop = nullptr;
  }
  // Comes after the loop has ended, so it cannot be prevented; it tells the program the final
  // code.
  RunEvent done{RunEvent::Kind::Exit, app.exit_code};
  dispatch_run_event(app, done);
  // Let queued replies and window teardown run before the caller goes on.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return app.exit_code;
}

AppBuilder::AppBuilder(AppContext context) : context_(std::move(context)) {}
AppBuilder& AppBuilder::setup(std::function<Status(const AppHandle&)> step) {
  setup_ = std::move(step);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::opener(std::function<void(const std::string&)> open) {
  opener_ = std::move(open);
  return *this;
}
AppBuilder& AppBuilder::automation(std::function<std::optional<Window>(const AppHandle&)> window_for_session) {
  automation_ = std::move(window_for_session);
  return *this;
}
AppBuilder& AppBuilder::single_instance(
    std::function<void(const AppHandle&, std::vector<std::string>, std::string)> on_second) {
  on_second_ = std::move(on_second);
  return *this;
}

// Moves the builder's members into the Impl, so a builder is good for one build.
Result<App> AppBuilder::build() {
  // Unlike gtk_init, this reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  auto impl = std::make_shared<AppHandle::Impl>();
  // Gives functions that hold only a reference to the Impl a way to make an AppHandle.
  impl->self = impl;
  impl->context = std::move(context_);
  impl->states = std::move(states_);
  impl->setup = std::move(setup_);
  impl->handler = std::move(handler_);
  impl->opener = opener_ ? std::move(opener_) : [](const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      log_warn(std::string("no se pudo abrir el enlace: ") + err->message);
      g_error_free(err);
    }
  };
  // Claimed before the web context exists, so a start that is only forwarded ends early. Primary
  // and NoBus both go on.
  if (on_second_) {
    // The callback may stay registered for long; a strong pointer in it would keep the app alive.
    std::weak_ptr<AppHandle::Impl> weak = impl;
    auto cb = std::move(on_second_);
    auto claim = claim_single_instance(
        impl->context.config.identity.identifier,
        [weak, cb](std::vector<std::string> args, std::string cwd) {
          if (auto app = weak.lock()) cb(AppHandle(app), std::move(args), std::move(cwd));
        });
    if (claim == InstanceClaim::Forwarded) std::exit(0);
    if (claim == InstanceClaim::Unanswered) {
      // Going on would make a second full instance beside the one that holds the name.
      std::fprintf(stderr, "%s: another instance is running but did not answer; not starting a second one\n",
                   impl->context.config.identity.identifier.c_str());
      std::exit(1);
    }
  }
  // An ephemeral context keeps website data in memory only.
  impl->web_context = webkit_web_context_new_ephemeral();
  std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(impl->web_context, scheme.c_str(), serve_asset, impl.get(),
                                         nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  if (automation_) {
    // Set before any window is made, because create_window tests it to mark views as controlled by
    // automation.
    impl->automation_window = std::move(automation_);
    allow_automation(*impl);
  }
  return App(std::move(impl));
}

}  // namespace zu::webview
