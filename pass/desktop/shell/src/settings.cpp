/*
 * Reads, checks and writes the settings record, and works out the data folder and the device's
 * identity. The kFields table drives both directions: settings_to_json walks its writers and
 * settings_from_json its readers, so a key is spelled in one place. load_settings reports no
 * error; it falls back to defaults, copies an unparsable file aside, and clears may_save when a
 * save could destroy the only copy. save_settings does not look at that flag, so its caller has
 * to.
 */
#include "zu/pass/shell/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "zu/encoding.hpp"
#include "zu/files.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/random.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using json::OrderedValue;
using json::Value;

constexpr std::size_t kMaxSettingsBytes = 1u << 20;

// One member of the record: its key and how it is read and written.
struct Field {
  const char* key;
  // On a mismatch the reader returns just the expected kind, and settings_from_json completes the
  // sentence: "string" for theme becomes "settings: theme must be string".
  Status (*read)(Settings&, const Value&);
  OrderedValue (*write)(const Settings&);
};

Error wrong_kind(const char* key, const char* kind) {
  return Error(std::string("settings: ") + key + " must be " + kind);
}

// Taking the member as a template argument yields plain static functions, whose addresses fit the
// pointers in Field without a capture. The templates below work the same way.
template <auto Member>
struct Text {
  static Status read(Settings& s, const Value& v) {
    if (!v.is_string()) return std::unexpected(Error("string"));
    s.*Member = v.get<std::string>();
    return {};
  }
  static OrderedValue write(const Settings& s) { return s.*Member; }
};
template <auto Member>
struct OptText {
  static Status read(Settings& s, const Value& v) {
    // null stands for no value, and write emits null for it, so an unset member survives a save
    // and a load.
    if (v.is_null()) return (s.*Member).reset(), Status{};
    if (!v.is_string()) return std::unexpected(Error("string or null"));
    s.*Member = v.get<std::string>();
    return {};
  }
  static OrderedValue write(const Settings& s) { return s.*Member ? OrderedValue(*(s.*Member)) : OrderedValue(nullptr); }
};
template <auto Member>
struct Flag {
  static Status read(Settings& s, const Value& v) {
    if (!v.is_boolean()) return std::unexpected(Error("boolean"));
    s.*Member = v.get<bool>();
    return {};
  }
  static OrderedValue write(const Settings& s) { return s.*Member; }
};
template <auto Member>
struct U32 {
  static Status read(Settings& s, const Value& v) {
    // The upper bound makes the narrowing cast below lossless: 4294967296 is refused and does not
    // wrap to 0.
    auto n = json::get_uint_max(v, UINT32_MAX);
    if (!n) return std::unexpected(Error("unsigned 32-bit integer"));
    s.*Member = std::uint32_t(*n);
    return {};
  }
  static OrderedValue write(const Settings& s) { return s.*Member; }
};

// Three states are kept apart: true, false and null for not set.
Status read_remember(Settings& s, const Value& v) {
  if (v.is_null()) return s.remember_device.reset(), Status{};
  if (!v.is_boolean()) return std::unexpected(Error("boolean or null"));
  s.remember_device = v.get<bool>();
  return {};
}
OrderedValue write_remember(const Settings& s) {
  return s.remember_device ? OrderedValue(*s.remember_device) : OrderedValue(nullptr);
}
Status read_last_ok(Settings& s, const Value& v) {
  if (v.is_null()) return s.sync_last_ok.reset(), Status{};
  auto n = json::get_i64(v);
  if (!n) return std::unexpected(Error("signed 64-bit integer or null"));
  s.sync_last_ok = *n;
  return {};
}
OrderedValue write_last_ok(const Settings& s) {
  return s.sync_last_ok ? OrderedValue(*s.sync_last_ok) : OrderedValue(nullptr);
}

// The writers run in this order. A new setting needs a line here, or it is neither loaded nor
// saved.
const Field kFields[] = {
    {"theme", Text<&Settings::theme>::read, Text<&Settings::theme>::write},
    {"language", Text<&Settings::language>::read, Text<&Settings::language>::write},
    {"autolockMin", U32<&Settings::autolock_min>::read, U32<&Settings::autolock_min>::write},
    {"lockOnSessionLock", Flag<&Settings::lock_on_session_lock>::read, Flag<&Settings::lock_on_session_lock>::write},
    {"rememberDevice", read_remember, write_remember},
    {"clipboardSecs", U32<&Settings::clipboard_secs>::read, U32<&Settings::clipboard_secs>::write},
    {"keepInTray", Flag<&Settings::keep_in_tray>::read, Flag<&Settings::keep_in_tray>::write},
    {"syncFolder", OptText<&Settings::sync_folder>::read, OptText<&Settings::sync_folder>::write},
    {"syncWatch", Flag<&Settings::sync_watch>::read, Flag<&Settings::sync_watch>::write},
    {"browserIntegration", Flag<&Settings::browser_integration>::read, Flag<&Settings::browser_integration>::write},
    {"deviceId", Text<&Settings::device_id>::read, Text<&Settings::device_id>::write},
    {"deviceName", Text<&Settings::device_name>::read, Text<&Settings::device_name>::write},
    {"sort", Text<&Settings::sort>::read, Text<&Settings::sort>::write},
    {"syncLastSha", OptText<&Settings::sync_last_sha>::read, OptText<&Settings::sync_last_sha>::write},
    {"syncLastOk", read_last_ok, write_last_ok},
    {"autoUpdate", Flag<&Settings::auto_update>::read, Flag<&Settings::auto_update>::write},
    {"autostart", Flag<&Settings::autostart>::read, Flag<&Settings::autostart>::write},
    {"autostartMigrated", Flag<&Settings::autostart_migrated>::read, Flag<&Settings::autostart_migrated>::write},
    {"engineDeclined", Flag<&Settings::engine_declined>::read, Flag<&Settings::engine_declined>::write},
};
// Has to be raised together with the table, so a line lost or added by accident stops the build.
static_assert(std::size(kFields) == 19);

