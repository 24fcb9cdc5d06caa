// The autostart entry com.veltrano.pass.desktop in the XDG autostart folder,
// which starts the program in the background with the session, and the
// one-time switch-on at the first start. Safe from any thread; two writers of
// the same entry must not overlap (the start-up and the settings command run
// one after the other on the main thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zu/error.hpp"
#include "zu/pass/shell/settings.hpp"

namespace zu::pass {

inline constexpr std::string_view kAutostartFile = "com.veltrano.pass.desktop";

// ZUPASS_AUTOSTART_DIR, else $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::filesystem::path autostart_dir();

// APPIMAGE when set and not empty, else the running executable; none when
// neither can be had. Invalid UTF-8 is replaced by U+FFFD.
std::optional<std::string> autostart_program_path();

// The ten lines of the entry for the program at `path`. A path with a blank is
// written in double quotes on the Exec line, and so is one with a character
// that the Exec rules reserve (then escaped inside the quotes); "%" is doubled.
// Fails for a path holding control characters, which no entry line can carry.
Result<std::string> autostart_entry_text(std::string_view path);

// Writes the entry (only when its text differs) or removes it. With
// ZUPASS_DATA_DIR set and ZUPASS_AUTOSTART_DIR not, it leaves the folder alone.
Status write_autostart_entry(bool enable);

// On the first start switches autostart on, then writes or removes the entry
// for the value of `autostart`; a failure is logged ("inicio de sesión: ").
void migrate_autostart(Settings& settings);

}  // namespace zu::pass
