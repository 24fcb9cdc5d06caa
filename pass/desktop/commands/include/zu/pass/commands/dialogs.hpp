// The desktop facilities behind the `pick` and `open_url` commands: which file
// dialog each kind shows (open, folder or save, its filter and proposed name),
// the seam that shows it, and the seam that hands a web address to the
// desktop's default handler. The native dialog runs on the GTK main thread
// while the caller waits, transient for the window whose page asked; tests
// put their own answers in place of both. The seams are process-wide: set
// them before commands run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"

namespace zu::pass {

struct PickDialog {
  enum class Mode { Open, Folder, Save };
  Mode mode = Mode::Open;
  std::string filter_name;              // empty: no filter
  std::vector<std::string> extensions;  // without the dot
  std::string proposed_name;            // save dialogs
  std::string title;                    // in the user's language when the page gave one
  friend bool operator==(const PickDialog&, const PickDialog&) = default;
};

// The dialog of a kind ("vault", "csv", "folder", "save-csv", "save-vault",
// matched exactly), with an English title; none for any other kind.
std::optional<PickDialog> pick_dialog_for(std::string_view kind, const std::optional<std::string>& default_name);

// Shows the dialog and waits: the chosen local path (its bytes as the system
// gives them), or none when cancelled or not a local path.
using FileDialogRunner = std::function<std::optional<std::string>(const PickDialog&)>;

// Replaces the dialog; an empty function brings the native one back.
void set_file_dialog_runner(FileDialogRunner runner);

// Hands an address to the desktop's default handler; fails with its text.
using UrlOpener = std::function<Status(const std::string& url)>;

// Replaces the opener; an empty function brings the desktop's one back.
void set_url_opener(UrlOpener opener);
// Hands the address to the opener in place (the replaced one or the desktop's).
Status open_with_url_opener(const std::string& url);

}  // namespace zu::pass
