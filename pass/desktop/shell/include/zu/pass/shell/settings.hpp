// The desktop program's data folder and its preferences, `Settings`, stored
// there as the pretty-printed settings.json. Reading is strict (a wrong type, a
// repeated key or an out-of-range number discards the whole file, which is kept
// aside as settings.json.bad first); writing is atomic and serialised.
// Functions are safe from any thread; a Settings value has no lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zu/error.hpp"
#include "zu/json.hpp"

namespace zu::pass {

// Fields in the order in which settings.json lists their keys.
struct Settings {
  std::string theme = "system";
  std::string language = "system";
  std::uint32_t autolock_min = 5;
  bool lock_on_session_lock = true;
  std::optional<bool> remember_device;
  std::uint32_t clipboard_secs = 30;
  bool keep_in_tray = true;
  std::optional<std::string> sync_folder;
  bool sync_watch = true;
  bool browser_integration = true;
  std::string device_id;
  std::string device_name;
  std::string sort = "name";
  std::optional<std::string> sync_last_sha;
  std::optional<std::int64_t> sync_last_ok;
  bool auto_update = true;
  bool autostart = false;
  bool autostart_migrated = false;
  bool engine_declined = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view kSettingsFile = "settings.json";

Settings default_settings();

// ZUPASS_DATA_DIR unchanged when set; else <XDG_DATA_HOME or ~/.local/share>/zupass;
// else "zupass" in the working folder. Creates nothing.
std::filesystem::path resolve_data_dir();

// The record as one JSON object, keys in declared order (the compact form is
// json::write of it, settings.json its pretty form).
json::OrderedValue settings_to_json(const Settings& s);
// Reads the members of an object over the defaults; unknown keys are skipped.
// Errors name the key and the kind expected, never the value.
Result<Settings> settings_from_json(const json::Value& object);
// The whole text of settings.json: one object, repeated keys refused.
Result<Settings> parse_settings(std::string_view text);

struct LoadedSettings {
  Settings settings;
  // False when the file exists but could not be read, or could not be kept
  // aside before its defaults replace it: then nothing may overwrite it.
  bool may_save = true;
};

// Never fails. A missing file gives the defaults; an unreadable one the
// defaults with may_save false; one that does not parse is copied to
// settings.json.bad (0600) and gives the defaults. deviceId and deviceName are
// filled when empty.
LoadedSettings load_settings(const std::filesystem::path& data_dir);

// Writes settings.json through settings.json.tmp, flushed, then renamed; the
// data folder is made (0700) when missing. Saves of the process are serialised.
Status save_settings(const std::filesystem::path& data_dir, const Settings& s);

// /etc/hostname trimmed, else HOSTNAME, else "Linux".
std::string desktop_default_device_name(const std::filesystem::path& hostname_file = "/etc/hostname");

// A random version-4 UUID, 36 lower-case hex digits grouped 8-4-4-4-12.
std::string new_device_id();

}  // namespace zu::pass
