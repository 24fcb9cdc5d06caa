/*
 * Builds the application context for the web view: identity, content security policy, assets,
 * default icon and the table of framework operations open to the main window. generated_context
 * assembles it and refuses an icon of the wrong shape. build_context_on_large_stack runs a given
 * builder on a thread with an 8 MiB stack and either returns the finished context or ends the
 * process. A Job on the caller's stack takes the builder to that thread and brings the result
 * back.
 */
#include "zu/pass/shell/generated_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zu::pass {
namespace {

using webview::Grant;

// The framework operations the main window is granted: the default set of
// every core part and show, hide, set_focus and close of its window.
constexpr std::pair<std::string_view, std::string_view> kGranted[] = {
    {"app", "name"}, {"app", "version"}, {"app", "identifier"}, {"app", "bundle_type"},
    {"app", "framework_version"}, {"app", "supports_multiple_windows"},
    {"app", "register_listener"}, {"app", "remove_listener"},
    {"event", "listen"}, {"event", "unlisten"}, {"event", "emit"}, {"event", "emit_to"},
    {"image", "new"}, {"image", "from_bytes"}, {"image", "from_path"}, {"image", "rgba"},
    {"image", "size"},
    {"menu", "new"}, {"menu", "default"}, {"menu", "append"}, {"menu", "prepend"},
    {"menu", "insert"}, {"menu", "remove"}, {"menu", "remove_at"}, {"menu", "items"},
    {"menu", "get"}, {"menu", "popup"}, {"menu", "set_as_app_menu"},
    {"menu", "set_as_window_menu"}, {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_as_help_menu_for_nsapp"}, {"menu", "text"}, {"menu", "set_text"},
    {"menu", "is_enabled"}, {"menu", "set_enabled"}, {"menu", "is_checked"},
    {"menu", "set_checked"}, {"menu", "set_accelerator"}, {"menu", "set_icon"},
    {"path", "resolve_directory"}, {"path", "resolve"}, {"path", "normalize"}, {"path", "join"},
    {"path", "dirname"}, {"path", "extname"}, {"path", "basename"}, {"path", "is_absolute"},
    {"resources", "close"},
    {"tray", "new"}, {"tray", "get_by_id"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_menu"}, {"tray", "set_tooltip"}, {"tray", "set_title"},
    {"tray", "set_visible"}, {"tray", "set_temp_dir_path"}, {"tray", "set_icon_as_template"},
    {"tray", "set_icon_with_as_template"}, {"tray", "set_show_menu_on_left_click"},
    {"webview", "get_all_webviews"}, {"webview", "webview_position"},
    {"webview", "webview_size"}, {"webview", "internal_toggle_devtools"},
    {"window", "get_all_windows"}, {"window", "scale_factor"}, {"window", "inner_position"},
    {"window", "outer_position"}, {"window", "inner_size"}, {"window", "outer_size"},
    {"window", "is_fullscreen"}, {"window", "is_minimized"}, {"window", "is_maximized"},
    {"window", "is_focused"}, {"window", "is_decorated"}, {"window", "is_resizable"},
    {"window", "is_maximizable"}, {"window", "is_minimizable"}, {"window", "is_closable"},
    {"window", "is_visible"}, {"window", "is_enabled"}, {"window", "is_always_on_top"},
    {"window", "title"}, {"window", "current_monitor"}, {"window", "primary_monitor"},
    {"window", "available_monitors"}, {"window", "monitor_from_point"},
    {"window", "cursor_position"}, {"window", "theme"}, {"window", "activity_name"},
    {"window", "scene_identifier"}, {"window", "internal_toggle_maximize"},
    {"window", "show"}, {"window", "hide"}, {"window", "set_focus"}, {"window", "close"},
};
// Adding or dropping a pair stops the build until this count is changed too, so the set of grants
// cannot grow or shrink unnoticed. Swapping one pair for another still passes.
static_assert(std::size(kGranted) == 96);

struct Job {
  // Borrowed, not copied: the builder and the Job must outlive the thread, which the join in
  // build_context_on_large_stack ensures.
  const std::function<Result<webview::AppContext>()>* build;
  // Starts as a failure, so a job that has not run cannot be taken for a finished context.
  Result<webview::AppContext> result = fail("not run");
};

void* run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  job->result = (*job->build)();
  return nullptr;
}

}  // namespace

Result<webview::AppContext> generated_context(webview::AssetSet assets,
                                              webview::RgbaIcon window_icon) {
  webview::AppContext ctx;
  auto& c = ctx.config;
  c.identity = {std::string(kProductName), std::string(kVersion), std::string(kAppIdentifier)};
  // A named directive replaces default-src for its kind and does not add to it: connect-src lists
  // ipc: alone, so 'self' does not apply to connections. base-uri and form-action have no fallback
  // to default-src and have to be named to be restricted.
  c.security.csp = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data:"},
      {"font-src", "'self' data:"},
      {"connect-src", "ipc:"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"media-src", "'none'"},
      {"object-src", "'none'"},
      {"worker-src", "'none'"},
  };
  c.security.freeze_prototype = true;
  // style-src relies on 'unsafe-inline', which browsers ignore once the same directive also holds
  // a nonce or a hash.
  c.security.exempt_directives = {"style-src"};
  ctx.assets = std::move(assets);
  // 32 x 32 pixels at 4 bytes each make 4096. The buffer is checked apart from the sides because
  // the three values are independent and could disagree.
  if (window_icon.width != 32 || window_icon.height != 32 || window_icon.rgba.size() != 4096)
    return fail("default window icon must be 32 x 32 RGBA");
  ctx.default_window_icon = window_icon;
  std::vector<Grant> grants;
  grants.reserve(std::size(kGranted));
  // Each pair is granted under the label "main" alone, so this table gives nothing to a window
  // with another label.
  for (auto [module, op] : kGranted)
    grants.push_back({std::string(module), std::string(op), "main", true});
  ctx.capabilities = webview::CapabilityTables(std::move(grants));
  return ctx;
}

// Blocks until the builder is done, so the builder must not wait for the calling thread. There is
// no error for the caller to handle: a thread that cannot be created aborts, and a failed build
// exits with status 101.
webview::AppContext build_context_on_large_stack(
    const std::function<Result<webview::AppContext>()>& build) {
  Job job{&build};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8u << 20 is 8,388,608 bytes. Setting it here makes the stack independent of the system's
  // default for new threads.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  // pthread_create returns the error number and does not set errno, which is why rc goes to
  // strerror below.
  int rc = pthread_create(&thread, &attr, run_job, &job);
  // The attributes were read at creation and may go while the thread runs.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  // Linux allows 15 characters and a closing zero for a thread name; this one has 14, and a longer
  // one would be refused.
  pthread_setname_np(thread, "zu-gen-context");
  // The join also makes the thread's write to job.result visible here, so the result must not be
  // read before it.
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n",
                 job.result.error().text().c_str());
    // Unlike the abort above, this still runs exit handlers and static destructors.
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace zu::pass
