// The file dialogs (`pick`) and the two exports that write files: the
// encrypted backup (current or older format) and the CSV in the clear.
#include <future>
#include <mutex>

#include "file_command_support.hpp"
#include "file_commands.hpp"
#include "zu/files.hpp"
#include "zu/pass/commands/dialogs.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/csv/export.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/folder.hpp"
#include "zu/pass/vault/recovery.hpp"
#include "zu/pass/vault/secrets.hpp"
#include "zu/utf8.hpp"
#include "zu/webview/dialogs.hpp"
#include "zu/webview/main_thread.hpp"

namespace zu::pass {

namespace {

// The window a dialog is shown over, held weakly: a waiting task must not be
// what keeps the application (or the command runtime) alive.
struct DialogParent {
  std::weak_ptr<webview::AppHandle::Impl> app;
  std::string window;
};

// Shown over the window that asked (the main window), so that it stays above
// it and the window manager groups the two; with no such window, on its own.
std::optional<std::string> native_dialog(const PickDialog& d, const DialogParent& over) {
  webview::FileDialog fd;
  fd.title = d.title;
  if (!d.filter_name.empty()) {
    webview::FileFilter filter{d.filter_name, {}};
    for (const auto& e : d.extensions) filter.patterns.push_back("*." + e);
    fd.filters.push_back(std::move(filter));
  }
  fd.suggested_name = d.proposed_name;
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  // GTK is touched on its own thread only; the caller waits for the answer.
  webview::post_to_main([d, fd, done, over] {
    std::optional<webview::Window> parent;
    if (auto app = over.app.lock())
      parent = webview::AppHandle(std::move(app)).get_window(over.window.empty() ? "main" : over.window);
    switch (d.mode) {
      case PickDialog::Mode::Open: done->set_value(webview::pick_file_to_open(parent, fd)); break;
      case PickDialog::Mode::Folder: done->set_value(webview::pick_folder(parent, fd)); break;
      case PickDialog::Mode::Save: done->set_value(webview::pick_file_to_save(parent, fd)); break;
    }
  });
  return answer.get();
}

std::mutex g_runner_mutex;
FileDialogRunner g_runner;

// The replaced dialog, if any.
FileDialogRunner replaced_runner() {
  std::lock_guard lock(g_runner_mutex);
  return g_runner;
}

// The file's bytes go through the atomic writer: a fresh 0600 temporary file
// (never through a symlink) renamed over the target, so an export never lands
// in a file that others can read or in the place a symlink points to.
Status write_export(const std::string& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, AtomicWriteOptions{});
}

}  // namespace

std::optional<PickDialog> pick_dialog_for(std::string_view kind, const std::optional<std::string>& default_name) {
  using M = PickDialog::Mode;
  if (kind == "vault") return PickDialog{M::Open, "Zu Pass", {"zupass", "zup"}, {}, "Open vault file"};
  if (kind == "csv") return PickDialog{M::Open, "CSV", {"csv", "txt"}, {}, "Import from CSV"};
  if (kind == "folder") return PickDialog{M::Folder, {}, {}, {}, "Choose folder"};
  if (kind == "save-csv")
    return PickDialog{M::Save, "CSV", {"csv"}, default_name.value_or("zupass-export.csv"), "Export to CSV"};
  if (kind == "save-vault")
    return PickDialog{M::Save, "Zu Pass", {"zupass"}, default_name.value_or("ZuPass-backup.zupass"),
                      "Export encrypted backup"};
  return std::nullopt;
}

void set_file_dialog_runner(FileDialogRunner runner) {
  std::lock_guard lock(g_runner_mutex);
  g_runner = std::move(runner);
}

namespace commands {

void cmd_pick(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(kind, args.text("kind"));
  ZU_ARG(default_name, args.opt_text("defaultName"));
  ZU_ARG(title, args.opt_text("title"));
  auto dialog = pick_dialog_for(kind, default_name);
  if (!dialog) {
    call.reply.resolve(nullptr);
    return;
  }
  if (title && !title->empty()) dialog->title = *title;
  DialogParent over{call.context.app ? call.context.app->impl() : nullptr, call.context.window};
  command_runtime_of(call).spawn(call.reply, [dialog = *dialog, over = std::move(over), reply = call.reply] {
    const FileDialogRunner replaced = replaced_runner();
    auto chosen = replaced ? replaced(dialog) : native_dialog(dialog, over);
    if (!chosen) {
      reply.resolve(nullptr);
      return;
    }
    std::string text;
    append_utf8_repaired(text, *chosen, Utf8Repair::EachSubpart);
    remember_picked_path(text);
    reply.resolve(json::Value(text));
  });
}

void cmd_export_backup(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(path, args.text("path"));
  ZU_ARG(legacy, args.boolean("legacy"));
  AppState& app = state_of(call);
  std::lock_guard lock(app.session_mutex);
  Session& s = app.session;
  if (!s.unlocked()) {
    call.reply.reject("locked");
    return;
  }
  if (!was_picked(path)) {
    call.reply.reject(kNotPickedText);
    return;
  }
  const std::int64_t now = wall_clock_ms();
  const std::string text =
      serialize_vault_file(legacy ? build_backup_vault(*s.vault, now) : seal_vault_index(*s.vault, now));
  if (auto size = check_vault_file_size(text); !size) {
    call.reply.reject(size.error().text());
    return;
  }
  if (auto written = write_export(path, text); !written) {
    call.reply.reject(written.error().text());
    return;
  }
  call.reply.resolve(nullptr);
}

void cmd_export_csv(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(path, args.text("path"));
  ZU_ARG(password, args.secret("password"));
  // The master-password check derives a key: never on the thread of the window.
  command_runtime_of(call).spawn(call.reply, [state = shared_state_of(call), reply = call.reply, path,
                                             password = std::move(password)]() mutable {
    AppState& app = *state;
    std::size_t count = 0;
    {
      std::lock_guard lock(app.session_mutex);
      Session& s = app.session;
      if (const auto refused = check_master_password(s, password)) {
        reply.reject(std::string(*refused));
        return;
      }
      if (!was_picked(path)) {
        reply.reject(kNotPickedText);
        return;
      }
      std::vector<const VaultItem*> items;
      items.reserve(s.vault->items.size());
      for (const auto& [id, item] : s.vault->items) items.push_back(&item);
      std::vector<ExportFolder> folders;
      for (const auto& f : sorted_folder_entries(s.vault->index)) folders.emplace_back(f.id, f.entry.name);
      const SecretString text = export_items(items, folders);
      if (auto written = write_export(path, text.view()); !written) {
        reply.reject(written.error().text());
        return;
      }
      count = items.size();
    }
    log_info("exportación CSV en claro hecha");
    reply.resolve(json::Value(count));
  });
}

}  // namespace commands
}  // namespace zu::pass