// Keeps unset apart from set but empty, and leaves it to the caller what an empty value means.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string home_folder() {
  if (auto h = env_text("HOME"); h && !h->empty()) return *h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, and 16384 bytes are used then. The strings in pw
  // point into this buffer, so the path is copied out by the return before it goes.
  std::string buf(size > 0 ? std::size_t(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null, so both
  // are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// Compares with fixed ASCII characters, so the result does not depend on the locale and bytes of
// UTF-8 text are left alone.
std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

void fill_identity(Settings& s) {
  if (s.device_id.empty()) s.device_id = new_device_id();
  // An empty HOSTNAME would leave the name empty, which every reader assumes it is not.
  if (s.device_name.empty()) s.device_name = desktop_default_device_name();
  if (s.device_name.empty()) s.device_name = "Linux";
}

// Held for a whole save: all saves to one folder use the same temporary file name, and two at once
// would write into each other's file.
std::mutex g_save_mutex;

}  // namespace

Settings default_settings() { return Settings{}; }

fs::path resolve_data_dir() {
  // Taken as it is, even if empty or relative.
  if (auto d = env_text("ZUPASS_DATA_DIR")) return fs::path(*d);
  // A relative XDG_DATA_HOME is ignored, as the XDG rules require, and the home folder is tried
  // next.
  if (auto x = env_text("XDG_DATA_HOME"); x && x->starts_with('/')) return fs::path(*x) / "zupass";
  std::string home = home_folder();
  if (!home.empty()) return fs::path(home) / ".local/share/zupass";
  // Without any home folder the data lands relative to the working directory.
  return fs::path("zupass");
}

OrderedValue settings_to_json(const Settings& s) {
  OrderedValue out = OrderedValue::object();
  for (const auto& f : kFields) out[f.key] = f.write(s);
  return out;
}

Result<Settings> settings_from_json(const Value& object) {
  if (!object.is_object()) return fail("settings: not an object");
  Settings s;
  for (const auto& f : kFields) {
    auto it = object.find(f.key);
    // A missing key keeps its default, which lets a file without newer keys load. Keys not in the
    // table are ignored, and so are gone after the next save.
    if (it == object.end()) continue;
    // One value of the wrong kind fails the whole record; the settings read so far are dropped.
    if (auto st = f.read(s, *it); !st) return std::unexpected(wrong_kind(f.key, st.error().message().c_str()));
  }
  return s;
}

Result<Settings> parse_settings(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(std::move(v.error()).context("settings.json"));
  return settings_from_json(*v);
}

LoadedSettings load_settings(const fs::path& data_dir) {
  LoadedSettings out;
  fs::path file = data_dir / kSettingsFile;
  // Three outcomes follow: an error, success without a file, which quietly leaves the defaults,
  // and success with bytes to parse.
  auto bytes = read_file_if_exists(file, kMaxSettingsBytes);
  if (!bytes) {
    // Not readable, yet there: it may hold the user's choices, so it stays.
    desktop_log(LogLevel::Warn, "ajustes: no se pudo leer settings.json (" + bytes.error().text() +
                                    "); se usan los valores por defecto sin guardarlos");
    out.may_save = false;
  } else if (*bytes) {
    if (auto parsed = parse_settings(**bytes)) {
      out.settings = std::move(*parsed);
    } else {
      // Keep what the user had (sync folder, device id) before the defaults replace it.
      auto kept = write_file_atomic(data_dir / "settings.json.bad", **bytes);
      // Replacing the broken file is allowed only once its copy exists; otherwise may_save goes
      // false.
      if (kept) {
        desktop_log(LogLevel::Warn, "ajustes: settings.json ilegible (" + parsed.error().text() +
                                        "); copia en settings.json.bad");
      } else {
        desktop_log(LogLevel::Warn, "ajustes: settings.json ilegible y sin copia (" + kept.error().text() +
                                        "); no se sobrescribe");
        out.may_save = false;
      }
    }
  }
  // Runs for loaded and default settings alike. A new device id exists only in memory until the
  // caller saves, so without a save the next start makes another.
  fill_identity(out.settings);
  return out;
}

Status save_settings(const fs::path& data_dir, const Settings& s) {
  std::lock_guard lock(g_save_mutex);
  (void)create_private_dir(data_dir);
  std::string text = json::write_pretty(settings_to_json(s));
  AtomicWriteOptions opts;
  opts.temp = data_dir / "settings.json.tmp";
  return with_context(write_file_atomic(data_dir / kSettingsFile, text, opts), "saving settings.json");
}

std::string desktop_default_device_name(const fs::path& hostname_file) {
  if (auto text = read_file(hostname_file, 4096); text && utf8_valid(*text)) {
    // The hostname file normally ends in a line break, which must not become part of the name.
    auto name = trim_ws(*text);
    if (!name.empty()) return std::string(name);
  }
  if (auto h = env_text("HOSTNAME"); h && utf8_valid(*h)) return *h;
  return "Linux";
}

std::string new_device_id() {
  auto b = random_bytes(16);
  // Shapes the 16 random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top
  // two bits of byte 8 become 10. For example 0xa7 turns into 0x47 and 0xff into 0xbf.
  b[6] = std::uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3f) | 0x80);
  std::string hex = hex_encode(b);
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12, which with four dashes gives 36
  // characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace zu::pass
