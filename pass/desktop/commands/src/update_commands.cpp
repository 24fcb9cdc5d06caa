// The six update commands: the updater's state for the front end, a check
// now (its download left running), the installation, the release page, the
// package shown in the file manager and the manual command.
#include <cstdlib>
#include <filesystem>

#include "command_groups.hpp"
#include "file_command_support.hpp"
#include "zu/pass/commands/dialogs.hpp"
#include "zu/pass/engine/install_kind.hpp"
#include "zu/pass/shell/bus_connection.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/threads.hpp"
#include "zu/pass/update/download.hpp"
#include "zu/pass/update/feed.hpp"
#include "zu/pass/update/install.hpp"
#include "zu/utf8.hpp"
#include "zu/webview/single_instance.hpp"

namespace zu::pass::commands {

namespace {

using json::Value;

// Presence is what counts: a variable set to nothing still gives true here.
bool is_set(const char* name) { return std::getenv(name) != nullptr; }

// Shared ending of the commands that open a page or a folder: null when the opener took the
// address, its error text otherwise.
void answer(CommandCall& call, const Status& opened) {
  if (opened)
    call.reply.resolve(Value(nullptr));
  else
    call.reply.reject(opened.error().text());
}

// A file: URI of a local path, each byte outside the unreserved set escaped.
std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char ch : path.native()) {
    // Plain char may be signed, and a negative byte shifted right would index outside kHex. As
    // unsigned, the two UTF-8 bytes of "ñ", C3 B1, become "%C3%B1": C3 >> 4 is 12 ('C') and C3 &
    // 15 is 3.
    const auto c = static_cast<unsigned char>(ch);
    // The slash is left as it is along with the unreserved characters, so the path keeps its
    // separators; a space (20) becomes "%20".
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

// Whether the session's file manager (the FileManager1 service, which the bus
// starts when it is not running) took the file to show selected in its folder.
bool shown_in_file_manager(const std::string& uri) {
  GDBusConnection* c = new_bus_connection(G_BUS_TYPE_SESSION);
  if (c == nullptr) return false;
  // The "^as" in the format below takes a C array of strings and finds its end by the null entry.
  const gchar* uris[] = {uri.c_str(), nullptr};
  // Waits for the service on the calling thread, at most kDbusTimeoutMs. No error object is asked
  // for, so each failure looks the same: a null reply, which sends the caller to its fallback. The
  // call takes over the floating arguments variant, so only the reply has to be released.
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems",
                                            g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            webview::kDbusTimeoutMs, nullptr, nullptr);
  // The connection was made for this one call, so it is closed before the reference is dropped;
  // the reply has its own reference and outlives it.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace

void cmd_update_state(CommandCall& call) {
  AppState& app = state_of(call);
  auto updater = updater_of(app);
  Value reply = update_state_json(updater->state_copy());
  reply["installKind"] = updater->install_kind ? Value(*updater->install_kind) : Value(nullptr);
  {
    // The settings have their own mutex, held just to read the one flag and released before the
    // reply goes out.
    std::lock_guard lock(app.settings_mutex);
    reply["auto"] = app.settings.auto_update;
  }
  reply["remote"] = is_remote_package_session();
  // With ZUPASS_DATA_DIR unset updates are allowed whatever updates_allowed() says; with it set,
  // that function decides.
  reply["allowed"] = updates_allowed() || !is_set("ZUPASS_DATA_DIR");
  call.reply.resolve(reply);
}

// Refuses at once when the data folder is overridden and no readable feed is named; otherwise the
// feed is fetched in a runtime task, which answers with the updater's state whatever the fetch
// returned.
void cmd_update_check(CommandCall& call) {
  const char* feed = std::getenv("ZUPASS_UPDATE_FEED");
  if (is_set("ZUPASS_DATA_DIR") && (feed == nullptr || !utf8_valid(feed))) {
    call.reply.reject("disabled");
    return;
  }
  auto state = shared_state_of(call);
  // The task runs after this function has returned, so it holds its own copy of the reply and
  // shared ownership of the state, not the call. The runtime gets the reply as well, so that a
  // body ending by an exception is still answered.
  command_runtime_of(call).spawn(call.reply, [reply = call.reply, state] {
    auto updater = updater_of(*state);
    const auto result = fetch_update_feed(*updater, effective_language(*state));
    // A download starts only for an update that carries a kind; one without it is reported in the
    // state and nothing is fetched.
    if (const auto* a = std::get_if<UpdateAvailable>(&result); a != nullptr && a->kind) {
      // The reply does not wait for this download, so a failure can no longer reach the caller and
      // goes to the log. The updater is captured by value because the enclosing task may end
      // first.
      spawn_detached([updater] {
        if (auto d = download_update_package(*updater); !d) log_warn("actualización: " + d.error().text());
      });
    }
    reply.resolve(update_state_json(updater->state_copy()));
  });
}

void cmd_update_install(CommandCall& call) {
  // Refused before a task is spawned, so a remote session downloads nothing.
  if (is_remote_package_session()) {
    call.reply.reject("remote");
    return;
  }
  auto state = shared_state_of(call);
  command_runtime_of(call).spawn(call.reply, [reply = call.reply, state] {
    auto updater = updater_of(*state);
    std::filesystem::path package;
    // A package already downloaded is used as it is; otherwise it is fetched here, so installing
    // does not depend on an earlier check having finished its download.
    if (auto ready = ready_update_path(*updater)) {
      package = *ready;
    } else {
      auto downloaded = download_update_package(*updater);
      if (!downloaded) {
        reply.reject(downloaded.error().outer());
        return;
      }
      package = *downloaded;
    }
    auto installed = install_downloaded_update(*state, package);
    // The installer's error is free text. Where it contains "update_manual" at any position, the
    // front end gets that bare code and can match it exactly; other errors pass through unchanged.
    if (installed) {
      reply.resolve(Value(nullptr));
    } else if (installed.error().find("update_manual") != std::string::npos) {
      reply.reject("update_manual");
    } else {
      reply.reject(installed.error());
    }
  });
}

void cmd_update_page(CommandCall& call) {
  auto updater = updater_of(state_of(call));
  std::string page(kProductPage);
  if (const auto s = updater->state_copy(); const auto* a = std::get_if<UpdateAvailable>(&s))
    if (a->page && a->page->starts_with("https://")) page = *a->page;
  answer(call, open_with_url_opener(page));
}

void cmd_update_reveal(CommandCall& call) {
  auto updater = updater_of(state_of(call));
  const auto ready = ready_update_path(*updater);
  if (!ready) {
    call.reply.reject("no_update");
    return;
  }
  std::error_code ec;
  // Resolves links and requires the file to exist, so a package deleted since it became ready is
  // rejected with the system's message. The error_code form keeps that from throwing out of the
  // command.
  const auto canonical = std::filesystem::canonical(*ready, ec);
  if (ec) {
    call.reply.reject(ec.message());
    return;
  }
  // Without a file manager that shows it, the folder: the package is the one
  // file it keeps.
  if (shown_in_file_manager(file_uri(canonical))) {
    call.reply.resolve(Value(nullptr));
    return;
  }
  // The parent is taken from the resolved path, so this is the folder that really holds the
  // package, even if the ready path went through a link.
  answer(call, open_with_url_opener(file_uri(canonical.parent_path())));
}

void cmd_update_manual(CommandCall& call) { call.reply.resolve(update_manual_reply(state_of(call))); }

}  // namespace zu::pass::commands
