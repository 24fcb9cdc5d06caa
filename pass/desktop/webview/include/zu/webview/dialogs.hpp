// Native file dialogs (GtkFileChooserNative: the portal where there is one) and
// the opener for links and files. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zu/webview/app.hpp"

namespace zu::webview {

struct FileFilter {
  std::string name;                   // "CSV"
  std::vector<std::string> patterns;  // "*.csv"
};

struct FileDialog {
  std::string title;
  std::string suggested_name;  // save dialogs
  std::string folder;          // start folder, if any
  std::vector<FileFilter> filters;
};

// The chosen path, or none when the user cancelled. Blocks in a nested loop.
std::optional<std::string> pick_file_to_open(const std::optional<Window>& parent, const FileDialog& d);
std::optional<std::string> pick_file_to_save(const std::optional<Window>& parent, const FileDialog& d);
std::optional<std::string> pick_folder(const std::optional<Window>& parent, const FileDialog& d);

// Hands an address (https:, mailto:, file:) to the desktop's default handler.
Status open_uri(const std::string& uri);

}  // namespace zu::webview
