/*
 * Shows the native GTK file chooser for opening, saving or picking a folder, and opens a URI with
 * the desktop's default program. The three pickers differ only in the action they hand to run,
 * which blocks until the user answers. No choice comes back as an empty optional, whereas open_uri
 * reports failure with GLib's message.
 */
#include "zu/webview/dialogs.hpp"

#include <gtk/gtk.h>

namespace zu::webview {
namespace {

std::optional<std::string> run(const std::optional<Window>& parent, const FileDialog& d,
                               GtkFileChooserAction action) {
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
      d.title.c_str(), parent ? parent->gtk_window() : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  // A suggested name and the overwrite question make sense only when saving; GTK allows
  // set_current_name only in modes where a name can be typed.
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!d.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, d.suggested_name.c_str());
  }
  if (!d.folder.empty()) gtk_file_chooser_set_current_folder(chooser, d.folder.c_str());
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  std::optional<std::string> out;
  // Runs a nested main loop, so other events of the program are still handled while the dialog is
  // open.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path; that too ends as an empty optional.
    if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
      out = path;
      g_free(path);
    }
  }
  g_object_unref(dlg);
  return out;
}

}  // namespace

std::optional<std::string> pick_file_to_open(const std::optional<Window>& parent, const FileDialog& d) {
  return run(parent, d, GTK_FILE_CHOOSER_ACTION_OPEN);
}

std::optional<std::string> pick_file_to_save(const std::optional<Window>& parent, const FileDialog& d) {
  return run(parent, d, GTK_FILE_CHOOSER_ACTION_SAVE);
}

std::optional<std::string> pick_folder(const std::optional<Window>& parent, const FileDialog& d) {
  return run(parent, d, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
}

Status open_uri(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  // The message belongs to err, so it is copied before the error is freed.
  std::string text = err->message;
  g_error_free(err);
  return fail(text);
}

}  // namespace zu::webview
